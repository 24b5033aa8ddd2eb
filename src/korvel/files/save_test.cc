#include "korvel/files/save.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace korvel {
namespace {

namespace fs = std::filesystem;

class SaveAtomically : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvel-save-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // What the folder holds, so that a temporary file left behind shows.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
  }

  static std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
  }
  static struct stat lstat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }

  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST_F(SaveAtomically, NewFileIsWrittenDirectly) {
  ::umask(027);
  ASSERT_TRUE(save_atomically(path("new.xml"), "<doclang/>"));
  EXPECT_EQ(content(path("new.xml")), "<doclang/>");
  EXPECT_EQ(lstat_of(path("new.xml")).st_mode & 07777, 0640u);
  EXPECT_EQ(listing(), std::vector<std::string>{"new.xml"});
}

TEST_F(SaveAtomically, ExistingFileIsReplacedWithItsMode) {
  write(path("doc.xml"), "old content", 0640);
  ASSERT_EQ(::link(path("doc.xml").c_str(), path("hard").c_str()), 0);
  ASSERT_TRUE(save_atomically(path("doc.xml"), "new"));
  EXPECT_EQ(content(path("doc.xml")), "new");
  EXPECT_EQ(lstat_of(path("doc.xml")).st_mode & 07777, 0640u);
  EXPECT_EQ(content(path("hard")), "old content");  // a new file, not the old one rewritten
  EXPECT_EQ(listing(), (std::vector<std::string>{"doc.xml", "hard"}));
}

TEST_F(SaveAtomically, BareFileNameUsesTheCurrentFolder) {
  write(path("doc.xml"), "old");
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto r = save_atomically("doc.xml", "new");
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(content(path("doc.xml")), "new");
  EXPECT_EQ(listing(), std::vector<std::string>{"doc.xml"});
}

TEST_F(SaveAtomically, LinkToAFileIsReplacedByAFile) {
  write(path("real.xml"), "real", 0604);
  fs::create_symlink("real.xml", path("link.xml"));
  ASSERT_TRUE(save_atomically(path("link.xml"), "new"));
  struct stat st = lstat_of(path("link.xml"));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(content(path("link.xml")), "new");
  EXPECT_EQ(content(path("real.xml")), "real");
  EXPECT_EQ(listing(), (std::vector<std::string>{"link.xml", "real.xml"}));
}

TEST_F(SaveAtomically, DanglingLinkIsWrittenThrough) {
  fs::create_symlink("target.xml", path("link.xml"));
  ASSERT_TRUE(save_atomically(path("link.xml"), "new"));
  EXPECT_TRUE(fs::is_symlink(path("link.xml")));
  EXPECT_EQ(content(path("target.xml")), "new");
  EXPECT_EQ(listing(), (std::vector<std::string>{"link.xml", "target.xml"}));
}

// Devices and FIFOs are written as they are: renaming over them would
// replace the node, not feed it.
TEST_F(SaveAtomically, OtherTargetsAreWrittenInPlace) {
  ASSERT_TRUE(save_atomically("/dev/null", "discarded"));
  EXPECT_TRUE(S_ISCHR(lstat_of("/dev/null").st_mode));

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(save_atomically(path("fifo"), "through the pipe"));
  char buf[64];
  ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "through the pipe");
  EXPECT_TRUE(S_ISFIFO(lstat_of(path("fifo")).st_mode));
  EXPECT_EQ(listing(), std::vector<std::string>{"fifo"});
}

TEST_F(SaveAtomically, FailuresLeaveTargetAndFolderAsTheyWere) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& dir)> target;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing folder", [](const fs::path& dir) { return dir / "missing/doc.xml"; },
       "No such file or directory (os error 2)"},
      {"directory",
       [](const fs::path& dir) {
         fs::create_directory(dir / "folder");
         write(dir / "folder/inside", "kept");
         return dir / "folder";
       },
       "Is a directory (os error 21)"},
      {"not a folder",
       [](const fs::path& dir) {
         write(dir / "plain", "kept");
         return dir / "plain/doc.xml";
       },
       "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = c.target(dir_);
    std::vector<std::string> before = listing();
    auto r = save_atomically(target, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(listing(), before);
  }
  EXPECT_EQ(content(path("folder/inside")), "kept");
  EXPECT_EQ(content(path("plain")), "kept");
}

// /proc takes no new files: the temporary file cannot be made, and the
// error names the path it tried, ".tmp" and six letters or digits. A
// directory there fails the same way, before any rename is tried.
TEST_F(SaveAtomically, TemporaryFileErrorNamesItsPath) {
  for (const char* target : {"/proc/version", "/proc/sys"}) {
    SCOPED_TRACE(target);
    auto r = save_atomically(target, "new");
    ASSERT_FALSE(r);
    const std::string& text = r.error().message();
    // Refused as missing, or (without privileges) as not permitted.
    const std::string why = r.error().code == ENOENT ? "No such file or directory (os error 2)"
                                                     : "Permission denied (os error 13)";
    const std::string head = why + " at path \"/proc/.tmp";
    ASSERT_EQ(text.size(), head.size() + 7) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(std::all_of(text.begin() + head.size(), text.end() - 1, [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    })) << text;
    EXPECT_EQ(text.back(), '"');
  }
}

// A write that fails half way through (here: past the file-size limit)
// leaves the old content in place and no temporary file behind.
TEST_F(SaveAtomically, FailedWriteKeepsTheOldFile) {
  write(path("doc.xml"), "old");
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 10;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = save_atomically(path("doc.xml"), std::string(100, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "File too large (os error 27)");
  EXPECT_EQ(content(path("doc.xml")), "old");
  EXPECT_EQ(listing(), std::vector<std::string>{"doc.xml"});
}

}  // namespace
}  // namespace korvel
