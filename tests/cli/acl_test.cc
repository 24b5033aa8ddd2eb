// The permissions and access control lists of a saved file: a new file gets
// what a plain create in its folder would give it, a replaced file keeps
// exactly what it had, on the way through an anonymous file and on the way
// through a named temporary file alike. getfacl shows both, the mode and
// the ACL, together with the owner and the group.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"
#include "scratch.h"

namespace korvel {
namespace {

using testing::fixture;
using testing::names_in;
using testing::preloading;
using testing::read_file;
using testing::run_korvel;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

const uid_t nobody = 65534;
const std::string edit = "remove /doclang/list[1]";

testing::RunResult run_tool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/env");
  return run_program(args);
}

// getfacl's view of `path` without the line naming it, so that files of
// two names compare.
std::string acl_of(const std::string& path) {
  auto r = run_tool({"getfacl", "-p", "--", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("# file:")) kept += line + "\n";
  }
  return kept;
}

// Why ACLs cannot be tested in `dir`, or nothing when they can.
std::string why_untestable(const TempDir& dir) {
  if (::geteuid() != 0) return "needs to give files to another user";
  for (const char* tool : {"setfacl", "getfacl"}) {
    if (run_tool({tool, "--version"}).status != 0) return std::string(tool) + " is missing";
  }
  auto r = run_tool({"setfacl", "-m", "u:nobody:r", dir.path()});
  if (r.status != 0) return "the file system refuses ACLs: " + r.err.substr(0, r.err.find('\n'));
  run_tool({"setfacl", "-b", dir.path()});
  return "";
}

// Which way a save makes its file: without a name, or, where the system
// refuses that, as a named temporary file.
struct Way {
  std::string name;
  bool anonymous;
};
const Way ways[] = {{"without a name", true}, {"through a temporary file", false}};

// Saves `in`, edited, at `target`, with the umask given and, if `as`, as
// that user; the notes of the shim go to `notes`, and `switches` are set
// for it besides the way's own.
testing::RunResult save(const Way& way, const std::string& in, const std::string& target, const std::string& umask,
                        const std::string& notes, std::optional<uid_t> as = std::nullopt,
                        std::map<std::string, std::string> switches = {}) {
  std::vector<std::string> argv = as ? testing::as_user(*as) : std::vector<std::string>{};
  argv.insert(argv.end(), {"/bin/sh", "-c", "umask " + umask + "; exec \"$@\"", "sh", KORVEL_BINARY, "edit", in,
                           "-e", edit, "-o", target});
  if (!way.anonymous) switches["KORVEL_SHIM_NO_TMPFILE"] = "1";
  return run_program(argv, {.env = preloading(KORVEL_SAVE_SHIM, notes, switches)});
}

// What setfacl says when it fails, or nothing.
std::string set_acl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"setfacl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_tool(argv);
  return r.status == 0 ? "" : "setfacl failed: " + r.err;
}

// A new file comes out as one made by a shell redirect in the same folder
// with the same umask: where the folder has a default ACL, that ACL's mask
// and not the umask decides, and a named user it names keeps access.
TEST(SavePermissions, ANewFileGetsWhatAPlainCreateGives) {
  TempDir dir;
  if (auto why = why_untestable(dir); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string name;
    std::string folder_default;  // the folder's default ACL, if any
    std::string umask;
  };
  const Case cases[] = {
      {"a folder with a default ACL", "u:nobody:rw,g::rw,o::r", "077"},
      {"a folder without one", "", "027"},
  };
  int row = 0;
  for (const Way& way : ways) {
    for (const Case& c : cases) {
      SCOPED_TRACE(way.name + ", " + c.name);
      const std::string folder = dir / std::to_string(row++);
      std::filesystem::create_directory(folder);
      if (!c.folder_default.empty()) {
        ASSERT_EQ(set_acl({"-d", "-m", c.folder_default, folder}), "");
      }
      auto shell = run_program({"/bin/sh", "-c", "umask " + c.umask + "; : > \"$1\"", "sh", folder + "/shell"});
      ASSERT_EQ(shell.status, 0) << shell.err;
      const std::string notes = folder + ".notes";

      auto r = save(way, fixture("edit.dclg"), folder + "/t.dclg", c.umask, notes);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(acl_of(folder + "/t.dclg"), acl_of(folder + "/shell"));
      EXPECT_EQ(read_file(notes), way.anonymous ? "" : "no tmpfile\n");
      EXPECT_EQ(names_in(folder), (std::vector<std::string>{"shell", "t.dclg"}));
    }
  }
}

