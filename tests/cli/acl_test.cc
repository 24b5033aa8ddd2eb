// The permissions and access control lists of a saved file: a new file gets
// what a plain create in its folder would give it, a replaced file keeps
// exactly what it had, on the way through an anonymous file and on the way
// through a named temporary file alike. getfacl shows both, the mode and
// the ACL, together with the owner and the group.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// that user; the notes of the shim go to `notes`.
testing::RunResult save(const Way& way, const std::string& in, const std::string& target, const std::string& umask,
                        const std::string& notes, std::optional<uid_t> as = std::nullopt) {
  std::vector<std::string> argv = as ? testing::as_user(*as) : std::vector<std::string>{};
  argv.insert(argv.end(), {"/bin/sh", "-c", "umask " + umask + "; exec \"$@\"", "sh", KORVEL_BINARY, "edit", in,
                           "-e", edit, "-o", target});
  std::map<std::string, std::string> switches;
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

}  // namespace
}  // namespace korvel
