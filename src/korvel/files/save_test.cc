#include "korvel/files/save.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "korvel/files/internal/save_hook.h"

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
      // Renaming over the link would replace it with a file.
      {"link to a directory",
       [](const fs::path& dir) {
         fs::create_symlink("folder", dir / "link");
         return dir / "link";
       },
       "Is a directory (os error 21)"},
      {"new name of a folder", [](const fs::path& dir) { return dir / "new/"; }, "Is a directory (os error 21)"},
      {"new name of a folder in a missing one", [](const fs::path& dir) { return dir / "missing/new/"; },
       "No such file or directory (os error 2)"},
      {"no name", [](const fs::path&) { return fs::path(); }, "No such file or directory (os error 2)"},
      // /proc takes no new files: refused before a temporary file is tried.
      {"directory where no file can be made", [](const fs::path&) { return fs::path("/proc/sys"); },
       "Is a directory (os error 21)"},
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
  EXPECT_TRUE(S_ISLNK(lstat_of(path("link")).st_mode));
  EXPECT_EQ(listing(), (std::vector<std::string>{"folder", "link", "plain"}));
  EXPECT_EQ(fs::read_symlink(path("link")), "folder");
}

// /proc takes no new files: the temporary file cannot be made, and the
// error names the path it tried, ".tmp" and six letters or digits.
TEST_F(SaveAtomically, TemporaryFileErrorNamesItsPath) {
  auto r = save_atomically("/proc/version", "new");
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

// A write that fails half way through (here: past the file-size limit)
// leaves an existing target as it was, removes a file the save created,
// and leaves no temporary file behind.
TEST_F(SaveAtomically, FailedWriteLeavesNothingHalfWritten) {
  write(path("doc.xml"), "old");
  fs::create_symlink("named.xml", path("dangling"));
  struct Case {
    std::string target;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"doc.xml", {"dangling", "doc.xml"}},
      {"new.xml", {"dangling", "doc.xml"}},
      {"dangling", {"dangling", "doc.xml"}},  // the file made through the link goes, the link stays
  };
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 10;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = save_atomically(path(c.target), std::string(100, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "File too large (os error 27)");
    EXPECT_EQ(listing(), c.after);
  }
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(content(path("doc.xml")), "old");
}

// A disk that fills up: the real thing, where the system lets us mount a
// small one.
TEST_F(SaveAtomically, FullDiskLeavesNothingHalfWritten) {
  const fs::path disk = path("disk");
  fs::create_directory(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  write(disk / "doc.xml", "old");
  const std::string too_much(256 * 1024, 'x');
  for (const char* name : {"doc.xml", "new.xml"}) {
    SCOPED_TRACE(name);
    auto r = save_atomically(disk / name, too_much);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No space left on device (os error 28)");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(disk)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"doc.xml"});
  }
  EXPECT_EQ(content(disk / "doc.xml"), "old");
  ::umount2(disk.c_str(), MNT_DETACH);
}

// A save that a signal ends removes the file it was making, whether a
// temporary file or a new target, and the process dies of that signal.
// The signal is raised from inside the save, in a child, once every byte
// is written.
TEST_F(SaveAtomically, EndingSignalRemovesTheFileInTheMaking) {
  write(path("doc.xml"), "old");
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPOLL}) {
    for (const char* name : {"doc.xml", "new.xml"}) {
      SCOPED_TRACE(std::string(name) + " " + ::strsignal(signal));
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const struct rlimit no_core = {0, 0};  // SIGQUIT would dump one
        ::setrlimit(RLIMIT_CORE, &no_core);
        static int raised;
        raised = signal;
        internal::save_written_hook = [] { ::raise(raised); };
        (void)save_atomically(path(name), "new");
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), signal);
      EXPECT_EQ(listing(), std::vector<std::string>{"doc.xml"});
      EXPECT_EQ(content(path("doc.xml")), "old");
    }
  }
  // The handler is there only during a save.
  ASSERT_TRUE(save_atomically(path("doc.xml"), "new"));
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// The set-ID bits of a replaced file stay only where its owner, or for
// the set-group-ID bit its group, stays the same: a set-user-ID file of
// another user must not become the saver's.
TEST_F(SaveAtomically, SetIdBitsStayOnlyWithTheSameOwner) {
  if (::geteuid() != 0 || ::getegid() != 0) GTEST_SKIP() << "needs to give files to another user";
  const uid_t nobody = 65534;
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    mode_t after;
  };
  const Case cases[] = {
      {"another owner", 06755, nobody, 0, 02755},
      {"another owner and group", 06755, nobody, nobody, 0755},
      {"another group", 02755, 0, nobody, 0755},
      {"another group, which may not execute", 02745, 0, nobody, 02745},
      {"the saver's own", 06755, 0, 0, 06755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(path("tool"), "old");
    ASSERT_EQ(::chown(path("tool").c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(path("tool").c_str(), c.mode), 0);
    ASSERT_TRUE(save_atomically(path("tool"), "new"));
    const struct stat st = lstat_of(path("tool"));
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(content(path("tool")), "new");
  }
}

// Standard output and error pointed at files for the test's length: the
// names of those files are recognised, other files are not.
TEST_F(SaveAtomically, OwnOutputStreamIsFoundThroughItsNames) {
  std::vector<int> kept;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    const fs::path p = path(fd == STDOUT_FILENO ? "out" : "err");
    write(p, "");
    kept.push_back(::dup(fd));
    const int file = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(file, 0);
    ::dup2(file, fd);
    ::close(file);
  }
  write(path("other"), "");
  std::vector<std::optional<int>> found;
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "/dev/stderr", "/proc/self/fd/2"})
    found.push_back(own_output_stream(name));
  for (const char* name : {"out", "err", "other", "missing"}) found.push_back(own_output_stream(path(name)));
  ::dup2(kept[0], STDOUT_FILENO);
  ::dup2(kept[1], STDERR_FILENO);
  ::close(kept[0]);
  ::close(kept[1]);
  const std::vector<std::optional<int>> expected = {1, 1, 1, 2, 2, 1, 2, std::nullopt, std::nullopt};
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace korvel
