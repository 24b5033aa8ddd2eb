// Saves of an edited document as other users, other processes and odd
// file systems meet them: shared folders, no links, a kill in the middle,
// a folder that moves, paths near the system's limit.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "korvel/validate/validate.h"
#include "run.h"
#include "scratch.h"

namespace korvel {
namespace {

using testing::fixture;
using testing::names_in;
using testing::preloading;
using testing::read_file;
using testing::run_korvel;
using testing::RunOptions;
using testing::RunResult;
using testing::start_korvel;
using testing::TempDir;
using testing::wait_for;
using testing::write_file;

using Env = std::map<std::string, std::string>;

const std::string opened = read_file(fixture("edit.dclg"));
const std::string edit = "remove /doclang/list[1]";

// What the edit saves: the fixture without its list.
const std::string document = [] {
  std::string d = opened;
  const size_t at = d.find("<list>");
  d.erase(at, d.find("</list>") + 7 - at);
  return d;
}();

const uid_t other = 65534;  // nobody
const uid_t third = 1;      // daemon

std::string report(const std::string& target) {
  auto d = Document::parse(document);
  const size_t findings = d ? validate_document(*d).size() : 0;
  return "1 edits applied, " + std::to_string(findings) + " findings, written to " + target + "\n";
}

std::vector<std::string> save_args(const std::string& in, const std::string& target) {
  return {"edit", in, "-e", edit, "-o", target};
}

RunResult save(const std::string& target, const RunOptions& options = {}) {
  return run_korvel(save_args(fixture("edit.dclg"), target), options);
}

// The same save run by `user`, from an input that user can read.
RunResult save_as(uid_t user, const std::string& in, const std::string& target) {
  std::vector<std::string> argv = testing::as_user(user);
  argv.push_back(KORVEL_BINARY);
  for (const auto& a : save_args(in, target)) argv.push_back(a);
  return testing::run_program(argv);
}

// The two ways a replacement is written: as a file without a name, given
// the name once whole, and, where the file system makes no such files, as
// a named temporary file renamed over the target.
const std::vector<std::pair<std::string, Env>> replace_ways = {
    {"without a name", {}},
    {"through a named file", {{"KORVEL_SHIM_NO_TMPFILE", "1"}}},
};

void expect_saved(const RunResult& r, const std::string& target) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report(target));
  EXPECT_EQ(r.err, "");
}

void expect_failed(const RunResult& r, const std::string& target, const std::string& error) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "korvel: " + target + ": " + error + "\n");
}

