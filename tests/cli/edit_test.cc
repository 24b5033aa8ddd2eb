#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/edit.h"
#include "korvel/files/load.h"
#include "korvel/tree/paths.h"
#include "korvel/validate/validate.h"
#include "support/test_archive.h"
#include "run.h"
#include "scratch.h"

namespace korvel {
namespace {

using testing::fixture;
using testing::preloading;
using testing::read_file;
using testing::run_korvel;
using testing::sanitized;
using testing::start_korvel;
using testing::TempDir;
using testing::wait_for;
using testing::write_file;

const std::string opened = read_file(fixture("edit.dclg"));

TEST(SplitEditWords, QuotesGroupAndNeverSplit) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"ab\"c d\"e", {"abc de"}},
      {"\"\"", {""}},
      {"a  \t b", {"a", "b"}},
      {"\"a b", {"a b"}},
      {" a\u3000b\u00A0", {"a", "b"}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"\" \"\"", {"", ""}},
      {"   ", {}},
      {"text \"x\"\"y\"", {"text", "xy"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_edit_words(c.text), c.words) << c.text;
}

// The parsed edit in words, paths in place of NodeIds.
std::string describe(const Document& d, const EditOp& op) {
  PathWriter paths(d);
  auto p = [&](NodeId id) { return paths.path(d.element(id)); };
  auto opt = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("none"); };
  struct Describe {
    decltype(p)& path;
    decltype(opt)& o;
    std::string operator()(const EditOp::Text& e) { return "text " + path(e.node) + " '" + e.value + "'"; }
    std::string operator()(const EditOp::Attr& e) { return "attr " + path(e.node) + " " + e.name + " " + o(e.value); }
    std::string operator()(const EditOp::Label& e) { return "label " + path(e.node) + " " + o(e.value); }
    std::string operator()(const EditOp::Layer& e) { return "layer " + path(e.node) + " " + o(e.value); }
    std::string operator()(const EditOp::Bounds& e) {
      std::string s = "bounds " + path(e.node);
      if (!e.value) return s + " none";
      for (uint32_t v : *e.value) s += " " + std::to_string(v);
      return s;
    }
    std::string operator()(const EditOp::Rename& e) { return "rename " + path(e.node) + " " + std::string(e.kind.name()); }
    std::string operator()(const EditOp::Move& e) {
      return "move " + path(e.node) + " " + path(e.parent) + " " + std::to_string(e.index);
    }
    std::string operator()(const EditOp::Insert& e) {
      return "insert " + path(e.parent) + " " + std::to_string(e.index) + " " + std::string(e.kind.name());
    }
    std::string operator()(const EditOp::Remove& e) { return "remove " + path(e.node); }
    std::string operator()(const EditOp::Cell& e) {
      return "cell " + path(e.node) + " " + std::to_string(e.row) + " " + std::to_string(e.col) + " '" + e.value + "'";
    }
    std::string operator()(const EditOp::Item& e) {
      return "item " + path(e.node) + " " + std::to_string(e.n) + " '" + e.value + "'";
    }
    std::string operator()(const EditOp::CellKind& e) {
      return "cellkind " + path(e.node) + " " + std::to_string(e.row) + " " + std::to_string(e.col) + " " +
             std::string(e.kind.name());
    }
  };
  return std::visit(Describe{p, opt}, op.value);
}

TEST(ParseEdit, Forms) {
  auto d = Document::parse(opened);
  ASSERT_TRUE(d);
  const std::string t = "/doclang/text[1]";
  struct Case {
    std::string text;
    std::string parsed;
  };
  const Case cases[] = {
      {"text " + t + " \"hello world\"", "text " + t + " 'hello world'"},
      {"text " + t + " hello world", "text " + t + " 'hello'"},
      {"attr " + t + " a<b -", "attr " + t + " a<b none"},
      {"attr " + t + " a \"x y\"", "attr " + t + " a 'x y'"},
      {"label " + t + " -", "label " + t + " none"},
      {"label " + t + " \"-\"", "label " + t + " none"},
      {"label " + t + " \"\"", "label " + t + " ''"},
      {"layer " + t + " furniture", "layer " + t + " 'furniture'"},
      {"bounds " + t + " - 1 x", "bounds " + t + " none"},
      {"bounds " + t + " +1 02 3 4294967295", "bounds " + t + " 1 2 3 4294967295"},
      {"rename " + t + " doclang", "rename " + t + " doclang"},
      {"move " + t + " /doclang +2", "move " + t + " /doclang 2"},
      {"insert /doclang 0 text", "insert /doclang 0 text"},
      {"remove /doclang/group[1]/text[1]", "remove /doclang/group[1]/text[1]"},
      {"cell /doclang/table[1] 0 1 \"\"", "cell /doclang/table[1] 0 1 ''"},
      {"item /doclang/list[1] 1 two", "item /doclang/list[1] 1 'two'"},
      {"cellkind /doclang/table[1] 0 1 srow", "cellkind /doclang/table[1] 0 1 SectionRow"},
  };
  for (const Case& c : cases) {
    auto op = parse_edit(*d, c.text);
    ASSERT_TRUE(op) << c.text << ": " << op.error();
    EXPECT_EQ(describe(*d, *op), c.parsed) << c.text;
  }
}

