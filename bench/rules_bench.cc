// Validation on inputs built to punish quadratic steps and per-level
// memory: wide sibling runs whose rules look at the siblings before each
// element, many threads against many references, deep nesting where every
// level has a finding, and many nested roots that each report on every
// thread of the document. Each runs at N and 2N (the thread tables at 4N
// too); the time per element and the heap per markup byte should stay flat.
// The generated benchmark document shows what each layer costs on a
// realistic input.
//
// The heap is measured by counting what operator new hands out: "peak_heap"
// is the most the validation held at once beyond what was live before it,
// "heap_per_byte" the same per byte of markup.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "doc_gen.h"
#include "korvel/tree/node.h"
#include "korvel/validate/validate.h"

namespace {

std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  size_t now = live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace korvel {
namespace {

enum class Layers { Both, Schema, Rules };

Document parse_or_die(std::string markup) {
  auto d = Document::parse(std::move(markup));
  if (!d) {
    std::fprintf(stderr, "benchmark document does not parse: %s\n", d.error().message().c_str());
    std::abort();
  }
  return std::move(*d);
}

std::vector<Finding> validate(const Document& d, Layers layers) {
  std::vector<Finding> out;
  switch (layers) {
    case Layers::Both:
      out = validate_document(d);
      break;
    case Layers::Schema:
      validate_schema(d, out);
      break;
    case Layers::Rules:
      validate_rules(d, out);
      break;
  }
  return out;
}

// Validates one parsed document per iteration; `elements` is what the
// items-per-second rate counts.
void run(benchmark::State& state, std::string markup, size_t elements, Layers layers = Layers::Rules) {
  size_t bytes = markup.size();
  Document d = parse_or_die(std::move(markup));
  size_t findings = 0;
  size_t peak = 0;
  for (auto _ : state) {
    size_t before = live_bytes.load();
    peak_bytes.store(before);
    std::vector<Finding> out = validate(d, layers);
    findings = out.size();
    peak = peak_bytes.load() - before;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["findings"] = static_cast<double>(findings);
  state.counters["peak_heap"] = static_cast<double>(peak);
  state.counters["heap_per_byte"] = static_cast<double>(peak) / static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * elements));
}

size_t arg(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Sibling locations: each one's index among the locations before it.
void BM_SiblingLocations(benchmark::State& state) {
  size_t n = arg(state);
  run(state, "<doclang><text>" + repeat("<location value=\"1\"/>", n) + "</text></doclang>", n);
}

// Sibling threads in a list item: each one's host depends on the kinds
// before it.
void BM_SiblingThreads(benchmark::State& state) {
  size_t n = arg(state);
  std::string markup = "<doclang><list><ldiv/>";
  for (size_t i = 0; i < n; ++i) markup += "<thread thread_id=\"" + std::to_string(i) + "\"/>";
  run(state, markup + "</list></doclang>", n);
}

// Every xref looks its thread up among all threads of the document.
void BM_XrefsAndThreads(benchmark::State& state) {
  size_t n = arg(state);
  std::string markup = "<doclang>";
  for (size_t i = 0; i < n; ++i) markup += "<thread thread_id=\"" + std::to_string(i) + "\"/>";
  for (size_t i = 0; i < n; ++i) markup += "<xref thread_id=\"" + std::to_string(n - 1 - i) + "\"/>";
  run(state, markup + "</doclang>", 2 * n);
}

// Nested field_items, each with a key: counting one item's own keys must
// not descend into the items below it.
void BM_NestedFieldItems(benchmark::State& state) {
  size_t n = arg(state);
  run(state,
      "<doclang><field_region>" + repeat("<field_item><key/>", n) + "<key/>" + repeat("</field_item>", n) +
          "</field_region></doclang>",
      2 * n);
}

// Nested doclang elements each report on the threads of the whole
// document; the hosts are worked out once, not once per doclang.
void BM_NestedRootsWithThreads(benchmark::State& state) {
  size_t n = arg(state);
  std::string markup = "<doclang>";
  for (size_t i = 0; i < n; ++i) {
    markup += "<doclang><thread thread_id=\"" + (i % 2 == 0 ? std::string("t") : std::to_string(i)) +
              "\"/></doclang>";
  }
  markup += "<text><thread thread_id=\"t\"/></text>";  // mixes the host types of t
  run(state, markup + "</doclang>", 2 * n);
}

// Both layers on deep nesting where every level has findings: a finding
// must cost its message, never its depth.
void BM_NestedFieldItemsEachWithFinding(benchmark::State& state) {
  size_t n = arg(state);
  // Outside a field_region, with two keys each.
  run(state, "<doclang>" + repeat("<field_item><key/><key/>", n) + repeat("</field_item>", n) + "</doclang>", 3 * n,
      Layers::Both);
}

void BM_NestedContentWithThreadId(benchmark::State& state) {
  size_t n = arg(state);
  run(state,
      "<doclang><text>" + repeat("<content thread_id=\"1\">", n) + repeat("</content>", n) + "</text></doclang>", n,
      Layers::Both);
}

void BM_NestedUnknownAttribute(benchmark::State& state) {
  size_t n = arg(state);
  run(state, "<doclang>" + repeat("<group bad=\"1\">", n) + repeat("</group>", n) + "</doclang>", n, Layers::Both);
}

// The generated benchmark document (its size in MB as the argument).
const std::string& generated(size_t megabytes) {
  static size_t made = 0;
  static std::string markup;
  if (made != megabytes) {
    markup = bench::generate_doclang(megabytes << 20);
    made = megabytes;
  }
  return markup;
}

void generated_document(benchmark::State& state, Layers layers) {
  const std::string& markup = generated(arg(state));
  run(state, markup, markup.size(), layers);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * markup.size()));
}

void BM_GeneratedDocument(benchmark::State& state) { generated_document(state, Layers::Both); }
void BM_GeneratedDocumentSchema(benchmark::State& state) { generated_document(state, Layers::Schema); }
void BM_GeneratedDocumentRules(benchmark::State& state) { generated_document(state, Layers::Rules); }

// The floor under both layers: the bare walk, reading each element's kind.
void BM_GeneratedDocumentWalkOnly(benchmark::State& state) {
  const std::string& markup = generated(arg(state));
  Document d = parse_or_die(markup);
  for (auto _ : state) {
    size_t known = 0;
    Walk walk(d.root());
    while (auto event = walk.next()) {
      if (event->enter) known += !event->element.kind().is_none();
    }
    benchmark::DoNotOptimize(known);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * markup.size()));
}

BENCHMARK(BM_SiblingLocations)->Arg(200'000)->Arg(400'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiblingThreads)->Arg(200'000)->Arg(400'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XrefsAndThreads)->Arg(100'000)->Arg(200'000)->Arg(400'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedFieldItems)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedRootsWithThreads)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedFieldItemsEachWithFinding)->Arg(16'000)->Arg(32'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedContentWithThreadId)->Arg(40'000)->Arg(80'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedUnknownAttribute)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedDocument)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedDocumentSchema)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedDocumentRules)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratedDocumentWalkOnly)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel

// By default the allocator hands large blocks back to the kernel when they
// are freed, so a size whose buffers pass its thresholds pays fresh page
// faults in every iteration while smaller sizes reuse their memory: the
// step from one size to the next would measure the kernel, not the work.
// Keeping freed memory for reuse gives every size the same footing.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
