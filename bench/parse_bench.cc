// parse_bench [FILE] [--benchmark_...]: parse, write, and parse then write
// of a DocLang document: FILE when given, else the generated 50 MB
// document; also a walk over every element, the paths of all of them, and
// a copy of the whole tree. The documents parsed are destroyed outside the
// timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "doc_gen.h"
#include "korvel/tree/node.h"
#include "korvel/tree/paths.h"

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

// Enter and leave events for every element, reading each one's kind.
void BM_Walk(benchmark::State& state) {
  auto doc = korvel::Document::parse(std::string_view(document));
  if (!doc) {
    state.SkipWithError(doc.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    size_t kinds = 0;
    korvel::Walk walk(doc->root());
    while (auto event = walk.next()) kinds += event->element.kind().value;
    benchmark::DoNotOptimize(kinds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(document.size()));
}

// The path of every element, as a report with a finding on each would
// print them.
void BM_Paths(benchmark::State& state) {
  auto doc = korvel::Document::parse(std::string_view(document));
  if (!doc) {
    state.SkipWithError(doc.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    korvel::PathWriter paths(*doc);
    std::string out;
    size_t total = 0;
    korvel::Walk walk(doc->root());
    while (auto event = walk.next()) {
      if (!event->enter) continue;
      out.clear();
      paths.append_path(event->element, out);
      total += out.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(document.size()));
}

// A copy of the whole tree into another document.
void BM_Import(benchmark::State& state) {
  auto doc = korvel::Document::parse(std::string_view(document));
  if (!doc) {
    state.SkipWithError(doc.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    korvel::Document copy;
    benchmark::DoNotOptimize(copy.import(doc->root()));
    state.PauseTiming();
    copy = korvel::Document();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(document.size()));
}

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAdopted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond);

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
