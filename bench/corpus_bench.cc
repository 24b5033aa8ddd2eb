// The corpus self-test over 2,000 generated documents of about 25 KB each,
// whole and by phase: loading, parsing and validating alone, and the
// edit-and-undo check alone. Files per second are the items per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/corpus.h"
#include "cli/drivers.h"
#include "cli/markup.h"
#include "doc_gen.h"
#include "korvel/tree/node.h"
#include "korvel/validate/validate.h"

namespace {

// Each file is generated to at least this many bytes.
constexpr size_t file_count = 2000;
constexpr size_t file_bytes = 25 * 1024;

// Writes the whole corpus to disk in the constructor and deletes it in the destructor; files holds
// every path in the order sort_corpus_paths leaves them.
struct GeneratedCorpus {
  std::string dir;
  std::vector<std::string> files;

  GeneratedCorpus() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-corpus-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so it needs the writable buffer; without the
    // directory no benchmark can run.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    for (size_t i = 0; i < file_count; ++i) {
      // A hundred documents to a directory, as a checkout holds them.
      std::string sub = dir + "/d" + std::to_string(i / 100);
      std::filesystem::create_directories(sub);
      std::string path = sub + "/doc" + std::to_string(i) + ".dclg";
      // Seed 1000 + i makes every file different yet the same on every run.
      std::ofstream(path, std::ios::binary) << korvel::bench::generate_doclang(file_bytes, 1000 + i);
      files.push_back(path);
    }
    korvel::sort_corpus_paths(files);
  }
  ~GeneratedCorpus() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir, ignored);
  }
};

const GeneratedCorpus& corpus() {
  // Built on first use, outside any timing loop, and shared by all three benchmarks until the
  // program exits.
  static GeneratedCorpus generated;
  return generated;
}

// The report goes to /dev/null while the benchmark's own table keeps stdout.
class QuietStdout {
 public:
  QuietStdout() {
    // Flushing first sends output already buffered to the real stdout; saved_ keeps the original
    // descriptor for the destructor to restore.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

void BM_CorpusWhole(benchmark::State& state) {
  const GeneratedCorpus& c = corpus();
  QuietStdout quiet;
  for (auto _ : state) {
    auto status = korvel::run_corpus(korvel::CorpusCommand{c.dir, false});
    // A run counts as failed both when run_corpus returns no status and when the status is
    // non-zero.
    if (!status || *status != 0) state.SkipWithError("the generated corpus has problems");
  }
  // Items are iterations times 2,000, so items per second reads as files per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.files.size()));
}

void BM_LoadParseValidate(benchmark::State& state) {
  const GeneratedCorpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& path : c.files) {
      auto markup = korvel::read_markup(path);
      auto document = korvel::Document::parse(std::move(*markup));
      // Keeping the findings count stops the validation from being optimized away.
      benchmark::DoNotOptimize(korvel::validate_document(*document).size());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.files.size()));
}

void BM_EditUndoIdentity(benchmark::State& state) {
  const GeneratedCorpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& path : c.files) {
      if (korvel::edit_undo_identity(path)) state.SkipWithError("edit and undo did not give back a document");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.files.size()));
}

// Each benchmark runs at least two seconds and reports in milliseconds.
BENCHMARK(BM_CorpusWhole)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadParseValidate)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EditUndoIdentity)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
