// The corpus self-test: the walk for documents under a directory, what a
// file's path says it should give, the edit-and-undo check, and the talk
// with the reference toolkit `doclang`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// What a file's path announces: nothing, no findings, or at least one.
enum class Expectation : uint8_t { None, Valid, Invalid };

struct CorpusTally {
  uint64_t files = 0;
  uint64_t identical = 0;
  uint64_t valid = 0;
  uint64_t invalid = 0;
  uint64_t not_doclang = 0;
  uint64_t agree = 0;
  uint64_t problems = 0;
};

// The toolkit's verdict on one file, layer by layer.
struct ToolkitVerdict {
  bool schema_valid = true;
  bool rules_valid = true;
  friend bool operator==(const ToolkitVerdict&, const ToolkitVerdict&) = default;
};

// Appends every file under `dir` ending in ".xml", ".dclg" or ".dclx"
// (exactly, case-sensitively), following symbolic links, in the order the
// system lists the entries. Paths are `dir` joined with the entry names.
// A directory that is already open further up the current walk (a link
// back to an ancestor) is passed over; the first error that the system
// reports ends the walk and is returned as its error number.
std::expected<void, int> collect_corpus_files(const std::string& dir, std::vector<std::string>& files);

// The last path component that is exactly "valid" or "invalid" decides.
Expectation path_expectation(std::string_view path);

// Path order, component by component: dir/a/b.xml before dir/a.xml.
bool corpus_path_less(std::string_view a, std::string_view b);
void sort_corpus_paths(std::vector<std::string>& paths);

// Opens the file in a session, applies the self-test's edits to every
// element, undoes them all and compares the markup with the opened one.
// Nothing, or the problem line (without its line feed).
std::optional<std::string> edit_undo_identity(const std::string& path);

// Runs `doclang validate --format json -n PATH` and reads its verdict, or
// says why there is none.
std::expected<ToolkitVerdict, std::string> run_toolkit(const std::string& path);
// The reading half of run_toolkit: from the exit status (success or not)
// and the standard output of the toolkit.
std::expected<ToolkitVerdict, std::string> read_toolkit_report(bool success, std::string_view output);

// The last line of the report, with its line feed.
std::string corpus_summary(const CorpusTally& tally, bool toolkit);

}  // namespace korvel