std::string make_folder(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  std::filesystem::create_directory(path);
  EXPECT_EQ(::chown(path.c_str(), owner, group), 0);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

// A process of `user` waiting in its open of a FIFO for reading, as a
// reader waits for a writer; what it reads goes to `into`.
class FifoReader {
 public:
  FifoReader(uid_t user, std::string fifo, std::string into) : fifo_(std::move(fifo)), into_(std::move(into)) {
    write_file(into_, "");
    EXPECT_EQ(::chown(into_.c_str(), user, user), 0);
    std::vector<std::string> argv = testing::as_user(user);
    argv.insert(argv.end(), {"/bin/sh", "-c", "exec cat \"$0\" > \"$1\"", fifo_, into_});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0].c_str(), nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    for (int tries = 0; tries < 500 && !attached_; ++tries) {
      attached_ = waiting_in_open();
      if (!attached_) ::usleep(10000);
    }
  }
  ~FifoReader() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_for(pid_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  bool attached() const { return attached_; }

  // Still waiting a while after the save: a FIFO opened for writing and
  // closed at once, with nothing written, would have let it go by now,
  // and its output alone could not tell that from a refusal.
  bool still_waiting() {
    ::usleep(200000);
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  // What it read, once a writer has come and gone; the test is that
  // writer if nobody else was.
  std::string finish() {
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    if (pid_ > 0) wait_for(pid_);
    pid_ = -1;
    return read_file(into_);
  }

 private:
  // Once the shell has become cat and cat sleeps, it sleeps in the open.
  bool waiting_in_open() const {
    if (pid_ <= 0) return false;
    const std::string proc = "/proc/" + std::to_string(pid_);
    const std::string stat = read_file(proc + "/stat");
    const size_t end = stat.rfind(')');
    return read_file(proc + "/comm") == "cat\n" && end != std::string::npos && end + 2 < stat.size() &&
           stat[end + 2] == 'S';
  }

  std::string fifo_;
  std::string into_;
  pid_t pid_ = -1;
  bool attached_ = false;
};

// ---- Shared sticky folders --------------------------------------------------

enum class Kind { file, fifo };

// What a save finds at its target, in the folder "shared".
struct Shared {
  std::string name;
  Kind kind;
  mode_t folder_mode;
  uid_t folder_owner;
  uid_t owner;
  uid_t saver;
  bool used;  // else refused
};

// Saves over the FIFO or file the case describes, and checks that it was
// written (or replaced), or refused before anything was opened, made or
// written: the FIFO's reader still waits, the file is as it was.
void expect_shared(const TempDir& dir, const Shared& c, const Env& env = {}) {
  SCOPED_TRACE(c.name);
  const std::string in = dir / "in.dclg";
  write_file(in, opened);
  // The other user's group, which a folder that only a group may write to
  // is shared with.
  const std::string shared = make_folder(dir / "shared", c.folder_mode, c.folder_owner, other);
  const std::string target = shared + "/t.dclg";
  std::optional<FifoReader> reader;
  if (c.kind == Kind::fifo) {
    ASSERT_EQ(::mkfifo(target.c_str(), 0666), 0);
  } else {
    write_file(target, "theirs");
  }
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ASSERT_EQ(::lchown(target.c_str(), c.owner, c.owner), 0);
  if (c.kind == Kind::fifo) {
    reader.emplace(c.owner, target, dir / "read");
    ASSERT_TRUE(reader->attached());
  }

  const RunResult r = c.saver == 0 ? run_korvel(save_args(in, target), {.env = env}) : save_as(c.saver, in, target);
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  if (c.used) {
    expect_saved(r, target);
    if (c.kind == Kind::fifo) {
      EXPECT_EQ(reader->finish(), document);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    } else {
      EXPECT_EQ(read_file(target), document);
    }
  } else {
    expect_failed(r, target, "Permission denied (os error 13)");
    if (c.kind == Kind::fifo) {
      EXPECT_TRUE(reader->still_waiting());
      EXPECT_EQ(reader->finish(), "");
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    } else {
      EXPECT_EQ(read_file(target), "theirs");
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(st.st_uid, c.owner);
  }
  EXPECT_EQ(names_in(shared), std::vector<std::string>{"t.dclg"});
}

// In a sticky folder that everyone may write to, such as /tmp, another
// user can put a FIFO or a file at any free name: the saver would feed
// their reader, or make the document theirs to read and change. So only
// what the saver or the folder's owner owns is used there, as the kernel
// has it for files it creates; outside such folders nothing changes.
TEST(SharedFolders, OnlyTheSaversOrTheFolderOwnersFifoOrFileIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give files to other users";
  const Shared cases[] = {
      {"another user's FIFO", Kind::fifo, 01777, 0, other, 0, false},
      {"another user's file", Kind::file, 01777, 0, other, 0, false},
      {"the saver's FIFO", Kind::fifo, 01777, 0, 0, 0, true},
      {"the saver's file", Kind::file, 01777, 0, 0, 0, true},
      {"the folder owner's FIFO", Kind::fifo, 01777, other, other, 0, true},
      {"the folder owner's file", Kind::file, 01777, other, other, 0, true},
      {"another user's FIFO, not sticky", Kind::fifo, 0777, 0, other, 0, true},
      {"another user's file, not sticky", Kind::file, 0777, 0, other, 0, true},
      // Not the rename's EPERM after writing the whole file: the same
      // refusal as for the superuser, before anything is made.
      {"a third user's file, saved by a user", Kind::file, 01777, 0, third, other, false},
  };
  for (const Shared& c : cases) {
    TempDir dir;
    expect_shared(dir, c);
  }
}

// A machine set to level 2 protects sticky folders that only a group may
// write to as well; each setting counts for its own kind of node.
TEST(SharedFolders, LevelTwoCoversGroupWritableFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give files to other users";
  for (const Kind kind : {Kind::file, Kind::fifo}) {
    for (const char* level : {"1", "2"}) {
      TempDir dir;
      const std::string settings = dir / "sysctl";
      std::filesystem::create_directory(settings);
      const char* setting = kind == Kind::fifo ? "protected_fifos" : "protected_regular";
      const char* unrelated = kind == Kind::fifo ? "protected_regular" : "protected_fifos";
      write_file(settings + "/" + setting, std::string(level) + "\n");
      write_file(settings + "/" + unrelated, std::string(level[0] == '1' ? "2" : "1") + "\n");
      const std::string name = std::string(setting) + " " + level;
      const bool used = level[0] == '1';
      expect_shared(dir, {name, kind, 01770, 0, other, 0, used},
                    preloading(KORVEL_SAVE_SHIM, dir / "notes", {{"KORVEL_SHIM_SYSCTL_DIR", settings}}));
      EXPECT_NE(read_file(dir / "notes").find("read " + std::string(setting) + "\n"), std::string::npos) << name;
    }
  }
}

// A link is judged where it lies, and so is what it leads to: a FIFO is
// written through the link, and a file gives the document that replaces
// the link its permissions. The saver's own link in the saver's own
// folder leads to neither when another user put it in a shared folder.
TEST(SharedFolders, AnOwnLinkLeadsIntoNoOtherUsersFifoOrFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give files to other users";
  for (const Kind kind : {Kind::file, Kind::fifo}) {
    SCOPED_TRACE(kind == Kind::fifo ? "FIFO" : "file");
    TempDir dir;
    const std::string mine = make_folder(dir / "mine", 0755, 0, 0);
    const std::string shared = make_folder(dir / "shared", 01777, 0, 0);
    const std::string theirs = shared + "/theirs.dclg";
    if (kind == Kind::fifo) {
      ASSERT_EQ(::mkfifo(theirs.c_str(), 0666), 0);
    } else {
      write_file(theirs, "theirs");
    }
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
    ASSERT_EQ(::lchown(theirs.c_str(), other, other), 0);
    const std::string link = mine + "/t.dclg";
    std::filesystem::create_symlink(theirs, link);
    std::optional<FifoReader> reader;
    if (kind == Kind::fifo) {
      reader.emplace(other, theirs, dir / "read");
      ASSERT_TRUE(reader->attached());
    }

    const RunResult r = save(link);
    expect_failed(r, link, "Permission denied (os error 13)");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    if (kind == Kind::file) {
      EXPECT_EQ(read_file(theirs), "theirs");
    } else {
      EXPECT_TRUE(reader->still_waiting());
      EXPECT_EQ(reader->finish(), "");
    }
    struct stat st {};
    ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(names_in(mine), std::vector<std::string>{"t.dclg"});
    EXPECT_EQ(names_in(shared), std::vector<std::string>{"theirs.dclg"});
  }
}

// The file at the end of the links, whatever their number, gives the new
// document its mode, so it is judged in the folder that holds it: another
// user's file in a shared folder would make the saver's document as open
// as they chose. Refused, the link stays a link and their file as it was;
// a file the rule allows is taken over as it always was.
TEST(SharedFolders, TheFileALinkLeadsToIsJudgedWhereItLies) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give files to other users";
  struct Case {
    std::string name;
    uid_t saver;
    int links;  // the saver's link in its own folder, then its links in the file's folder
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t owner;
    mode_t mode;
    bool used;
  };
  const uid_t user = 1000;
  const Case cases[] = {
      {"another user's file through a link", 0, 1, 01777, 0, other, 0666, false},
      {"another user's file through two links", 0, 2, 01777, 0, other, 0666, false},
      {"another user's file through a user's own link", user, 1, 01777, 0, other, 0666, false},
      {"the saver's own file", 0, 1, 01777, 0, 0, 0640, true},
      {"the folder owner's file", 0, 1, 01777, third, third, 0604, true},
      {"another user's file, not sticky", 0, 1, 0755, 0, other, 0604, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string in = dir / "in.dclg";
    write_file(in, opened);
    const std::string mine = make_folder(dir / "mine", 0755, c.saver, c.saver);
    const std::string shared = make_folder(dir / "shared", c.folder_mode, c.folder_owner, c.folder_owner);
    const std::string file = shared + "/file";
    write_file(file, "theirs");
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    std::string next = file;
    std::vector<std::string> in_shared = {"file"};
    for (int k = 1; k < c.links; ++k) {
      const std::string link = shared + "/link" + std::to_string(k);
      std::filesystem::create_symlink(next, link);
      ASSERT_EQ(::lchown(link.c_str(), c.saver, c.saver), 0);
      in_shared.push_back("link" + std::to_string(k));
      next = link;
    }
    const std::string target = mine + "/t.dclg";
    std::filesystem::create_symlink(next, target);
    ASSERT_EQ(::lchown(target.c_str(), c.saver, c.saver), 0);

    const RunResult r = c.saver == 0 ? save(target) : save_as(c.saver, in, target);
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    if (c.used) {
      expect_saved(r, target);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(read_file(target), document);
    } else {
      expect_failed(r, target, "Permission denied (os error 13)");
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    EXPECT_EQ(read_file(file), "theirs");
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(names_in(mine), std::vector<std::string>{"t.dclg"});
    EXPECT_EQ(names_in(shared), in_shared);
  }
}

// A link that another user put in a shared folder leads nowhere, not even
// to a FIFO or device the saver may write: its owner chose where the
// saver's document goes. The saver's own link there is followed.
TEST(SharedFolders, AnotherUsersLinkLeadsToNoFifoOrDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give files to other users";
  struct Case {
    std::string name;
    uid_t link_owner;
    std::string to;  // "fifo" for the saver's own FIFO
    bool used;
  };
  const Case cases[] = {
      {"another user's link to the saver's FIFO", other, "fifo", false},
      {"another user's link to a device", other, "/dev/null", false},
      {"the saver's link to the saver's FIFO", 0, "fifo", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string shared = make_folder(dir / "shared", 01777, 0, 0);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = shared + "/t.dclg";
    std::filesystem::create_symlink(c.to == "fifo" ? fifo : c.to, link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    std::optional<FifoReader> reader;
    if (c.to == "fifo") {
      reader.emplace(0, fifo, dir / "read");
      ASSERT_TRUE(reader->attached());
    }

    const RunResult r = save(link);
    if (c.used) {
      expect_saved(r, link);
      EXPECT_EQ(reader->finish(), document);
    } else {
      expect_failed(r, link, "Permission denied (os error 13)");
      if (reader) {
        EXPECT_TRUE(reader->still_waiting());
        EXPECT_EQ(reader->finish(), "");
      }
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
}

// Another user's FIFO is moved out of the shared folder, into a folder of
// their own, just as the save has opened it to be looked at. What the save
// judged is what it had opened: it is refused as it was found, and the
// save neither writes through the path, where nothing is now, nor follows
// the FIFO to its new place.
TEST(SharedFolders, AnotherUsersFifoMovedAsItIsJudgedIsStillRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give files to other users";
  TempDir dir;
  const std::string shared = make_folder(dir / "shared", 01777, 0, 0);
  const std::string away = make_folder(dir / "away", 0755, other, other);
  const std::string target = shared + "/t.dclg";
  ASSERT_EQ(::mkfifo(target.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ASSERT_EQ(::lchown(target.c_str(), other, other), 0);
  FifoReader reader(other, target, dir / "read");
  ASSERT_TRUE(reader.attached());

  const Env race = {
      {"KORVEL_SHIM_RACE", "moved"}, {"KORVEL_SHIM_RACE_PATH", target}, {"KORVEL_SHIM_RACE_WITH", away + "/t.dclg"}};
  const RunResult r = save(target, {.env = preloading(KORVEL_SAVE_SHIM, dir / "notes", race)});
  const std::string notes = read_file(dir / "notes");
  EXPECT_NE(notes.find("moved\n"), std::string::npos) << notes;
  expect_failed(r, target, "Permission denied (os error 13)");
  // Its reader was in its open before the move, so it is still the reader
  // of the FIFO in its new place.
  EXPECT_TRUE(reader.still_waiting());
  EXPECT_EQ(read_file(dir / "read"), "");
  EXPECT_EQ(names_in(shared), std::vector<std::string>{});
  struct stat st {};
  ASSERT_EQ(::lstat((away + "/t.dclg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_uid, other);
}

// Another user renames a link of theirs over a socket in the shared folder
// just before the save opens what is there. The save judges the link it
// opened, not the socket it might have seen a moment before, so the
// saver's own FIFO that the link points at gets nothing.
TEST(SharedFolders, ALinkSwappedInJustBeforeTheLookLeadsNowhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give files to other users";
  TempDir dir;
  const std::string shared = make_folder(dir / "shared", 01777, 0, 0);
  const std::string own = make_folder(dir / "own", 0700, 0, 0);
  const std::string fifo = own + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string target = shared + "/t.dclg";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(target.size(), sizeof address.sun_path);
  target.copy(address.sun_path, target.size());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(listener);
  ASSERT_EQ(::lchown(target.c_str(), other, other), 0);
  const std::string prepared = shared + "/prepared";
  std::filesystem::create_symlink(fifo, prepared);
  ASSERT_EQ(::lchown(prepared.c_str(), other, other), 0);
  FifoReader reader(0, fifo, dir / "read");
  ASSERT_TRUE(reader.attached());

  const Env race = {
      {"KORVEL_SHIM_RACE", "swapped"}, {"KORVEL_SHIM_RACE_PATH", target}, {"KORVEL_SHIM_RACE_WITH", prepared}};
  const RunResult r = save(target, {.env = preloading(KORVEL_SAVE_SHIM, dir / "notes", race)});
  const std::string notes = read_file(dir / "notes");
  EXPECT_NE(notes.find("swapped\n"), std::string::npos) << notes;
  expect_failed(r, target, "Permission denied (os error 13)");
  EXPECT_TRUE(reader.still_waiting());
  EXPECT_EQ(reader.finish(), "");
  EXPECT_TRUE(std::filesystem::is_symlink(target));
  EXPECT_EQ(names_in(shared), std::vector<std::string>{"t.dclg"});
}

// ---- Chains of links --------------------------------------------------------

// A chain of links in one folder, `c<links>` to `c<links - 1>` and on to
// `c0`, made by `make_end`; the path of its first link.
template <typename MakeEnd>
std::string make_chain(const TempDir& dir, int links, MakeEnd make_end) {
  make_end(dir / "c0");
  for (int k = 1; k <= links; ++k) {
    std::filesystem::create_symlink("c" + std::to_string(k - 1), dir / ("c" + std::to_string(k)));
  }
  return dir / ("c" + std::to_string(links));
}

// The save under a limit of 10 open files, three of them its standard
// streams: a walk that held each link it passed would run out long before
// the most links it follows.
RunResult save_with_few_files(const std::string& target) {
  std::vector<std::string> argv = {"/usr/bin/prlimit", "--nofile=10", "--", KORVEL_BINARY};
  for (const auto& a : save_args(fixture("edit.dclg"), target)) argv.push_back(a);
  return testing::run_program(argv);
}

TEST(LinkChains, TheLongestChainSavesWithFewOpenFiles) {
  TempDir dir;
  const std::string target = make_chain(dir, 40, [](const std::string& end) { write_file(end, "before"); });
  expect_saved(save_with_few_files(target), target);
  EXPECT_EQ(read_file(target), document);
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(read_file(dir / "c0"), "before");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "c39"));
}

TEST(LinkChains, AFifoAtTheEndOfAChainGetsTheWholeDocumentWithFewOpenFiles) {
  TempDir dir;
  const std::string target =
      make_chain(dir, 20, [](const std::string& end) { ASSERT_EQ(::mkfifo(end.c_str(), 0600), 0); });
  FifoReader reader(::geteuid(), dir / "c0", dir / "read");
  ASSERT_TRUE(reader.attached());
  expect_saved(save_with_few_files(target), target);
  EXPECT_EQ(reader.finish(), document);
  EXPECT_TRUE(std::filesystem::is_symlink(target));
}

// ---- File systems without links -------------------------------------------

// Where no file can get a second name, a new file is moved in by a rename
// over an empty file made at the name. A rename that fails then takes back
// only that empty file: a file someone else put there meanwhile stays,
// even an empty one made where that empty file was.
TEST(SaveWithoutLinks, ANewFileIsRenamedOverAnEmptyOneAndOnlyThatIsTakenBack) {
  struct Case {
    std::string fail_rename;  // "" for a rename that works
    std::vector<std::string> left;
    std::string holds;
  };
  const Case cases[] = {
      {"", {"t.dclg"}, document},
      {"1", {}, ""},
      {"theirs", {"t.dclg"}, "theirs"},
      {"remade", {"t.dclg"}, ""},
  };
  bool indistinguishable = false;
  for (const Case& c : cases) {
    SCOPED_TRACE("rename failing: " + c.fail_rename);
    TempDir dir;
    const std::string folder = dir / "f";
    std::filesystem::create_directory(folder);
    const std::string target = folder + "/t.dclg";
    Env env = {{"KORVEL_SHIM_NO_TMPFILE", "1"}, {"KORVEL_SHIM_NO_NOREPLACE", "1"}, {"KORVEL_SHIM_NO_LINK", "1"}};
    if (!c.fail_rename.empty()) env["KORVEL_SHIM_FAIL_RENAME"] = c.fail_rename;
    const RunResult r = save(target, {.env = preloading(KORVEL_SAVE_SHIM, dir / "notes", env)});
    const std::string notes = read_file(dir / "notes");
    EXPECT_NE(notes.find("no link\n"), std::string::npos) << notes;
    if (c.fail_rename.empty()) {
      expect_saved(r, target);
    } else {
      expect_failed(r, target, "Input/output error (os error 5)");
      EXPECT_NE(notes.find("rename failed\n"), std::string::npos) << notes;
    }
    if (c.fail_rename == "remade") {
      EXPECT_NE(notes.find("remade: "), std::string::npos) << notes;
      // The file system gave their file the empty file's inode number, and
      // the clock had not moved on between the two: nothing the save can
      // look at tells their file from its own.
      if (notes.find("remade: inode came back\n") != std::string::npos &&
          notes.find("remade: same times\n") != std::string::npos) {
        indistinguishable = true;
        continue;
      }
    }
    EXPECT_EQ(names_in(folder), c.left);
    if (!c.left.empty()) {
      EXPECT_EQ(read_file(target), c.holds);
    }
  }
  if (indistinguishable) {
    GTEST_SKIP() << "another process's empty file came back with the inode number and the times of the save's own, "
                    "so no save could tell the two apart";
  }
}

// ---- Files without a name until whole --------------------------------------

// A replacement is written where nothing can see it, so a kill, which no
// handler can clean up after, leaves no copy of the document behind.
TEST(UnnamedUntilWhole, AReplaceKilledWhileWritingLeavesTheOldDocumentAndNoTemporaryFile) {
  TempDir dir;
  std::string big = "<doclang>";
  while (big.size() < (4 << 20)) big += "<text>a line of text to make the document large</text>\n";
  big += "</doclang>";
  const std::string in = dir / "in.dclg";
  write_file(in, big);
  const std::string folder = dir / "f";
  std::filesystem::create_directory(folder);
  const std::string target = folder + "/t.dclg";
  write_file(target, big);
  const Env stop = {{"KORVEL_SHIM_STOP_AT_WRITE", "1"}};
  const pid_t pid = start_korvel({"edit", in, "-e", "attr /doclang/text[1] class x", "-o", target},
                                 {.env = preloading(KORVEL_SAVE_SHIM, dir / "notes", stop)});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WIFSTOPPED(wait_for(pid, true)));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(wait_for(pid)));
  EXPECT_EQ(read_file(dir / "notes"), "stopped\n");
  EXPECT_TRUE(read_file(target) == big);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"t.dclg"});
}

// Without links a file without a name can never get one: the save goes
// the named way instead, and cleans up after itself.
TEST(UnnamedUntilWhole, WithoutLinksANewFileAndAReplaceStillSave) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replace" : "new");
    TempDir dir;
    const std::string folder = dir / "f";
    std::filesystem::create_directory(folder);
    const std::string target = folder + "/t.dclg";
    if (existing) write_file(target, "old bytes");
    const RunResult r =
        save(target, {.env = preloading(KORVEL_SAVE_SHIM, dir / "notes", {{"KORVEL_SHIM_NO_LINK", "1"}})});
    expect_saved(r, target);
    EXPECT_EQ(read_file(target), document);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"t.dclg"});
  }
}

// ---- Targets that go away --------------------------------------------------

// The file a replace takes its permissions from is removed just before
// they are read. Nothing is left to replace, so the document is saved at
// the name as a new file rather than given up for the removed file's
// error, and no temporary file is left beside it.
TEST(GoneTargets, ATargetRemovedBeforeItsPermissionsAreReadIsSavedAsNew) {
  for (const auto& [way, switches] : replace_ways) {
    SCOPED_TRACE(way);
    TempDir dir;
    const std::string folder = dir / "f";
    std::filesystem::create_directory(folder);
    const std::string target = folder + "/t.dclg";
    write_file(target, "old bytes");
    Env env = switches;
    env.insert({{"KORVEL_SHIM_RACE", "gone"}, {"KORVEL_SHIM_RACE_PATH", target}});
    const RunResult r = save(target, {.env = preloading(KORVEL_SAVE_SHIM, dir / "notes", env)});
    const std::string notes = read_file(dir / "notes");
    EXPECT_NE(notes.find("gone\n"), std::string::npos) << notes;
    expect_saved(r, target);
    EXPECT_EQ(read_file(target), document);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"t.dclg"});
  }
}

// ---- Inside its folder ------------------------------------------------------

// Once a save has its folder, it stays there: a folder renamed while the
// save writes takes the document with it, whole, and nothing is left
// behind in either place.
TEST(SaveInItsFolder, AFolderMovedDuringTheSaveTakesItAlong) {
  struct Case {
    std::string name;
    bool existing;
    Env switches;
  };
  const Case cases[] = {
      {"replace", true, {}},
      {"new", false, {}},
      {"new, through a named file", false, {{"KORVEL_SHIM_NO_TMPFILE", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string from = dir / "from";
    const std::string to = dir / "to";
    std::filesystem::create_directory(from);
    const std::string target = from + "/t.dclg";
    if (c.existing) write_file(target, "old bytes");
    Env env = c.switches;
    env.insert({{"KORVEL_SHIM_MOVE_FOLDER", from}, {"KORVEL_SHIM_MOVE_FOLDER_TO", to}});
    const RunResult r = save(target, {.env = preloading(KORVEL_SAVE_SHIM, dir / "notes", env)});
    EXPECT_NE(read_file(dir / "notes").find("moved\n"), std::string::npos);
    expect_saved(r, target);
    EXPECT_FALSE(std::filesystem::exists(from));
    EXPECT_EQ(names_in(to), std::vector<std::string>{"t.dclg"});
    EXPECT_EQ(read_file(to + "/t.dclg"), document);
  }
}

// A folder moved away while the save writes, with the target taken out of
// it and a new, empty folder made at the old path: what the save was to
// replace is gone from where it was, so the save starts again from the
// path. The document ends up whole in the new folder, and the moved one
// is left with nothing of the save's.
TEST(SaveInItsFolder, ATargetGoneWithItsMovedFolderIsSavedAtThePathAgain) {
  for (const auto& [way, switches] : replace_ways) {
    SCOPED_TRACE(way);
    TempDir dir;
    const std::string from = dir / "from";
    const std::string to = dir / "to";
    std::filesystem::create_directory(from);
    const std::string target = from + "/t.dclg";
    write_file(target, "old bytes");
    Env env = switches;
    env.insert({{"KORVEL_SHIM_MOVE_FOLDER", from},
                {"KORVEL_SHIM_MOVE_FOLDER_TO", to},
                {"KORVEL_SHIM_MOVE_FOLDER_REMAKE", "t.dclg"}});
    const RunResult r = save(target, {.env = preloading(KORVEL_SAVE_SHIM, dir / "notes", env)});
    const std::string notes = read_file(dir / "notes");
    EXPECT_NE(notes.find("moved\n"), std::string::npos) << notes;
    EXPECT_NE(notes.find("remade folder\n"), std::string::npos) << notes;
    expect_saved(r, target);
    EXPECT_EQ(read_file(target), document);
    EXPECT_EQ(names_in(from), std::vector<std::string>{"t.dclg"});
    EXPECT_EQ(names_in(to), std::vector<std::string>{});
  }
}

// A path as long as the system takes at all: nothing the save adds to it
// (a temporary name beside the target) may push it over.
TEST(SaveInItsFolder, APathNearTheLimitIsSavedAndSavedOver) {
  TempDir dir;
  // The scratch folder's own clean-up goes by full paths, too long here.
  struct RemovedDeep {
    std::string top;
    ~RemovedDeep() { testing::run_program({"/bin/rm", "-rf", top}); }
  } removed{dir / std::string(250, 'd')};
  // Folders the test's own paths could not name: each is made in the one
  // before it.
  std::string relative;
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (const size_t length : {250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 250, 72}) {
    const std::string part(length, 'd');
    ASSERT_EQ(::mkdirat(folder, part.c_str(), 0755), 0);
    const int next = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = next;
    ASSERT_GE(folder, 0);
    relative += (relative.empty() ? "" : "/") + part;
  }
  const std::string target = relative + "/t";
  ASSERT_EQ(target.size(), 4090u);
  for (const char* round : {"new", "saved over"}) {
    SCOPED_TRACE(round);
    const RunResult r = save(target, {.cwd = dir.path()});
    expect_saved(r, target);
    const int fd = ::openat(folder, "t", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string saved(document.size() + 1, '\0');
    saved.resize(static_cast<size_t>(std::max<ssize_t>(::read(fd, saved.data(), saved.size()), 0)));
    ::close(fd);
    EXPECT_EQ(saved, document);
    std::vector<std::string> left;
    DIR* listing = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_NE(listing, nullptr);
    while (const dirent* e = ::readdir(listing)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") left.push_back(e->d_name);
    }
    ::closedir(listing);
    EXPECT_EQ(left, std::vector<std::string>{"t"});
  }
  ::close(folder);
}

// A guard: a user saves in a folder they may write but not list, and in
// another user's folder that lets anyone in and write but not list. The
// save must need no more than a plain write would.
TEST(SaveInItsFolder, FoldersThatCannotBeListedStillSave) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs another user";
  TempDir dir;
  const std::string in = dir / "in.dclg";
  write_file(in, opened);
  const std::pair<std::string, uid_t> folders[] = {{"own", other}, {"theirs", third}};
  for (const auto& [name, owner] : folders) {
    const std::string folder = dir / name;
    make_folder(folder, owner == other ? 0300 : 0733, owner, owner);
    const std::string target = folder + "/t.dclg";
    for (const char* round : {"new", "replace"}) {
      SCOPED_TRACE(name + ", " + round);
      expect_saved(save_as(other, in, target), target);
      EXPECT_EQ(read_file(target), document);
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, other);
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"t.dclg"});
    }
  }
}

// A guard: the folder that gets a new name is flushed for real, so that
// the name outlives a power loss.
TEST(SaveInItsFolder, TheFolderIsFlushed) {
  TempDir dir;
  const std::string target = dir / "t.dclg";
  for (const char* round : {"new", "replace"}) {
    SCOPED_TRACE(round);
    std::filesystem::remove(dir / "notes");
    const RunResult r =
        save(target, {.env = preloading(KORVEL_SAVE_SHIM, dir / "notes", {{"KORVEL_SHIM_NOTE_FOLDER_FSYNC", "1"}})});
    expect_saved(r, target);
    std::istringstream notes(read_file(dir / "notes"));
    int flushes = 0;
    for (std::string line; std::getline(notes, line); ++flushes) EXPECT_EQ(line, "folder fsync 0");
    EXPECT_GE(flushes, 1);
  }
}

}  // namespace
}  // namespace korvel
