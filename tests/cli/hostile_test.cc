// Small files that ask for a great deal: each ends in a clear error or in a
// normal run, never in an abort or the out-of-memory killer, and memory
// stays in proportion to the markup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/hostile.h"
#include "run.h"

namespace korvel::testing {
namespace {

constexpr uint64_t mib = 1024 * 1024;

// The text as a regular expression that matches it alone.
std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("korvel-hostile-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The last line of a file that may be far too large to read whole.
  static std::string last_line(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::streamoff size = in.tellg();
    std::streamoff from = size > 4096 ? size - 4096 : 0;
    in.seekg(from);
    std::string tail(static_cast<size_t>(size - from), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (!tail.empty() && tail.back() == '\n') tail.pop_back();
    return tail.substr(tail.rfind('\n') + 1);
  }

  std::filesystem::path dir_;
};

TEST_F(Hostile, AHugeSparseFileIsRefusedFromItsSize) {
  const std::string path = write("sparse.dclg", "<doclang>");
  std::filesystem::resize_file(path, uint64_t{100} << 30);
  for (const char* command : {"validate", "inspect"}) {
    SCOPED_TRACE(command);
    RunResult r = run_korvel({command, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvel: " + path + ": markup is larger than 4294967295 bytes\n");
    // A spawned child's peak counts this test's own resident set, which
    // under the sanitizer is near the bound already: no memory figure there.
    if (!sanitized) {
      EXPECT_LT(r.peak_rss_kb, 64 * 1024);
    }
  }
}

// A 1 MB archive whose markup is 1 GiB of <a/>: inflated, then refused
// before a node is built, because its tree cannot fit in what is left.
TEST_F(Hostile, ATreeThatCannotFitIsRefusedBeforeParsing) {
  if (sanitized) GTEST_SKIP() << "needs an address-space limit";
  const std::string bomb = hostile::inflating_archive("<a/>", (uint64_t{1} << 30) / 4);
  ASSERT_LT(bomb.size(), 2 * mib);
  const std::string path = write("bomb.dclx", bomb);
  RunOptions limited;
  limited.address_space = 3 * (uint64_t{1} << 30);
  const std::regex refusal("korvel: " + literal(path) + ": not enough memory for this document \\(\\d+ MB needed, \\d+ MB available\\)\n");
  const std::vector<std::vector<std::string>> commands = {
      {"validate", path}, {"inspect", path}, {"page", path}, {"render", path},
      {"table", path, "/doclang"}, {"edit", path, "-e", "remove /doclang/a"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    RunResult r = run_korvel(command, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, refusal)) << r.err;
  }
}

// Memory that runs out all the same ends the run with a message that
// names the file.
TEST_F(Hostile, RunningOutOfMemoryEndsWithAMessage) {
  if (sanitized) GTEST_SKIP() << "needs an address-space limit";
  const std::string path = write("large.dclg", "<doclang>");
  std::filesystem::resize_file(path, 768 * mib);  // read whole, into a buffer that cannot be had
  RunOptions limited;
  limited.address_space = 512 * mib;
  const std::vector<std::vector<std::string>> commands = {
      {"validate", path}, {"inspect", path}, {"page", path}, {"render", path},
      {"table", path, "/doclang"}, {"edit", path, "-e", "remove /doclang/a"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    RunResult r = run_korvel(command, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "korvel: " + path + ": out of memory\n");
  }
}

// However little memory there is, a deep page is built, printed and freed
// to the end, or the run stops with the message that names the file; never
// with an abort. Each command runs in address spaces from just above what
// starting takes up to the least in which it succeeds, so that memory runs
// out at every stage in turn, the unwinding and freeing of deep blocks
// among them.
TEST_F(Hostile, DeepPagesEndWellWhereverMemoryRunsOut) {
  if (sanitized) GTEST_SKIP() << "needs an address-space limit";
  const std::string path =
      write("deep.dclg", hostile::nested(4000, [](size_t) { return std::string("<group><text>x</text>"); }, "</group>"));
  RunOptions limited;
  limited.stdout_path = "/dev/null";
  auto run_in = [&](const std::vector<std::string>& args, uint64_t limit) {
    limited.address_space = limit;
    return run_korvel(args, limited);
  };
  // The least address space, to 64 KiB, in which the run succeeds.
  auto least = [&](const std::vector<std::string>& args) {
    uint64_t low = 0;
    uint64_t high = uint64_t{4} << 30;
    while (high - low > 64 * 1024) {
      const uint64_t mid = low + (high - low) / 2;
      (run_in(args, mid).status == 0 ? high : low) = mid;
    }
    return high;
  };
  const uint64_t started = least({"--version"}) + mib / 4;
  const std::regex ended_well("korvel: " + literal(path) +
                              ": (out of memory|not enough memory for this document \\(\\d+ MB needed, \\d+ MB available\\))\n");
  for (const char* command : {"page", "render"}) {
    SCOPED_TRACE(command);
    const uint64_t done = least({command, path});
    ASSERT_GT(done, started + mib);
    const uint64_t steps = 64;
    for (uint64_t i = 0; i < steps; ++i) {
      const uint64_t limit = started + (done - started) * i / steps;
      RunResult r = run_in({command, path}, limit);
      if (r.status == 0) continue;
      EXPECT_EQ(r.status, 1) << limit << " bytes: " << r.err;
      EXPECT_TRUE(std::regex_match(r.err, ended_well)) << limit << " bytes: " << r.err;
    }
  }
}

// Headers that claim a 5-byte entry which inflates to 8 MiB: the claim is
// never trusted, and the run ends as for an honest archive, or in a clear
// error about the entry.
TEST_F(Hostile, AnArchiveThatLiesAboutItsSize) {
  const std::string honest = write("honest.dclx", hostile::inflating_archive("<!---->", 8 * mib / 7));
  const std::string lying = write("lying.dclx", hostile::inflating_archive("<!---->", 8 * mib / 7, 5));
  RunResult truth = run_korvel({"validate", honest});
  EXPECT_EQ(truth.status, 0) << truth.err;
  EXPECT_EQ(truth.out, honest + ": valid\n");
  RunResult r = run_korvel({"validate", lying});
  if (r.status == 0) {
    EXPECT_EQ(r.out, lying + ": valid\n");
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("korvel: " + lying + ": ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

// Deep nestings in which every level has findings print every finding's
// whole path, so the report grows with the square of the depth; memory
// must not. Held as text, the paths of these reports would take 100 MB
// and more, and so would one copy per level of the message that names
// every thread id whose host types mix.
TEST_F(Hostile, DeepFindingsKeepMemoryLinear) {
  // Under the sanitizer, which checks no memory figure, a shorter run.
  const size_t depth = sanitized ? 1500 : 6000;
  struct Case {
    std::string name;
    std::string markup;
    uint64_t least_report;  // bytes
  };
  // Fewer roots, with ids of 100 digits: their paths stay short, and the
  // report is the message, once per root.
  const size_t roots = depth / 6;
  const std::vector<Case> cases = {
      {"unknown-attributes.dclg", hostile::nested_unknown_attributes(depth), depth * depth * 4},
      {"threads.dclg", hostile::nested_threads(depth), depth * depth * 4},
      {"mixed-threads.dclg", hostile::nested_roots_with_mixed_threads(roots, 100), roots * roots * 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.markup);
    RunOptions to_file;
    to_file.stdout_path = (dir_ / "report.txt").string();
    RunResult r = run_korvel({"validate", path}, to_file);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const uint64_t report_size = std::filesystem::file_size(*to_file.stdout_path);
    EXPECT_GT(report_size, c.least_report);
    EXPECT_TRUE(std::regex_match(last_line(*to_file.stdout_path), std::regex(literal(path) + ": \\d+ findings")))
        << last_line(*to_file.stdout_path);
    if (!sanitized) {
      EXPECT_LT(static_cast<uint64_t>(r.peak_rss_kb) * 1024, 64 * mib);
    }
  }
}

}  // namespace
}  // namespace korvel::testing