TEST(ParseEdit, Messages) {
  auto d = Document::parse(opened);
  ASSERT_TRUE(d);
  const std::string t = "/doclang/text[1]";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "edit \"\" is incomplete"},
      {"   ", "edit \"   \" is incomplete"},
      {"text\t", "edit \"text\\t\" is incomplete"},
      {"text " + t, "edit \"text /doclang/text[1]\" is incomplete"},
      {"Text " + t + " x", "Text is not an edit"},
      {"\"\" x", " is not an edit"},
      // Each word is read before the next is looked up.
      {"move /doclang/x", "no element at /doclang/x"},
      {"item /doclang/list[1] x", "x is not an index"},
      {"move " + t + " /doclang -1", "-1 is not an index"},
      {"move " + t + " /doclang \"\"", " is not an index"},
      {"move " + t + " /doclang 1.5", "1.5 is not an index"},
      {"move " + t + " /doclang 18446744073709551616", "18446744073709551616 is not an index"},
      {"bounds " + t + " 1 2 3", "edit \"bounds /doclang/text[1] 1 2 3\" is incomplete"},
      {"bounds " + t + " 1 x 3 4", "x is not a grid value"},
      {"bounds " + t + " 4294967296 0 0 0", "4294967296 is not a grid value"},
      {"bounds " + t + " 1 - 3 4", "- is not a grid value"},
      {"cellkind /doclang/table[1] 0 0 Full", "Full is not a cell token"},
      {"cellkind /doclang/table[1] 0 0 lcel", "lcel is not a cell token"},
      {"cellkind /doclang/table[1] 0 0", "edit \"cellkind /doclang/table[1] 0 0\" is incomplete"},
      {"rename " + t + " doc", "doc is not a DocLang element"},
      {"insert /doclang 0 Text", "Text is not a DocLang element"},
  };
  for (const Case& c : cases) {
    auto op = parse_edit(*d, c.text);
    ASSERT_FALSE(op) << c.text;
    EXPECT_EQ(op.error(), c.message) << c.text;
  }
}

size_t findings_of(const std::string& markup) {
  auto d = Document::parse(markup);
  return d ? validate_document(*d).size() : 0;
}

const std::string edited =
    "<doclang>\n  <text>Hi <italic>there</italic></text>\n  <list><ldiv/>one<ldiv/>two</list>\n"
    "  <table><fcel/>a<fcel/>b<nl/></table>\n  <group  kind=\"x\"><text>g</text></group>\n</doclang>";
const std::vector<std::string> edit_args = {"edit", "-e", "text /doclang/text[1] \"Hi <italic>there</italic>\""};

TEST(EditCommand, PrintsTheMarkupAsItIs) {
  auto args = edit_args;
  args.insert(args.begin() + 1, fixture("edit.dclg"));
  auto r = run_korvel(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, edited);
  EXPECT_EQ(r.err, "");
}

TEST(EditCommand, LaterEditsSeeEarlierOnes) {
  auto r = run_korvel({"edit", fixture("edit.dclg"), "-e", "insert /doclang 0 text", "-e", "text /doclang/text[1] new"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<doclang><text>new</text>" + opened.substr(9));
}

TEST(EditCommand, SavesMarkup) {
  TempDir dir;
  const std::string out = dir / "out.dclg";
  auto args = edit_args;
  args.insert(args.begin() + 1, fixture("edit.dclg"));
  args.insert(args.end(), {"-o", out});
  auto r = run_korvel(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1 edits applied, " + std::to_string(findings_of(edited)) + " findings, written to " + out + "\n");
  EXPECT_EQ(read_file(out), edited);
}

TEST(EditCommand, RebuildsAnArchive) {
  TempDir dir;
  const std::string in = dir / "in.dclx";
  write_file(in, ziptest::build_archive({
                     {"pages/1.png", "png", false},
                     {"document.xml", opened, true},
                     {"assets/a.svg", "<svg/>", false},
                 }));
  const std::string out = dir / "out.dclx";
  auto r = run_korvel({"edit", in, "-e", "label /doclang/text[1] L", "--out", out});
  EXPECT_EQ(r.status, 0) << r.err;
  auto loaded = LoadedDocument::load(out);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->is_archive);
  EXPECT_EQ(loaded->markup, "<doclang>\n  <text><label value=\"L\"/>Hello <bold>world</bold></text>" +
                                 opened.substr(opened.find("</text>") + 7));
  ASSERT_EQ(loaded->page_images.size(), 1u);
  EXPECT_EQ(loaded->page_images[0].name, "pages/1.png");

  // Without --out an archive prints its markup.
  auto printed = run_korvel({"edit", in, "-e", "remove /doclang/group[1]"});
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.out.find("group"), std::string::npos);
  EXPECT_EQ(printed.out.substr(0, 9), "<doclang>");
}

TEST(EditCommand, UndoComparesWithTheOpenedDocument) {
  TempDir dir;
  const std::string out = dir / "never.dclg";
  auto same = run_korvel({"edit", fixture("edit.dclg"), "-e", "remove /doclang/list[1]", "-e",
                          "move /doclang/text[1] /doclang/group[1] 1", "--undo", "--out", out});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "2 edits applied and undone; document matches the original\n");
  EXPECT_FALSE(std::filesystem::exists(out));

  // The group's start tag is written canonically after an attribute edit.
  auto differs = run_korvel({"edit", fixture("edit.dclg"), "-e", "attr /doclang/group[1] kind y", "--undo"});
  EXPECT_EQ(differs.status, 1);
  EXPECT_EQ(differs.out, "1 edits applied and undone; document DIFFERS FROM the original\n");
}

