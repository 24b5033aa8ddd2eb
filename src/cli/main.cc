#include <csignal>
#include <utility>
#include <variant>

#include "cli/cli.h"
#include "cli/out.h"

int main(int argc, char** argv) {
  // A closed pipe must come back as a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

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

  korvel::Outcome outcome = korvel::run(std::get<korvel::CliCommand>(std::move(parsed)));
  int status = 1;
  if (outcome) {
    status = *outcome;
  } else {
    korvel::err("korvel: " + outcome.error() + "\n");
  }
  korvel::flush_out();
  return status;
}
