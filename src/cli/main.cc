#include <csignal>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include "cli/cli.h"
#include "cli/markup.h"
#include "cli/out.h"
#include "korvel/files/memory.h"

namespace {

// Runs the command; memory that runs out anywhere below ends the run with
// a message that names the file instead of an abort. The message is made
// before the run, so that giving it takes no memory once memory is short;
// the unwinding has freed what the command held by the time it is printed.
korvel::Outcome run_guarded(korvel::CliCommand command) {
  std::string out_of_memory = korvel::file_error(korvel::command_file(command), "out of memory");
  try {
    return korvel::run(std::move(command));
  } catch (const std::bad_alloc&) {
    korvel::drop_unfinished_line();
    return std::unexpected(std::move(out_of_memory));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe, or a file grown to the size limit, must come back as a
  // failed write, not end the process: a save then removes what it was
  // making and says why.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);

  try {
#if !defined(__SANITIZE_ADDRESS__)
    // Memory that runs out fails an allocation, reported below, instead of
    // waking the out-of-memory killer. (The address sanitizer reserves far
    // more address space than it uses, so its builds go without.) Reading
    // what is left takes a little memory of its own.
    korvel::cap_address_space();
#endif
    auto parsed = korvel::parse_command_line(argc, argv);
    if (auto* request = std::get_if<korvel::ExitRequest>(&parsed)) {
      if (request->to_stderr) {
        korvel::err(request->text);
      } else {
        korvel::out(request->text);
      }
      korvel::flush_out();
      return request->status;
    }

    korvel::Outcome outcome = run_guarded(std::get<korvel::CliCommand>(std::move(parsed)));
    int status = 1;
    if (outcome) {
      status = *outcome;
    } else {
      korvel::err("korvel: " + outcome.error() + "\n");
    }
    korvel::flush_out();
    return status;
  } catch (const std::bad_alloc&) {
    korvel::drop_unfinished_line();
    korvel::err("korvel: out of memory\n");
    return 1;
  }
}