TEST(EditCommand, ARefusedEditWritesNothing) {
  TempDir dir;
  const std::string out = dir / "out.dclg";
  auto r = run_korvel({"edit", fixture("edit.dclg"), "-e", "text /doclang/text[1] a", "-e",
                       "label /doclang/text[1] b", "-e", "remove /doclang", "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "korvel: edit \"remove /doclang\": the root element cannot be moved or removed\n");
  EXPECT_FALSE(std::filesystem::exists(out));

  auto unparsed = run_korvel({"edit", fixture("edit.dclg"), "-e", "text /doclang/text[1] a", "-e", "shout"});
  EXPECT_EQ(unparsed.status, 1);
  EXPECT_EQ(unparsed.out, "");
  EXPECT_EQ(unparsed.err, "korvel: shout is not an edit\n");

  auto bad_name = run_korvel({"edit", fixture("edit.dclg"), "-e", "attr /doclang/text[1] a<b x"});
  EXPECT_EQ(bad_name.status, 1);
  EXPECT_EQ(bad_name.err, "korvel: edit \"attr /doclang/text[1] a<b x\": a<b is not an XML name\n");
}

// What an edit writes opens again as the same document.
TEST(EditCommand, AttributeLineEndsSurviveAnEditBesideThem) {
  TempDir dir;
  const std::string in = dir / "in.dclg";
  write_file(in, "<doclang><custom key=\"a\" value=\"line1&#10;line2&#9;x\"/></doclang>");
  const std::string once = dir / "once.dclg";
  const std::string twice = dir / "twice.dclg";
  auto first = run_korvel({"edit", in, "-e", "attr /doclang/custom[1] key b", "-o", once});
  ASSERT_EQ(first.status, 0) << first.err;
  auto second = run_korvel({"edit", once, "-e", "attr /doclang/custom[1] key c", "-o", twice});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(read_file(twice), "<doclang><custom key=\"c\" value=\"line1&#10;line2&#9;x\"/></doclang>");
  auto doc = Document::parse(read_file(twice));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->root().child(0).element().attribute("value"), "line1\nline2\tx");
}

// The target xml inside the root would be written back as a misplaced XML
// declaration, so it is refused when read.
TEST(EditCommand, XmlProcessingInstructionInsideTheRootIsRefused) {
  TempDir dir;
  const std::string in = dir / "pi.dclg";
  write_file(in, "<doclang><?xml>x?></doclang>");
  auto r = run_korvel({"validate", in});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "korvel: " + in + ": not well-formed XML: unknown token at 1:10\n");
}

