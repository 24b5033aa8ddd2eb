// parse_bench [FILE] [--benchmark_...]: parse, write, and parse then write
// of a DocLang document: FILE when given, else the generated 50 MB
// document. The documents parsed are destroyed outside the timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "doc_gen.h"
#include "korvel/tree/node.h"

namespace {

std::string document;

// Each iteration's document is destroyed outside the timing.
void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = korvel::Document::parse(std::string_view(document));
    if (!doc) state.SkipWithError(doc.error().message().c_str());
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    doc = std::unexpected(korvel::ParseError{});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(document.size()));
}

void BM_ParseAdopted(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = document;
    state.ResumeTiming();
    auto doc = korvel::Document::parse(std::move(copy));
    if (!doc) state.SkipWithError(doc.error().message().c_str());
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    doc = std::unexpected(korvel::ParseError{});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(document.size()));
}

void BM_ParseWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = korvel::Document::parse(std::string_view(document));
    if (!doc) {
      state.SkipWithError(doc.error().message().c_str());
      break;
    }
    std::string out = doc->markup();
    if (out.size() != document.size()) state.SkipWithError("written size differs");
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    doc = std::unexpected(korvel::ParseError{});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(document.size()));
}

void BM_Write(benchmark::State& state) {
  auto doc = korvel::Document::parse(std::string_view(document));
  if (!doc) {
    state.SkipWithError(doc.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    std::string out = doc->markup();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(document.size()));
}

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAdopted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWrite)->Unit(benchmark::kMillisecond);

bool read_file(const char* path, std::string& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A first argument that is no benchmark flag names the document.
  if (argc > 1 && std::strncmp(argv[1], "--", 2) != 0) {
    if (!read_file(argv[1], document)) {
      std::perror(argv[1]);
      return 1;
    }
    argv[1] = argv[0];
    ++argv;
    --argc;
  } else {
    document = korvel::bench::generate_doclang(50u << 20);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
