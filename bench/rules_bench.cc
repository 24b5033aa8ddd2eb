// The rules layer on inputs built to punish quadratic steps: wide sibling
// runs whose rules look at the siblings before each element, many threads
// against many references, deep field nesting, and many nested roots that
// each report on every thread of the document. Each runs at N and 2N; the
// time per element should stay flat.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "korvel/tree/node.h"
#include "korvel/validate/validate.h"

namespace korvel {
namespace {

Element make(std::string_view name) { return Element(Str(name), NodeId::next()); }

Element make(std::string_view name, std::string_view attribute, std::string value) {
  Element e = make(name);
  e.attributes.push_back({Str(attribute), Str(std::move(value))});
  return e;
}

Document with_root_children(std::vector<Element> children) {
  Document d;
  d.root = make("doclang");
  d.root.children.reserve(children.size());
  for (Element& c : children) d.root.children.emplace_back(std::move(c));
  return d;
}

void run(benchmark::State& state, const Document& d, size_t elements) {
  size_t findings = 0;
  for (auto _ : state) {
    std::vector<Finding> out;
    validate_rules(d, out);
    findings = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["findings"] = static_cast<double>(findings);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * elements));
}

// Sibling locations: each one's index among the locations before it.
void BM_SiblingLocations(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Element text = make("text");
  text.children.reserve(n);
  for (size_t i = 0; i < n; ++i) text.children.emplace_back(make("location", "value", "1"));
  std::vector<Element> top;
  top.push_back(std::move(text));
  Document d = with_root_children(std::move(top));
  run(state, d, n);
}

// Sibling threads in a list item: each one's host depends on the kinds
// before it.
void BM_SiblingThreads(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Element list = make("list");
  list.children.reserve(n + 1);
  list.children.emplace_back(make("ldiv"));
  for (size_t i = 0; i < n; ++i) list.children.emplace_back(make("thread", "thread_id", std::to_string(i)));
  std::vector<Element> top;
  top.push_back(std::move(list));
  Document d = with_root_children(std::move(top));
  run(state, d, n);
}

// Every xref looks its thread up among all threads of the document.
void BM_XrefsAndThreads(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<Element> top;
  top.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) top.push_back(make("thread", "thread_id", std::to_string(i)));
  for (size_t i = 0; i < n; ++i) top.push_back(make("xref", "thread_id", std::to_string(n - 1 - i)));
  Document d = with_root_children(std::move(top));
  run(state, d, 2 * n);
}

// Nested field_items, each with a key: counting one item's own keys must
// not descend into the items below it.
void BM_NestedFieldItems(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Element inner = make("key");
  for (size_t i = 0; i < n; ++i) {
    Element item = make("field_item");
    item.children.emplace_back(make("key"));
    item.children.emplace_back(std::move(inner));
    inner = std::move(item);
  }
  Element region = make("field_region");
  region.children.emplace_back(std::move(inner));
  std::vector<Element> top;
  top.push_back(std::move(region));
  Document d = with_root_children(std::move(top));
  run(state, d, 2 * n);
}

// Nested doclang elements each report on the threads of the whole
// document; the hosts are worked out once, not once per doclang.
void BM_NestedRootsWithThreads(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<Element> top;
  top.reserve(n + 1);
  for (size_t i = 0; i < n; ++i) {
    Element nested = make("doclang");
    nested.children.emplace_back(make("thread", "thread_id", i % 2 == 0 ? "t" : std::to_string(i)));
    top.push_back(std::move(nested));
  }
  Element text = make("text");
  text.children.emplace_back(make("thread", "thread_id", "t"));  // mixes the host types of t
  top.push_back(std::move(text));
  Document d = with_root_children(std::move(top));
  run(state, d, 2 * n);
}

BENCHMARK(BM_SiblingLocations)->Arg(200'000)->Arg(400'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiblingThreads)->Arg(200'000)->Arg(400'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XrefsAndThreads)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedFieldItems)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedRootsWithThreads)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();