TEST(EditCommand, FileThatDoesNotOpen) {
  auto r = run_korvel({"edit", fixture("html.xml"), "-e", "remove /html"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvel: " + fixture("html.xml") + ": root element is <html>, not <doclang>\n");
}

// A save that fails names the path and the system error, keeps an existing
// target as it was and leaves no temporary file behind.
void expect_save_refused(const std::string& out, const std::string& shown_dir, const TempDir* dir) {
  std::vector<std::string> before = dir ? dir->names() : std::vector<std::string>{};
  auto r = run_korvel({"edit", fixture("edit.dclg"), "-e", "remove /doclang/list[1]", "-o", out});
  EXPECT_EQ(r.status, 1) << out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("korvel: " + out + ": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("(os error "), std::string::npos) << r.err;
  if (dir) {
    EXPECT_EQ(dir->names(), before) << shown_dir;
  }
}

TEST(EditCommand, OutThatCannotBeWritten) {
  expect_save_refused("/dev/full", "/dev", nullptr);

  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  expect_save_refused(dir / "sub", dir.path(), &dir);

  if (::geteuid() != 0) {
    // Permissions do not hold back the superuser.
    const std::string target = dir / "ro" + "/kept.dclg";
    std::filesystem::create_directory(dir / "ro");
    write_file(target, "old bytes");
    ::chmod((dir / "ro").c_str(), 0555);
    expect_save_refused(target, dir / "ro", nullptr);
    EXPECT_EQ(read_file(target), "old bytes");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir / "ro")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"kept.dclg"});
  }
}

// The links of /dev to the standard streams, which a save must never
// replace.
const std::pair<const char*, const char*> stream_links[] = {{"/dev/stdout", "/proc/self/fd/1"},
                                                            {"/dev/stderr", "/proc/self/fd/2"}};

// What a save could have left or replaced in /dev: temporary files, and
// the links above turned into something else.
std::vector<std::string> dev_entries_at_risk() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/dev")) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".tmp", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  for (const auto& [link, to] : stream_links) {
    if (!std::filesystem::is_symlink(link)) out.push_back(std::string(link) + " is not a link");
  }
  return out;
}

// A save whose target is korvel's own standard output or error goes
// through that stream and replaces nothing; the report line goes to the
// other stream, so the file the markup lands in holds the document alone
// and reads as one.
TEST(EditCommand, OutThatIsItsOwnOutputIsWrittenThroughIt) {
  const std::vector<std::string> dev_before = dev_entries_at_risk();
  if (!dev_before.empty()) GTEST_SKIP() << "/dev is not as expected: " << dev_before.front();
  struct Case {
    std::string target;  // "captured" stands for the file output goes to, "link" for a link to /dev/stdout
    std::string redirect;  // "out" or "err" to a file, "" for pipes
  };
  const Case cases[] = {
      {"/dev/stdout", "out"}, {"/dev/fd/1", "out"}, {"/proc/self/fd/1", "out"}, {"captured", "out"},
      {"link", "out"},        {"/dev/stdout", ""},  {"/dev/stderr", "err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.redirect);
    TempDir dir;
    const std::string captured = dir / "captured";
    std::string target = c.target;
    if (c.target == "captured") target = captured;
    if (c.target == "link") {
      target = dir / "link";
      std::filesystem::create_symlink("/dev/stdout", target);
    }
    testing::RunOptions options;
    options.cwd = dir.path();
    if (c.redirect == "out") options.stdout_path = captured;
    if (c.redirect == "err") options.stderr_path = captured;
    auto args = edit_args;
    args.insert(args.begin() + 1, fixture("edit.dclg"));
    args.insert(args.end(), {"-o", target});
    auto r = run_korvel(args, options);
    // A build that replaced a link puts it back before anything else.
    for (const auto& [link, to] : stream_links) {
      if (std::filesystem::is_symlink(link)) continue;
      std::filesystem::remove(link);
      std::filesystem::create_symlink(to, link);
      ADD_FAILURE() << link << " was replaced";
    }
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string report =
        "1 edits applied, " + std::to_string(findings_of(edited)) + " findings, written to " + target + "\n";
    if (c.redirect == "out") {
      EXPECT_EQ(read_file(captured), edited);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, report);
      auto validated = run_korvel({"validate", captured});
      EXPECT_EQ(validated.err, "");
      EXPECT_TRUE(validated.out.ends_with(captured + ": " + std::to_string(findings_of(edited)) + " findings\n"))
          << validated.out;
    } else if (c.redirect == "err") {
      EXPECT_EQ(read_file(captured), edited);
      EXPECT_EQ(r.out, report);
    } else {
      EXPECT_EQ(r.out, edited);
      EXPECT_EQ(r.err, report);
    }
    std::vector<std::string> left = {"captured"};
    if (c.redirect.empty()) left = {};
    if (c.target == "link") left.push_back("link");
    EXPECT_EQ(dir.names(), left);
  }
  EXPECT_EQ(dev_entries_at_risk(), dev_before);
}

