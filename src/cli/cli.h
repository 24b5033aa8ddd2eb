// The command line of korvel: the parsed subcommand, how the process
// arguments become one, and the dispatch to the subcommand drivers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace korvel {

// Path fields hold the argument exactly as the operating system passed it
// (any bytes); text fields hold valid UTF-8.
struct InspectCommand {
  std::string file;
  bool operator==(const InspectCommand&) const = default;
};
struct ValidateCommand {
  std::string file;
  bool operator==(const ValidateCommand&) const = default;
};
struct PageCommand {
  std::string file;
  uint64_t number = 1;
  bool operator==(const PageCommand&) const = default;
};
struct RenderCommand {
  std::string file;
  uint64_t number = 1;
  bool operator==(const RenderCommand&) const = default;
};
struct TableCommand {
  std::string file;
  std::string path;
  bool operator==(const TableCommand&) const = default;
};
struct EditCommand {
  std::string file;
  std::vector<std::string> edits;  // in command-line order
  std::optional<std::string> out;
  bool undo = false;
  bool operator==(const EditCommand&) const = default;
};
struct CorpusCommand {
  std::string dir;
  bool toolkit = false;
  bool operator==(const CorpusCommand&) const = default;
};

using CliCommand = std::variant<InspectCommand, ValidateCommand, PageCommand, RenderCommand,
                                TableCommand, EditCommand, CorpusCommand>;

// What a command ends with: an exit status (0 or 1), or an error message for
// the entry point to print after "korvel: ".
using Outcome = std::expected<int, std::string>;

// The argument definitions of the whole program.
struct Cli {
  static std::unique_ptr<CLI::App> command();
};

// A run the argument parse answers by itself: help, version or a usage
// error. `text` goes to standard error when `to_stderr`, else to standard
// output, and the process then exits with `status`.
struct ExitRequest {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

// Parses the process arguments (argv[0] is the program name and is ignored).
std::variant<CliCommand, ExitRequest> parse_command_line(int argc, const char* const* argv);

// Hands the command to its driver and returns the driver's outcome unchanged.
Outcome run(CliCommand command);

// The file the command works on, or for `corpus` its directory: what a
// message about the run as a whole names.
const std::string& command_file(const CliCommand& command);

}  // namespace korvel
