// libFuzzer target for the render subcommand's printer, driven through
// run_render as the program runs it: the input is the bytes of a file
// (plain markup or a .dclx archive), held in a memory file that the
// driver opens by its /proc path; standard output goes to another memory
// file, read back after every page.
//
// Properties: nothing crashes; a file the session cannot open is an error
// with nothing printed; every page renders with status 0 as whole lines of
// UTF-8; the page after the last is the no-page error with nothing
// printed. Documents with a heading level above 4096 are passed over:
// their headings print that many '#' (gigabytes at most), which is
// correct but no use to a fuzzer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cli/drivers.h"
#include "cli/open.h"
#include "cli/out.h"
#include "korvel/session/session.h"
#include "korvel/text/text.h"

namespace {

int input_fd = -1;
int output_fd = -1;
std::string input_path;

[[noreturn]] void fail(const char* what, uint64_t page) {
  std::fprintf(stderr, "render_fuzz: %s (page %llu)\n", what, static_cast<unsigned long long>(page));
  std::abort();
}

int memory_file(const char* name) {
  int fd = ::memfd_create(name, 0);
  if (fd < 0) {
    std::perror("render_fuzz: memfd_create");
    std::exit(1);
  }
  return fd;
}

// What the run printed since the last call; empties the output file.
std::string take_output() {
  korvel::flush_out();
  std::string out;
  off_t end = ::lseek(output_fd, 0, SEEK_END);
  if (end < 0) std::exit(1);
  out.resize(static_cast<size_t>(end));
  if (end > 0 && ::pread(output_fd, out.data(), out.size(), 0) != end) std::exit(1);
  if (::ftruncate(output_fd, 0) != 0 || ::lseek(output_fd, 0, SEEK_SET) != 0) std::exit(1);
  return out;
}

bool huge_heading_level(const korvel::Document& document) {
  for (korvel::Walk walk(document.root()); auto event = walk.next();) {
    if (!event->enter) continue;
    if (auto level = event->element.attribute("level")) {
      if (auto n = korvel::read_u32(*level); n && *n > 4096) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  input_fd = memory_file("render_fuzz-input");
  output_fd = memory_file("render_fuzz-output");
  if (::dup2(output_fd, STDOUT_FILENO) < 0) std::exit(1);
  input_path = "/proc/self/fd/" + std::to_string(input_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (::ftruncate(input_fd, 0) != 0 ||
      ::pwrite(input_fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::exit(1);
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The same bytes opened in memory: both ways must agree.
  auto loaded = korvel::LoadedDocument::from_bytes(input);
  std::optional<korvel::Session> session;
  if (loaded) {
    if (auto opened = korvel::Session::from_loaded(std::move(*loaded))) session = std::move(*opened);
  }
  if (!session) {
    auto rendered = korvel::run_render({input_path, 1});
    if (rendered || !take_output().empty()) fail("a file that does not open renders", 1);
    return 0;
  }
  if (huge_heading_level(session->document())) return 0;

  const uint64_t count = session->page_count();
  for (uint64_t page = 1; page <= count && page <= 16; ++page) {
    auto rendered = korvel::run_render({input_path, page});
    if (!rendered || *rendered != 0) fail("an existing page does not render", page);
    const std::string out = take_output();
    if (!out.empty() && !out.ends_with('\n')) fail("output ends inside a line", page);
    if (!korvel::is_utf8(out)) fail("output is not UTF-8", page);
  }
  auto past = korvel::run_render({input_path, count + 1});
  if (past || past.error() != korvel::no_page_message(input_path, count + 1, count)) {
    fail("the page after the last is not the no-page error", count + 1);
  }
  if (!take_output().empty()) fail("the no-page error printed", count + 1);
  return 0;
}