// A target that is korvel's standard input is refused before anything is
// written, in whatever form it is named. /dev/stdin itself would be
// replaced, so the names under /dev are tried in a mount namespace with a
// /dev of its own.
TEST(EditCommand, OutThatIsItsOwnInputIsRefused) {
  TempDir dir;
  const std::string in = dir / "in.dclg";
  write_file(in, opened);
  // Written where /dev is still the system's: /dev/null, a character
  // device, is written as it is and replaces nothing.
  const std::string script =
      "korvel=\"$1\"; cd \"$2\"\n"
      "\"$korvel\" edit in.dclg -e 'remove /doclang/list[1]' -o /dev/null </dev/null >/dev/null 2>&1 || exit 10\n"
      "mount -t tmpfs none /dev || exit 77\n"
      "ln -s /proc/self/fd /dev/fd && ln -s /proc/self/fd/0 /dev/stdin && ln -s /proc/self/fd/0 link || exit 11\n"
      "for target in /dev/stdin /dev/fd/0 /proc/self/fd/0 link in.dclg; do\n"
      "  \"$korvel\" edit in.dclg -e 'remove /doclang/list[1]' -o $target <in.dclg; echo \"$target $?\"\n"
      "done\n"
      "echo | \"$korvel\" edit in.dclg -e 'remove /doclang/list[1]' -o /dev/stdin; echo \"pipe $?\"\n"
      "ls -A /dev; readlink /dev/stdin link\n";
  auto r = testing::run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", KORVEL_BINARY, dir.path()});
  if (r.status == 77 || r.err.starts_with("unshare:")) GTEST_SKIP() << "no mount namespace here: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  const char* refused = ": the target is korvel's standard input\n";
  EXPECT_EQ(r.err, "korvel: /dev/stdin" + std::string(refused) + "korvel: /dev/fd/0" + refused +
                       "korvel: /proc/self/fd/0" + refused + "korvel: link" + refused + "korvel: in.dclg" +
                       refused + "korvel: /dev/stdin" + refused);
  EXPECT_EQ(r.out,
            "/dev/stdin 1\n/dev/fd/0 1\n/proc/self/fd/0 1\nlink 1\nin.dclg 1\npipe 1\n"
            "fd\nstdin\n/proc/self/fd/0\n/proc/self/fd/0\n");
  EXPECT_EQ(read_file(in), opened);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.dclg", "link"}));
}

// Once the new file is in place the save has happened: a folder that
// cannot be flushed after the rename, or after a new file is made, does
// not turn it into a failure.
TEST(EditCommand, AFolderThatCannotBeFlushedAfterwardsStillSaves) {
  TempDir dir;
  write_file(dir / "old.dclg", "old bytes");
  const std::string notes = dir / "notes";
  for (const char* name : {"old.dclg", "new.dclg"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(notes);
    const std::string target = dir / name;
    auto args = edit_args;
    args.insert(args.begin() + 1, fixture("edit.dclg"));
    args.insert(args.end(), {"-o", target});
    auto r = run_korvel(args, {.env = preloading(KORVEL_FAIL_FOLDER_FSYNC, notes)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "1 edits applied, " + std::to_string(findings_of(edited)) + " findings, written to " + target +
                         "\n");
    EXPECT_EQ(read_file(target), edited);
    EXPECT_EQ(read_file(notes), "folder fsync failed\n");
  }
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"new.dclg", "notes", "old.dclg"}));
}

// Under a file-size limit the write fails like any other: the save names
// the error and leaves an existing target as it was, a new one not at all,
// and no temporary file; standard output past the limit is a failed print.
TEST(EditCommand, FileSizeLimitFailsTheWrite) {
  TempDir dir;
  const std::string in = dir / "in.dclg";
  std::string big = "<doclang>";
  while (big.size() < 150000) big += "<text>a line of text to make the document large</text>\n";
  big += "</doclang>";
  write_file(in, big);
  write_file(dir / "old.dclg", "old bytes");
  for (const std::string name : {"old.dclg", "new.dclg", ""}) {  // none: the markup goes to standard output
    SCOPED_TRACE(name);
    std::vector<std::string> argv = {"/usr/bin/prlimit", "--fsize=100000", "--", KORVEL_BINARY, "edit", in,
                                     "-e",               "attr /doclang/text[1] class x"};
    testing::RunOptions options;
    const std::string target = dir / name;
    if (name.empty()) {
      options.stdout_path = dir / "printed";
    } else {
      argv.insert(argv.end(), {"-o", target});
    }
    auto r = testing::run_program(argv, options);
    if (name.empty()) {
      EXPECT_EQ(r.status, 101);
      EXPECT_EQ(r.err, "korvel: failed printing to stdout: File too large (os error 27)\n");
      std::filesystem::remove(dir / "printed");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "korvel: " + target + ": File too large (os error 27)\n");
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.dclg", "old.dclg"}));
  }
  EXPECT_EQ(read_file(dir / "old.dclg"), "old bytes");
}

// ---- Memory that runs out around the save ----------------------------------

constexpr uint64_t mb = 1000 * 1000;

// A million findings, one for each <x/>: they take far more memory than
// the tree they are found in, so memory runs out in validation over a wide
// range of limits.
std::string wide_document() {
  std::string markup = "<doclang>";
  markup.reserve(4000020);
  for (size_t i = 0; i < 1000000; ++i) markup += "<x/>";
  return markup + "</doclang>";
}

const std::string wide_edit = "attr /doclang class x";