// A replaced file keeps its mode and its ACL as they were: the group bits
// of a file with an ACL hold its mask, not the group's access; a file
// without an ACL gets none from its folder's default; and a file its owner
// may write but not read is replaced by that owner all the same.
TEST(SavePermissions, AReplacedFileKeepsItsPermissionsAndAcl) {
  TempDir dir;
  if (auto why = why_untestable(dir); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string name;
    mode_t mode;
    std::string file_acl;        // set on the target, if any
    std::string folder_default;  // the folder's default ACL, if any
    bool by_owner;               // nobody owns the folder and the target, and saves
  };
  const Case cases[] = {
      {"a file with an ACL", 0640, "u::rw,u:nobody:rw,g::r,m::rw,o::-", "", false},
      {"a file without one in a folder with a default ACL", 0640, "", "u:nobody:rw,g::rw,o::r", false},
      {"a file its owner may not read", 0200, "", "", true},
      {"a file its owner may not read, with an ACL", 0200, "u::w,u:daemon:r,g::-,m::r,o::-", "", true},
  };
  const std::string in = dir / "in.dclg";
  write_file(in, read_file(fixture("edit.dclg")));
  ASSERT_EQ(::chmod(in.c_str(), 0644), 0);
  const std::string edited = run_korvel({"edit", in, "-e", edit}).out;
  ASSERT_FALSE(edited.empty());
  int row = 0;
  for (const Way& way : ways) {
    for (const Case& c : cases) {
      SCOPED_TRACE(way.name + ", " + c.name);
      const std::string folder = dir / std::to_string(row++);
      const std::string target = folder + "/t.dclg";
      std::filesystem::create_directory(folder);
      write_file(target, "old bytes");
      ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
      if (!c.file_acl.empty()) {
        ASSERT_EQ(set_acl({"--set", c.file_acl, target}), "");
      }
      if (!c.folder_default.empty()) {
        ASSERT_EQ(set_acl({"-d", "-m", c.folder_default, folder}), "");
      }
      if (c.by_owner) {
        ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chown(target.c_str(), nobody, nobody), 0);
      }
      // Made here, as the saver may not make files beside it.
      const std::string notes = folder + ".notes";
      write_file(notes, "");
      ASSERT_EQ(::chmod(notes.c_str(), 0666), 0);
      const std::string before = acl_of(target);

      auto r = save(way, in, target, "077", notes, c.by_owner ? std::optional<uid_t>(nobody) : std::nullopt);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(read_file(target), edited);
      EXPECT_EQ(acl_of(target), before);
      // A refused anonymous file shows the row went the way it is named.
      EXPECT_EQ(read_file(notes), way.anonymous ? "" : "no tmpfile\n");
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"t.dclg"});
    }
  }
}

// What a prober saw of the temporary files in a folder.
struct Sightings {
  long seen = 0;    // times a temporary file's name was listed
  long opened = 0;  // times one opened for reading and writing
  int error = 0;    // where the prober could not become its user or list the folder, why
};

