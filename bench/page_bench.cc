// One page of an open session, at two document sizes: after the open, a
// page costs one scan of the root's children plus the page's own content,
// so the time per page grows only with that scan, not with the document.
//
//   page_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "doc_gen.h"
#include "korvel/session/session.h"

namespace korvel {
namespace {

Session& session_of(size_t megabytes) {
  static std::map<size_t, std::unique_ptr<Session>> sessions;
  auto& slot = sessions[megabytes];
  if (!slot) {
    LoadedDocument loaded;
    loaded.markup = bench::generate_doclang(megabytes << 20);
    auto session = Session::from_loaded(std::move(loaded));
    if (!session) std::abort();
    slot = std::make_unique<Session>(std::move(*session));
  }
  return *slot;
}

void BM_PageView(benchmark::State& state) {
  Session& s = session_of(static_cast<size_t>(state.range(0)));
  uint64_t middle = s.page_count() / 2 + 1;
  size_t rows = 0;
  for (auto _ : state) {
    auto view = s.page_view(middle);
    rows = view->rows.size();
    benchmark::DoNotOptimize(view);
  }
  state.counters["pages"] = static_cast<double>(s.page_count());
  state.counters["rows"] = static_cast<double>(rows);
}

// The scan alone: what finding any page costs before its content is read.
void BM_PageCount(benchmark::State& state) {
  Session& s = session_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s.page_count());
}

void BM_PageBlocks(benchmark::State& state) {
  Session& s = session_of(static_cast<size_t>(state.range(0)));
  uint64_t middle = s.page_count() / 2 + 1;
  size_t blocks = 0;
  for (auto _ : state) {
    auto page = s.page_blocks(middle);
    blocks = page->size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["blocks"] = static_cast<double>(blocks);
}

BENCHMARK(BM_PageView)->Arg(5)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageCount)->Arg(5)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageBlocks)->Arg(5)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel

BENCHMARK_MAIN();