// Wherever memory runs out, a caller that restores or retries on a failure
// must be able to trust it: status 1 leaves no target and no temporary
// file, status 0 the whole document. The limits run from where the tree is
// refused before the parse, through where the findings cannot fit, to
// where the save succeeds.
TEST(EditUnderMemoryLimits, FailsWritingNothingOrSavesTheWholeDocument) {
  if (sanitized) GTEST_SKIP() << "needs an address-space limit";
  TempDir dir;
  const std::string in = dir / "wide.dclg";
  write_file(in, wide_document());
  const std::string target = dir / "o.dclg";
  const std::vector<std::string> args = {"edit", in, "-e", wide_edit, "-o", target};
  auto unlimited = run_korvel(args);
  ASSERT_EQ(unlimited.status, 0) << unlimited.err;
  const std::string whole = read_file(target);
  std::filesystem::remove(target);

  bool ran_out = false;
  bool saved = false;
  for (uint64_t limit = 100 * mb; limit <= 320 * mb; limit += 20 * mb) {
    SCOPED_TRACE(std::to_string(limit / mb) + " MB");
    auto r = run_korvel(args, {.address_space = limit});
    if (r.status == 0) {
      saved = true;
      EXPECT_EQ(r.out, unlimited.out);
      EXPECT_TRUE(read_file(target) == whole);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      const std::string file = "korvel: " + in + ": ";
      ran_out = ran_out || r.err == file + "out of memory\n";
      EXPECT_TRUE(r.err == file + "out of memory\n" ||
                  r.err.starts_with(file + "not enough memory for this document"))
          << r.err;
      EXPECT_EQ(dir.names(), std::vector<std::string>{"wide.dclg"});
    }
    std::filesystem::remove(target);
  }
  EXPECT_TRUE(ran_out);
  EXPECT_TRUE(saved);
}

// A guard on the save's peak memory; it passed as well when the findings
// were counted after the save. Counted ahead of it, they must be freed
// before the markup and the rebuilt archive are made: this archive saves
// from about 400 MB, and with the findings held through the save it would
// need about 570 MB.
TEST(EditUnderMemoryLimits, AnArchiveWithALargeAssetSavesWithinItsMemory) {
  if (sanitized) GTEST_SKIP() << "needs an address-space limit";
  TempDir dir;
  const std::string in = dir / "wide.dclx";
  // Stored, so that the archive and its rebuilt copy each hold the 80 MB:
  // deflated, these bytes would take next to nothing.
  write_file(in, ziptest::build_archive(
                     {{"document.xml", wide_document()}, {"assets/scan.bin", std::string(80 * mb, 's'), false}}));
  const std::string target = dir / "o.dclx";
  const std::vector<std::string> args = {"edit", in, "-e", wide_edit, "-o", target};
  auto unlimited = run_korvel(args);
  ASSERT_EQ(unlimited.status, 0) << unlimited.err;
  const std::string whole = read_file(target);
  std::filesystem::remove(target);

  auto r = run_korvel(args, {.address_space = 450 * mb});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, unlimited.out);
  EXPECT_TRUE(read_file(target) == whole);
}

// Once the document has its name the save has happened: memory that runs
// out from then on, as the shim has it, neither fails the run nor keeps the
// report line back, which is ready before the save and printed from a
// fixed buffer.
TEST(EditUnderMemoryLimits, MemoryRunningOutOnceTheDocumentIsInPlaceStillSaves) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's allocator is not reached through malloc, which the shim fails";
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "a replaced target" : "a new target");
    TempDir dir;
    const std::string target = dir / "t.dclg";
    if (replaced) write_file(target, "old bytes");
    const std::string notes = dir / "notes";
    auto args = edit_args;
    args.insert(args.begin() + 1, fixture("edit.dclg"));
    args.insert(args.end(), {"-o", target});
    auto r =
        run_korvel(args, {.env = preloading(KORVEL_SAVE_SHIM, notes, {{"KORVEL_SHIM_NO_MEMORY_ONCE_PLACED", "1"}})});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 edits applied, " + std::to_string(findings_of(edited)) + " findings, written to " + target +
                         "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(target), edited);
    EXPECT_EQ(read_file(notes), "placed\n");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"notes", "t.dclg"}));
  }
}

// ---- Saves that others race, interrupt or mislead --------------------------

std::vector<std::string> args_saving(const std::string& edit, const std::string& in, const std::string& target) {
  return {"edit", in, "-e", edit, "-o", target};
}

const std::string our_edit = edit_args[2];
const std::string their_edit = "remove /doclang/list[1]";