// Another user who lists a folder over and over and tries to open every
// temporary file listed for reading and writing, until it is stopped. It
// runs in a child of this process, which makes system calls alone: the
// child of a fork may not allocate.
class Prober {
 public:
  Prober(const std::string& folder, uid_t user, gid_t group) {
    int stop[2], report[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return;
    if (::pipe2(report, O_CLOEXEC) != 0) {
      ::close(stop[0]);
      ::close(stop[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(stop[1]);
      ::close(report[0]);
      probe(folder.c_str(), user, group, stop[0], report[1]);
    }
    ::close(stop[0]);
    ::close(report[1]);
    stop_ = stop[1];
    report_ = report[0];
  }
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;
  ~Prober() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    end();
  }

  // Stops the prober; what it saw, or nothing where it never reported.
  std::optional<Sightings> stop() {
    if (stop_ >= 0) ::close(stop_);
    stop_ = -1;
    Sightings sightings;
    ssize_t n = -1;
    if (report_ >= 0) {
      while ((n = ::read(report_, &sightings, sizeof sightings)) < 0 && errno == EINTR) {
      }
    }
    end();
    if (n != static_cast<ssize_t>(sizeof sightings)) return std::nullopt;
    return sightings;
  }

 private:
  // The child's whole life: it reports when the parent closes `stop`.
  [[noreturn]] static void probe(const char* folder, uid_t user, gid_t group, int stop, int report) {
    Sightings sightings;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
        ::setresuid(user, user, user) != 0) {
      sightings.error = errno;
    }
    ::fcntl(stop, F_SETFL, O_NONBLOCK);
    char byte;
    while (sightings.error == 0 && ::read(stop, &byte, 1) != 0) {
      const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) {
        sightings.error = errno;
        break;
      }
      alignas(dirent64) char entries[8192];
      for (ssize_t n; (n = ::getdents64(dir, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < n;) {
          const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
          at += entry->d_reclen;
          if (std::strncmp(entry->d_name, ".tmp", 4) != 0) continue;
          ++sightings.seen;
          const int fd = ::openat(dir, entry->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) {
            ++sightings.opened;
            ::close(fd);
          }
        }
      }
      ::close(dir);
    }
    (void)!::write(report, &sightings, sizeof sightings);
    ::_exit(0);
  }

  void end() {
    for (int* fd : {&stop_, &report_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  int report_ = -1;
};

// The temporary file beside a replaced target is never more open than the
// target while its permissions are set, though another user can list it:
// its ACL is set before its mode. The mode first would for a moment raise
// the mask of the ACL it inherited from its folder, or open its group bits
// to the file's group before the target's ACL shuts that group out. The
// calls are slowed, so that a prober listing the folder meets each moment
// between them.
TEST(SavePermissions, ATemporaryFileIsNeverMoreOpenThanItsTarget) {
  TempDir dir;
  if (auto why = why_untestable(dir); !why.empty()) GTEST_SKIP() << why;
  const gid_t nogroup = 65534;
  const uid_t daemon_user = 1;
  struct Case {
    std::string name;
    std::string folder_default;  // the folder's default ACL, if any
    mode_t folder_mode;
    gid_t folder_group;
    std::string file_acl;  // set on the target, if any
    uid_t prober;          // the prober's user; its group is nogroup
    std::string acl_call;  // the call that sets the temporary file's ACL, as the notes name it
  };
  const Case cases[] = {
      {"a default ACL that names the prober", "u:nobody:rw,g::rw,o::r", 0755, 0, "", nobody, "fremovexattr"},
      {"a target of the prober's group whose ACL shuts the group out", "", 02775, nogroup,
       "u::rw,u:nobody:rw,g::-,m::rw,o::-", daemon_user, "fsetxattr"},
  };
  // The prober must reach the folders.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const Way& named = ways[1];  // through a temporary file
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir / std::to_string(row++);
    const std::string target = folder + "/t.dclg";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 0, c.folder_group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    write_file(target, "old bytes");
    ASSERT_EQ(::chmod(target.c_str(), 0660), 0);
    if (!c.file_acl.empty()) {
      ASSERT_EQ(set_acl({"--set", c.file_acl, target}), "");
    }
    // Set once the target is there, which so has no ACL of its own.
    if (!c.folder_default.empty()) {
      ASSERT_EQ(set_acl({"-d", "-m", c.folder_default, folder}), "");
    }
    const std::string before = acl_of(target);
    const std::string notes = folder + ".notes";

    Prober prober(folder, c.prober, nogroup);
    auto r = save(named, fixture("edit.dclg"), target, "022", notes, std::nullopt,
                  {{"KORVEL_SHIM_SLOW_PERMISSIONS", "200"}});
    const std::optional<Sightings> sightings = prober.stop();

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(sightings) << "the prober never reported";
    ASSERT_EQ(sightings->error, 0) << std::strerror(sightings->error);
    EXPECT_GT(sightings->seen, 0);
    EXPECT_EQ(sightings->opened, 0) << "of " << sightings->seen << " sightings";
    EXPECT_EQ(acl_of(target), before);
    const std::string noted = read_file(notes);
    for (const std::string& line : std::vector<std::string>{"no tmpfile", "slow fchmod", "slow " + c.acl_call}) {
      EXPECT_NE(noted.find(line + "\n"), std::string::npos) << noted;
    }
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"t.dclg"});
  }
}

}  // namespace
}  // namespace korvel