// Save A of a new path stops at its first write; save B of the same path
// runs to its end; then A fails, or is ended by a signal. B's document
// stays, whole: A never made anything under the name that it could take
// back.
TEST(SaveRaces, ASaveThatFailsLeavesAnotherSaveOfTheSamePath) {
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "A fails" : "A is terminated");
    TempDir dir;
    const std::string target = dir / "t.dclg";
    std::map<std::string, std::string> more = {{"KORVEL_SHIM_STOP_AT_WRITE", "1"}};
    if (fails) more["KORVEL_SHIM_FAIL_FSYNC"] = "1";
    testing::RunOptions options{.env = preloading(KORVEL_SAVE_SHIM, dir / "notes", more),
                                .stdout_path = dir / "a.out",
                                .stderr_path = dir / "a.err"};
    const pid_t a = start_korvel(args_saving(their_edit, fixture("edit.dclg"), target), options);
    ASSERT_GT(a, 0);
    const int stopped = wait_for(a, true);
    ASSERT_TRUE(WIFSTOPPED(stopped)) << stopped;

    auto b = run_korvel(args_saving(our_edit, fixture("edit.dclg"), target));
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "1 edits applied, " + std::to_string(findings_of(edited)) + " findings, written to " + target +
                         "\n");

    if (!fails) ::kill(a, SIGTERM);
    ::kill(a, SIGCONT);
    const int ended = wait_for(a);
    if (fails) {
      ASSERT_TRUE(WIFEXITED(ended)) << ended;
      EXPECT_EQ(WEXITSTATUS(ended), 1);
      EXPECT_EQ(read_file(dir / "a.err"), "korvel: " + target + ": No space left on device (os error 28)\n");
      EXPECT_EQ(read_file(dir / "notes"), "stopped\nfsync failed\n");
    } else {
      ASSERT_TRUE(WIFSIGNALED(ended)) << ended;
      EXPECT_EQ(WTERMSIG(ended), SIGTERM);
      EXPECT_EQ(read_file(dir / "notes"), "stopped\n");
    }
    EXPECT_EQ(read_file(target), edited);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.err", "a.out", "notes", "t.dclg"}));
  }
}

// A save of a new path killed at any point leaves nothing there, or the
// whole document, never a part of it: first once it has begun writing,
// then after a few delays into the save of a large document.
TEST(SaveRaces, AKilledSaveLeavesNothingOrTheWhole) {
  TempDir dir;
  const std::string in = dir / "in.dclg";
  std::string big = "<doclang>";
  while (big.size() < (8 << 20)) big += "<text>a line of text to make the document large</text>\n";
  big += "</doclang>";
  write_file(in, big);
  const std::string edit = "attr /doclang/text[1] class x";
  const std::string whole = dir / "whole.dclg";
  ASSERT_EQ(run_korvel(args_saving(edit, in, whole)).status, 0);
  const std::string expected = read_file(whole);
  ASSERT_GT(expected.size(), big.size());
  const std::string target = dir / "t.dclg";

  // Without a file system that makes files without a name, a temporary
  // file may stay beside the target, as after any save killed this way.
  for (const bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "made without a name" : "through a temporary file");
    std::map<std::string, std::string> more = {{"KORVEL_SHIM_STOP_AT_WRITE", "1"}};
    if (!anonymous) more["KORVEL_SHIM_NO_TMPFILE"] = "1";
    const pid_t pid =
        start_korvel(args_saving(edit, in, target), {.env = preloading(KORVEL_SAVE_SHIM, dir / "notes", more)});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WIFSTOPPED(wait_for(pid, true)));
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(wait_for(pid)));
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  for (const int ms : {0, 2, 5, 10, 20, 40, 80, 160}) {
    SCOPED_TRACE(std::to_string(ms) + " ms");
    const pid_t pid = start_korvel(args_saving(edit, in, target), {});
    ASSERT_GT(pid, 0);
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    ::kill(pid, SIGKILL);
    wait_for(pid);
    if (std::filesystem::exists(target)) {
      EXPECT_EQ(read_file(target).size(), expected.size());
      EXPECT_TRUE(read_file(target) == expected);
      std::filesystem::remove(target);
    }
  }
}

// Another process makes something at the path of a new file just as the
// save looks at the entry there or puts its file there, or makes it and
// takes it away at once. The save ends with the whole document (through a
// link that turned up, to where that points) or, where it fails, leaves
// the other file as it was; it never fails on a name that nothing holds.
// The same through a temporary file, where the file system makes no files
// without a name, moved in by a rename that replaces nothing or, where
// that is refused too, by a link.
TEST(SaveRaces, SomethingTurningUpAtANewPathIsNeverWrittenIntoOrLost) {
  struct Case {
    std::string race;
    bool size_limit;  // the write fails
  };
  const Case cases[] = {{"look", false}, {"look", true}, {"file", false}, {"link", false}, {"flicker", false}};
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> ways = {
      {"without a name", {}},
      {"renamed", {{"KORVEL_SHIM_NO_TMPFILE", "1"}}},
      {"linked", {{"KORVEL_SHIM_NO_TMPFILE", "1"}, {"KORVEL_SHIM_NO_NOREPLACE", "1"}}},
  };
  std::string big = "<doclang>";
  while (big.size() < 20000) big += "<text>a line of text to make the document large</text>\n";
  big += "</doclang>";
  for (const auto& [way, switches] : ways) {
    for (const Case& c : cases) {
      SCOPED_TRACE(way + ", " + c.race + (c.size_limit ? " under a size limit" : ""));
      TempDir dir;
      const std::string in = dir / "in.dclg";
      write_file(in, c.size_limit ? big : opened);
      const std::string target = dir / "t.dclg";
      auto env = switches;
      env.insert({{"KORVEL_SHIM_RACE", c.race}, {"KORVEL_SHIM_RACE_PATH", target}});
      std::vector<std::string> argv = {KORVEL_BINARY};
      if (c.size_limit) argv = {"/usr/bin/prlimit", "--fsize=10000", "--", KORVEL_BINARY};
      for (const auto& a : args_saving(our_edit, in, target)) argv.push_back(a);
      auto r = testing::run_program(argv, {.env = preloading(KORVEL_SAVE_SHIM, dir / "notes", env)});

      std::vector<std::string> left = {"in.dclg", "notes", "t.dclg"};
      if (c.race == "link") left.insert(left.begin(), "elsewhere");
      EXPECT_EQ(dir.names(), left);
      const std::string notes = read_file(dir / "notes");
      EXPECT_NE(notes.find(c.race + "\n"), std::string::npos) << notes;
      if (c.size_limit) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "korvel: " + target + ": File too large (os error 27)\n");
        EXPECT_EQ(read_file(target), "theirs");
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(read_file(target), edited);
      if (c.race == "link") {
        EXPECT_TRUE(std::filesystem::is_symlink(target));
      }
      if (!switches.empty() && c.race != "look") {  // a file found at the look at the entry is replaced
        EXPECT_NE(notes.find("no tmpfile\n"), std::string::npos) << notes;
      }
    }
  }
}

// An existing file that becomes a link to a folder while the save writes
// its replacement is taken as what it now is: the link is not replaced by
// a file.
TEST(SaveRaces, ATargetThatBecomesAFolderLinkIsNotReplaced) {
  TempDir dir;
  const std::string target = dir / "t.dclg";
  write_file(target, "old bytes");
  auto r = run_korvel(args_saving(our_edit, fixture("edit.dclg"), target),
                      {.env = preloading(KORVEL_SAVE_SHIM, dir / "notes",
                                         {{"KORVEL_SHIM_RACE", "folder"}, {"KORVEL_SHIM_RACE_PATH", target}})});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvel: " + target + ": Is a directory (os error 21)\n");
  EXPECT_EQ(read_file(dir / "notes"), "folder\n");
  EXPECT_TRUE(std::filesystem::is_symlink(target));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"notes", "t.dclg"}));
}

// A link that points nowhere, in a folder with the sticky bit that
// everyone may write to, is followed only when the saver or the folder's
// owner owns it: anyone else could have planted it to have the saver make
// a file where they cannot.
TEST(SaveRaces, ALinkInASharedFolderIsFollowedOnlyAsTheKernelWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give files to another user";
  const uid_t other = 65534;
  struct Case {
    std::string name;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t link_owner;
    bool followed;
  };
  const Case cases[] = {
      {"another user's link", 01777, 0, other, false},
      {"the saver's link", 01777, 0, 0, true},
      {"the folder owner's link", 01777, other, other, true},
      {"not sticky", 0777, 0, other, true},
      {"not writable by everyone", 01775, 0, other, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string shared = dir / "shared";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, 0), 0);
    const std::string link = shared + "/report.dclg";
    const std::string destination = dir / "planted.dclg";
    std::filesystem::create_symlink(destination, link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, 0), 0);
    auto r = run_korvel(args_saving(our_edit, fixture("edit.dclg"), link));
    if (c.followed) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(destination), edited);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "korvel: " + link + ": Permission denied (os error 13)\n");
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(destination)));
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
}

// A device keeps nothing of what is written to it, so the report line
// stays on standard output even when that is the target: nothing to say
// on standard error, nothing to fail when it is closed.
TEST(EditCommand, ADeviceThatIsItsOwnOutputKeepsTheReportThere) {
  for (const char* redirect : {"", "2>&-"}) {
    SCOPED_TRACE(redirect);
    const std::string script = "\"$1\" edit \"$2\" -e 'remove /doclang/list[1]' -o /dev/null >/dev/null " +
                               std::string(redirect);
    auto r = testing::run_program({"/bin/sh", "-c", script, "sh", KORVEL_BINARY, fixture("edit.dclg")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace korvel
