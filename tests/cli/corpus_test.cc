// The corpus self-test: the walk and the order it checks files in, what a
// path announces, the protocol with the reference toolkit (played by small
// fake `doclang` scripts put first on PATH), and whole runs of the built
// program over small trees made for each test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/corpus.h"
#include "korvel/text/text.h"
#include "run.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, removed with everything in it at the end
// (links inside are removed, never followed).
class Scratch {
 public:
  Scratch() {
    std::string pattern = ::testing::TempDir() + "corpus_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

  void file(std::string_view relative, std::string_view content) const {
    std::string p = path(relative);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void dir(std::string_view relative) const { fs::create_directories(path(relative)); }
  void link(std::string_view relative, std::string_view target) const {
    fs::create_directories(fs::path(path(relative)).parent_path());
    fs::create_symlink(std::string(target), path(relative));
  }

  // Installs a fake `doclang` (a shell script body) and returns a PATH with
  // its directory first.
  std::string toolkit(std::string_view body) const {
    std::string script = path("bin/doclang");
    file("bin/doclang", "#!/bin/sh\n" + std::string(body));
    ::chmod(script.c_str(), 0755);
    const char* inherited = std::getenv("PATH");
    return path("bin") + ":" + (inherited ? inherited : "/usr/bin:/bin");
  }

 private:
  std::string root_;
};

// PATH for this process, for calling run_toolkit directly.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    if (const char* p = std::getenv("PATH")) saved_ = p;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// ---- The walk and the order.

std::vector<std::string> walked(const Scratch& s, std::string_view dir = "") {
  std::vector<std::string> files;
  auto result = collect_corpus_files(dir.empty() ? s.root() : s.path(dir), files);
  EXPECT_TRUE(result.has_value()) << os_error_text(result.error());
  for (std::string& f : files) f = f.substr(s.root().size() + 1);
  sort_corpus_paths(files);
  return files;
}

TEST(CorpusWalk, TakesThreeExtensionsExactly) {
  Scratch s;
  for (const char* name : {"a.xml", "b.dclg", "c.dclx", "..xml", "a.XML", "b.dclg.bak", ".xml", "c", "d.", "sub/e.xml"}) {
    s.file(name, "");
  }
  s.link("linked.dclg", "a.xml");
  s.link("gone.xml", "missing-target");  // found; reading it fails later
  s.link("gone", "missing-target");
  EXPECT_EQ(walked(s), (std::vector<std::string>{"..xml", "a.xml", "b.dclg", "c.dclx", "gone.xml", "linked.dclg",
                                                 "sub/e.xml"}));
}

TEST(CorpusWalk, LinksBackToAnAncestorAreNotEnteredAgain) {
  Scratch s;
  s.file("d/f.xml", "");
  s.file("d/shared/g.xml", "");
  s.link("d/loop", ".");
  s.link("d/shared/up", "..");
  s.link("d/shared/top", "../..");  // a cycle through a directory outside the walk
  // Two links to one directory that form no cycle are both walked.
  s.link("d/one", "shared");
  s.link("d/two", "shared");
  EXPECT_EQ(walked(s, "d"), (std::vector<std::string>{"d/f.xml", "d/one/g.xml", "d/shared/g.xml", "d/two/g.xml"}));
}

TEST(CorpusWalk, TheFirstErrorEndsTheWalk) {
  Scratch s;
  s.file("plain.xml", "");
  std::vector<std::string> files;
  EXPECT_EQ(collect_corpus_files(s.path("missing"), files).error(), ENOENT);
  EXPECT_EQ(collect_corpus_files(s.path("plain.xml"), files).error(), ENOTDIR);
  EXPECT_TRUE(files.empty());
}

TEST(CorpusWalk, AClosedSubdirectoryEndsTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "a closed directory does not stop root";
  Scratch s;
  std::vector<std::string> files;
  s.file("tree/a.xml", "");
  s.dir("tree/closed");
  ::chmod(s.path("tree/closed").c_str(), 0);
  EXPECT_EQ(collect_corpus_files(s.path("tree"), files).error(), EACCES);
  ::chmod(s.path("tree/closed").c_str(), 0755);
}

TEST(CorpusOrder, ComparesComponentByComponent) {
  // Bytewise, "dir/a.xml" < "dir/a/b.xml" since "." < "/"; by components
  // the directory a comes first, being a prefix of a.xml.
  std::vector<std::string> paths = {"dir/a.xml", "dir/b", "dir/a/b.xml", "dir/a-b.xml", "dir/a/a.xml",
                                    "dir//b",    "dir/./b"};
  sort_corpus_paths(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"dir/a/a.xml", "dir/a/b.xml", "dir/a-b.xml", "dir/a.xml", "dir/b",
                                             "dir//b", "dir/./b"}));
}

TEST(CorpusOrder, PathExpectation) {
  struct Case {
    std::string_view path;
    Expectation expected;
  };
  const Case cases[] = {
      {"corpus/a.dclg", Expectation::None},
      {"corpus/valid/a.dclg", Expectation::Valid},
      {"corpus/invalid/a.dclg", Expectation::Invalid},
      {"corpus/valid/x/invalid/f.dclg", Expectation::Invalid},
      {"corpus/invalid/x/valid/f.dclg", Expectation::Valid},
      {"corpus/Valid/f.dclg", Expectation::None},
      {"corpus/valid.d/invalid.dclg", Expectation::None},
      {"valid/corpus/f.dclg", Expectation::Valid},  // the directory argument counts too
      {"/valid//f.dclg", Expectation::Valid},
      {"corpus/invalid/\xff/f.dclg", Expectation::Invalid},
      {"corpus/invalid", Expectation::Invalid},  // the file name counts too
  };
  for (const Case& c : cases) EXPECT_EQ(path_expectation(c.path), c.expected) << c.path;
}

// ---- The toolkit's report.

TEST(Toolkit, ReadsTheTwoBooleans) {
  struct Case {
    bool success;
    std::string_view output;
    ToolkitVerdict expected;
  };
  const Case cases[] = {
      {true, "", {true, true}},
      {true, " \n\t", {true, true}},
      {true, "OK: no problems\n", {true, true}},
      {true, "\xc2\xa0 fine", {true, true}},
      {false, R"({"xsd":{"valid":false},"schematron":{"valid":true}})", {false, true}},
      {true, " \n{\"schematron\": {\"valid\": false, \"errors\": [1]}, \"xsd\": {\"valid\": true}}\n ", {true, false}},
      {false, "{\"xsd\":{\"valid\":true},\"schematron\":{\"valid\":true},\"note\":\"\xff\"}", {true, true}},
  };
  for (const Case& c : cases) {
    auto verdict = read_toolkit_report(c.success, c.output);
    ASSERT_TRUE(verdict.has_value()) << c.output << ": " << verdict.error();
    EXPECT_EQ(*verdict, c.expected) << c.output;
  }
}

TEST(Toolkit, RefusesWhatItCannotRead) {
  struct Case {
    bool success;
    std::string_view output;
    std::string_view message;
  };
  const Case cases[] = {
      {false, "", "toolkit output is not JSON: "},
      {false, "Traceback (most recent call last)", "toolkit output is not JSON: "},
      {true, "{\"xsd\":{\"valid\":true}} trailing", "toolkit output is not JSON: "},
      {true, "\xc2\xa0{\"xsd\":{\"valid\":true},\"schematron\":{\"valid\":true}}", "toolkit output is not JSON: "},
      {true, R"({"xsd":{"valid":"true"},"schematron":{"valid":true}})", "toolkit output has no xsd.valid"},
      {false, R"({"xsd":{"valid":1},"schematron":{"valid":true}})", "toolkit output has no xsd.valid"},
      {false, R"({"xsd":true,"schematron":{"valid":true}})", "toolkit output has no xsd.valid"},
      {false, R"({"schematron":{"valid":"x"}})", "toolkit output has no xsd.valid"},
      {false, R"([{"xsd":{"valid":true}}])", "toolkit output has no xsd.valid"},
      {true, R"({"xsd":{"valid":true},"schematron":{}})", "toolkit output has no schematron.valid"},
      {true, R"({"xsd":{"valid":true},"schematron":{"valid":null}})", "toolkit output has no schematron.valid"},
  };
  for (const Case& c : cases) {
    auto verdict = read_toolkit_report(c.success, c.output);
    ASSERT_FALSE(verdict.has_value()) << c.output;
    EXPECT_TRUE(verdict.error().starts_with(c.message)) << verdict.error();
    if (c.message.ends_with(": ")) EXPECT_GT(verdict.error().size(), c.message.size()) << "the parser's reason";
    else EXPECT_EQ(verdict.error(), c.message);
  }
}

// ---- The toolkit's process, through fake programs.

constexpr std::string_view agrees = "echo '{\"xsd\": {\"valid\": true}, \"schematron\": {\"valid\": true}}'\n";
constexpr std::string_view disagrees = "echo '{\"xsd\": {\"valid\": false}, \"schematron\": {\"valid\": true}}'\nexit 1\n";
constexpr std::string_view not_json = "echo 'doclang: something broke'\nexit 2\n";
constexpr std::string_view fails_silently = "exit 1\n";
// Fails loudly unless called as korvel promises; first fills its standard
// error well past a pipe's buffer, so a reader that waits on standard
// output alone would never see it end.
constexpr std::string_view checks_itself =
    "head -c 1000000 /dev/zero >&2\n"
    "[ $# -eq 5 ] && [ \"$1\" = validate ] && [ \"$2\" = --format ] && [ \"$3\" = json ] && [ \"$4\" = -n ] "
    "|| { echo \"arguments: $*\"; exit 3; }\n"
    "[ -f \"$5\" ] || { echo \"no file at $5\"; exit 4; }\n"
    "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] || { echo 'stdin is not /dev/null'; exit 5; }\n"
    "echo '{\"xsd\": {\"valid\": true}, \"schematron\": {\"valid\": false}}'\n";

TEST(Toolkit, RunsTheProgramFoundOnPath) {
  Scratch s;
  // A path that is not UTF-8 reaches the toolkit as the same bytes.
  s.file("t\xff.dclg", "<doclang/>");
  const std::string document = s.path("t\xff.dclg");
  struct Case {
    std::string_view name, body;
    std::expected<ToolkitVerdict, std::string> expected;
  };
  const Case cases[] = {
      {"agrees", agrees, ToolkitVerdict{true, true}},
      {"disagrees", disagrees, ToolkitVerdict{false, true}},
      {"checks itself", checks_itself, ToolkitVerdict{true, false}},
      {"not JSON", not_json, std::unexpected("toolkit output is not JSON: ")},
      {"fails silently", fails_silently, std::unexpected("toolkit output is not JSON: ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedPath path(s.toolkit(c.body));
    auto verdict = run_toolkit(document);
    if (c.expected) {
      ASSERT_TRUE(verdict.has_value()) << verdict.error();
      EXPECT_EQ(*verdict, *c.expected);
    } else {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_TRUE(verdict.error().starts_with(c.expected.error())) << verdict.error();
    }
  }
}

TEST(Toolkit, MissingProgram) {
  Scratch s;
  s.dir("empty");
  ScopedPath path(s.path("empty"));
  auto verdict = run_toolkit(s.path("x.dclg"));
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error(), "cannot run doclang: No such file or directory (os error 2)");
}

// ---- Whole runs of the program.

constexpr std::string_view clean_doc = "<doclang version=\"0.7\"><text>Hello</text></doclang>\n";
// One schema finding and no rules finding.
constexpr std::string_view schema_finding_doc =
    "<doclang version=\"0.7\"><text>Hi</text><x:note xmlns:x=\"urn:x\"/></doclang>\n";
constexpr std::string_view schema_finding_line = "              schema xsd /doclang: <x:note> is not a DocLang element\n";

const std::string empty_summary =
    "0 files: 0 identical after round trip; 0 valid, 0 invalid, 0 not DocLang; every DocLang file edited and "
    "undone to identity";

// korvel corpus run in the scratch directory, so paths in the report read
// as typed: DIR, then the names below it.
RunResult corpus(const Scratch& s, const std::vector<std::string>& args, RunOptions options = {}) {
  options.cwd = s.root();
  std::vector<std::string> all = {"corpus"};
  all.insert(all.end(), args.begin(), args.end());
  return run_korvel(all, options);
}

TEST(CorpusRun, EveryProblemLabelOnce) {
  Scratch s;
  s.link("c/a/gone.xml", "nowhere");
  s.file("c/b/open.dclg", "<doclang><text>open</doclang>\n");
  s.file("c/c/pi.dclg", "<doclang version=\"0.7\"><?pi  x?><text>Hi</text></doclang>\n");
  s.file("c/d/html.xml", "<html><body/></html>\n");
  // The attr edit drops the root's tags; undo gives the attribute back but
  // not the second space.
  s.file("c/e/spaced.dclg", "<doclang  version=\"0.7\"><text>Hi</text></doclang>\n");
  s.file("c/f/nojson.dclg", clean_doc);
  s.file("c/invalid/clean.dclg", clean_doc);
  s.file("c/valid/one.dclg", schema_finding_doc);
  const std::string lines =
      "unreadable  c/a/gone.xml: No such file or directory (os error 2)\n"
      "unparseable c/b/open.dclg: not well-formed XML: <doclang> is never closed\n"
      "mismatch    c/c/pi.dclg (first difference at byte 28)\n"
      "undo        c/e/spaced.dclg: after 11 edits and undos, first difference at byte 9\n"
      "missed      c/invalid/clean.dclg should have findings and has none\n"
      "unexpected  c/valid/one.dclg has 1 findings:\n" +
      std::string(schema_finding_line);
  const std::string counts = "8 files: 5 identical after round trip; 4 valid, 1 invalid, 1 not DocLang; every "
                             "DocLang file edited and undone to identity";

  RunResult plain = corpus(s, {"c"});
  EXPECT_EQ(plain.out, lines + counts + "\n");
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.status, 1);

  // The toolkit runs once per DocLang file, in report order; it calls
  // every file valid, and cannot be read on one.
  std::string path = s.toolkit(
      "echo \"$5\" >> " + s.path("toolkit.log") +
      "\n"
      "case \"$5\" in *nojson*) echo '{\"xsd\": {\"valid\": \"yes\"}}'; exit 1;; esac\n"
      "echo '{\"xsd\": {\"valid\": true}, \"schematron\": {\"valid\": true}}'\n");
  RunResult compared = corpus(s, {"c", "--toolkit"}, {.env = {{"PATH", path}}});
  EXPECT_EQ(compared.out,
            "unreadable  c/a/gone.xml: No such file or directory (os error 2)\n"
            "unparseable c/b/open.dclg: not well-formed XML: <doclang> is never closed\n"
            "mismatch    c/c/pi.dclg (first difference at byte 28)\n"
            "undo        c/e/spaced.dclg: after 11 edits and undos, first difference at byte 9\n"
            "toolkit     c/f/nojson.dclg: toolkit output has no xsd.valid\n"
            "missed      c/invalid/clean.dclg should have findings and has none\n"
            "unexpected  c/valid/one.dclg has 1 findings:\n" +
                std::string(schema_finding_line) +
                "disagree    c/valid/one.dclg: schema ours=invalid toolkit=valid, rules ours=valid toolkit=valid\n" +
                std::string(schema_finding_line) + counts + "; toolkit agrees on 3\n");
  EXPECT_EQ(compared.err, "");
  EXPECT_EQ(compared.status, 1);
  std::ifstream log(s.path("toolkit.log"));
  std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged, "c/c/pi.dclg\nc/e/spaced.dclg\nc/f/nojson.dclg\nc/invalid/clean.dclg\nc/valid/one.dclg\n");
}

// The address-space limit this process runs with, as the shell's ulimit
// shows it (KiB).
std::string shell_address_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "unlimited";
  return std::to_string(limit.rlim_cur / 1024);
}

TEST(CorpusRun, EachFakeToolkitOnOneCleanDocument) {
  struct Case {
    std::string_view name, body;
    std::string line;  // a prefix of the one report line, or empty
  };
  // korvel caps its own address space; the toolkit is another program and
  // starts with the limit korvel was given.
  const std::string checks_its_limit = "[ \"$(ulimit -v)\" = " + shell_address_limit() +
                                       " ] || { echo \"limit $(ulimit -v)\"; exit 6; }\n" + std::string(agrees);
  // korvel ignores SIGPIPE and SIGXFSZ; the toolkit gets their defaults.
  const std::string checks_its_signals =
      "ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
      "[ $((0x$ignored & 0x1001000)) -eq 0 ] || { echo \"ignored $ignored\"; exit 7; }\n" + std::string(agrees);
  const Case cases[] = {
      {"agrees", agrees, ""},
      {"checks its limit", checks_its_limit, ""},
      {"checks its signals", checks_its_signals, ""},
      {"disagrees", disagrees,
       "disagree    d/ok.dclg: schema ours=valid toolkit=invalid, rules ours=valid toolkit=valid\n"},
      {"checks itself", checks_itself,
       "disagree    d/ok.dclg: schema ours=valid toolkit=valid, rules ours=valid toolkit=invalid\n"},
      {"not JSON", not_json, "toolkit     d/ok.dclg: toolkit output is not JSON: "},
      {"fails silently", fails_silently, "toolkit     d/ok.dclg: toolkit output is not JSON: "},
  };
  const std::string summary = "1 files: 1 identical after round trip; 1 valid, 0 invalid, 0 not DocLang; every "
                              "DocLang file edited and undone to identity; toolkit agrees on ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    s.file("d/ok.dclg", clean_doc);
    RunResult r = corpus(s, {"d", "--toolkit"}, {.env = {{"PATH", s.toolkit(c.body)}}});
    EXPECT_EQ(r.err, "");
    if (c.line.empty()) {
      EXPECT_EQ(r.out, summary + "1\n");
      EXPECT_EQ(r.status, 0);
    } else {
      EXPECT_TRUE(r.out.starts_with(c.line)) << r.out;
      EXPECT_TRUE(r.out.ends_with("\n" + summary + "0\n")) << r.out;
      EXPECT_EQ(r.status, 1);
    }
  }

  Scratch s;
  s.file("d/ok.dclg", clean_doc);
  s.dir("empty");
  RunResult missing = corpus(s, {"d", "--toolkit"}, {.env = {{"PATH", s.path("empty")}}});
  EXPECT_EQ(missing.out, "toolkit     d/ok.dclg: cannot run doclang: No such file or directory (os error 2)\n" +
                             summary + "0\n");
  EXPECT_EQ(missing.status, 1);
}

// The round trip writes the tree, whatever the document keeps of its
// source: a byte-order mark, a prolog and an epilog, references and CDATA.
TEST(CorpusRun, AFaithfulFileIsIdentical) {
  Scratch s;
  s.file("d/full.dclg",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- before -->\n<doclang version=\"0.7\"><text>a &amp; "
         "b<![CDATA[<x>]]></text></doclang>\n<!-- after -->\n");
  RunResult r = corpus(s, {"d"});
  EXPECT_EQ(r.out, "1 files: 1 identical after round trip; 1 valid, 0 invalid, 0 not DocLang; every DocLang file "
                   "edited and undone to identity\n");
  EXPECT_EQ(r.status, 0);
}

// A problem line is out before the next file is checked, also when the
// report goes to a file: the toolkit, asked about the second file, finds
// the first file's line already in the report.
TEST(CorpusRun, ProblemLinesGoOutAsTheyAreFound) {
  Scratch s;
  s.file("d/valid/a.dclg", schema_finding_doc);
  s.file("d/valid/b.dclg", clean_doc);
  const std::string report = s.path("report");
  const std::string path = s.toolkit("case \"$5\" in *b.dclg) grep -q '^unexpected  d/valid/a.dclg' '" + report +
                                     "' || { echo 'the report is still empty'; exit 7; };; esac\n" +
                                     std::string(agrees));
  RunResult r = corpus(s, {"d", "--toolkit"}, {.env = {{"PATH", path}}, .stdout_path = report});
  EXPECT_EQ(r.status, 1);
  std::ifstream in(report);
  std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, "unexpected  d/valid/a.dclg has 1 findings:\n" + std::string(schema_finding_line) +
                         "disagree    d/valid/a.dclg: schema ours=invalid toolkit=valid, rules ours=valid "
                         "toolkit=valid\n" +
                         std::string(schema_finding_line) +
                         "2 files: 2 identical after round trip; 1 valid, 1 invalid, 0 not DocLang; every DocLang "
                         "file edited and undone to identity; toolkit agrees on 1\n");
}

TEST(CorpusRun, EmptyDirectory) {
  Scratch s;
  s.dir("d");
  RunResult plain = corpus(s, {"d"});
  EXPECT_EQ(plain.out, empty_summary + "\n");
  EXPECT_EQ(plain.status, 0);
  // Nothing to ask, so no toolkit is needed.
  RunResult compared = corpus(s, {"d", "--toolkit"}, {.env = {{"PATH", s.path("d")}}});
  EXPECT_EQ(compared.out, empty_summary + "; toolkit agrees on 0\n");
  EXPECT_EQ(compared.status, 0);
}

TEST(CorpusRun, ChecksInPathOrderAndShowsPathsAsUtf8) {
  Scratch s;
  for (const char* name : {"d/a.xml", "d/a/b.xml", "d/\xff/c.xml"}) s.file(name, "<unclosed>");
  RunResult r = corpus(s, {"d"});
  EXPECT_EQ(r.out,
            "unparseable d/a/b.xml: not well-formed XML: <unclosed> is never closed\n"
            "unparseable d/a.xml: not well-formed XML: <unclosed> is never closed\n"
            "unparseable d/\xef\xbf\xbd/c.xml: not well-formed XML: <unclosed> is never closed\n"
            "3 files: 0 identical after round trip; 0 valid, 0 invalid, 0 not DocLang; every DocLang file "
            "edited and undone to identity\n");
  EXPECT_EQ(r.status, 1);
}

TEST(CorpusRun, AFailedWalkChecksNothing) {
  Scratch s;
  s.file("plain.xml", clean_doc);
  struct Case {
    std::string dir, message;
  };
  const Case cases[] = {
      {"missing", "korvel: missing: No such file or directory (os error 2)\n"},
      {"plain.xml", "korvel: plain.xml: Not a directory (os error 20)\n"},
  };
  for (const Case& c : cases) {
    RunResult r = corpus(s, {c.dir});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.status, 1);
  }
}

TEST(CorpusRun, ACycleEndsAndCountsEachFileOnce) {
  Scratch s;
  s.file("d/x/ok.dclg", clean_doc);
  s.link("d/x/loop", ".");
  s.link("d/x/back", "..");
  RunResult r = corpus(s, {"d"});
  EXPECT_EQ(r.out, "1 files: 1 identical after round trip; 1 valid, 0 invalid, 0 not DocLang; every DocLang file "
                   "edited and undone to identity\n");
  EXPECT_EQ(r.status, 0);
}

// A link re-pointed at an ancestor after the walk's stat found another
// directory there, and before its open (the shim does it at the open), is
// a cycle all the same: the ancestor is not walked again inside itself.
TEST(CorpusRun, ALinkRepointedAtAnAncestorBeforeItOpensIsACycle) {
  Scratch s;
  s.file("d/ok.dclg", clean_doc);
  s.dir("elsewhere");
  s.link("d/link", "../elsewhere");
  s.link("ancestor", ".");  // d itself, once it is d/link
  const std::string notes = s.path("notes");
  RunResult r = corpus(s, {"d"},
                       {.env = preloading(KORVEL_REPOINT_LINK_AT_OPENDIR, notes,
                                          {{"KORVEL_SHIM_OPENDIR", "d/link"},
                                           {"KORVEL_SHIM_REPOINT_WITH", s.path("ancestor")}})});
  std::ifstream in(notes);
  std::string noted((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(noted, "link re-pointed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "1 files: 1 identical after round trip; 1 valid, 0 invalid, 0 not DocLang; every DocLang file "
                   "edited and undone to identity\n");
  EXPECT_EQ(r.status, 0);
}

// A listing keeps only the entries the walk can use, so a wide directory
// of other files costs little memory however long their names.
TEST(CorpusRun, AWideDirectoryOfOtherFilesFitsInLittleMemory) {
  if (sanitized) GTEST_SKIP() << "needs an address-space limit";
  Scratch s;
  s.dir("d");
  const std::string stem = s.path("d/") + std::string(120, 'n') + "-";
  for (int i = 0; i < 200000; ++i) {
    int fd = ::open((stem + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
  }
  RunOptions limited;
  limited.address_space = 70000000;
  RunResult r = corpus(s, {"d"}, limited);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, empty_summary + "\n");
  EXPECT_EQ(r.status, 0);
}

// A tree far deeper than the descriptors korvel may hold, its path still
// well under PATH_MAX: the walk's depth costs memory, not a descriptor per
// level.
TEST(CorpusRun, ATreeDeeperThanTheDescriptorLimitIsWalked) {
  Scratch s;
  // Made level by level, as create_directories refuses a thousand missing
  // levels at once.
  std::vector<std::string> levels = {"d"};
  while (levels.size() < 1100) levels.push_back(levels.back() + "/d");
  for (const std::string& level : levels) s.dir(level);
  const std::string bottom = levels.back() + "/ok.dclg";
  s.file(bottom, clean_doc);
  RunOptions options;
  options.cwd = s.root();
  RunResult r = run_program({"/usr/bin/prlimit", "--nofile=64", "--", KORVEL_BINARY, "corpus", "d"}, options);
  // remove_all holds a descriptor per level; taken down from the bottom,
  // the tree goes under the usual limit of 1,024 as well.
  fs::remove(s.path(bottom));
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) fs::remove(s.path(*level));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "1 files: 1 identical after round trip; 1 valid, 0 invalid, 0 not DocLang; every DocLang file "
                   "edited and undone to identity\n");
  EXPECT_EQ(r.status, 0);
}

TEST(CorpusRun, AMillionLevelsDeepIsOneFileAmongOthers) {
  Scratch s;
  // Written as the writer writes it, so that edit and undo give it back.
  // Four million edits are slow under the sanitizers; a tenth of the depth
  // still overflows any stack that grows with it.
  constexpr size_t depth = sanitized ? 100000 : 1000000;
  std::string deep = "<doclang version=\"0.7\">";
  deep.reserve(depth * 15 + 64);
  for (size_t i = 1; i < depth; ++i) deep += "<group>";
  deep += "<group/>";
  for (size_t i = 1; i < depth; ++i) deep += "</group>";
  deep += "</doclang>\n";
  s.file("d/deep.dclg", deep);
  s.file("d/ok.dclg", clean_doc);
  RunResult r = corpus(s, {"d"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "2 files: 2 identical after round trip; 2 valid, 0 invalid, 0 not DocLang; every DocLang file "
                   "edited and undone to identity\n");
  EXPECT_EQ(r.status, 0);
}

// Memory refusals are lines of their own: a tree that cannot fit is
// refused before the parse, a self-test whose edits cannot fit before the
// session opens, and the next file is checked all the same.
TEST(CorpusRun, DocumentsThatCannotFitAreRefusedOneByOne) {
  if (sanitized) GTEST_SKIP() << "needs an address-space limit";
  Scratch s;
  std::string many = "<doclang>";
  many.reserve(size_t{33} << 20);
  for (size_t i = 0; i < (size_t{8} << 20); ++i) many += "<a/>";
  s.file("d/many.dclg", many + "</doclang>");
  std::string wide = "<doclang>";
  for (size_t i = 0; i < 450000; ++i) wide += "<text/>";
  s.file("d/wide.dclg", wide + "</doclang>");
  s.file("d/z.dclg", clean_doc);
  RunOptions limited;
  limited.address_space = size_t{384} << 20;
  RunResult r = corpus(s, {"d"}, limited);
  const std::string shortfall = R"(not enough memory for this document \(\d+ MB needed, \d+ MB available\))";
  const std::regex expected("unreadable  d/many\\.dclg: " + shortfall + "\n" + "undo        d/wide\\.dclg: " +
                            shortfall + "\n" +
                            "3 files: 2 identical after round trip; 2 valid, 0 invalid, 0 not DocLang; every "
                            "DocLang file edited and undone to identity\n");
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

// Only regular files are read: a FIFO would wait for a writer for ever, a
// device might never end, and a socket cannot be read at all. A file named
// on the command line is read whatever it is.
TEST(CorpusRun, WhatIsNoRegularFileIsRefusedUnread) {
  Scratch s;
  s.file("d/ok.dclg", clean_doc);
  ASSERT_EQ(::mkfifo(s.path("d/fifo.xml").c_str(), 0644), 0);
  s.link("d/null.xml", "/dev/null");
  s.link("d/zero.xml", "/dev/zero");
  const std::string socket_path = s.path("d/socket.xml");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  // A run that blocks is ended rather than left to hang the tests.
  RunOptions options;
  options.cwd = s.root();
  RunResult r = run_program({"/usr/bin/timeout", "60", KORVEL_BINARY, "corpus", "d"}, options);
  ::close(sock);
  EXPECT_EQ(r.out,
            "unreadable  d/fifo.xml: not a regular file\n"
            "unreadable  d/null.xml: not a regular file\n"
            "unreadable  d/socket.xml: not a regular file\n"
            "unreadable  d/zero.xml: not a regular file\n"
            "5 files: 1 identical after round trip; 1 valid, 0 invalid, 0 not DocLang; every DocLang file edited "
            "and undone to identity\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);

  RunResult piped = run_korvel({"validate", "/dev/stdin"}, {.stdin_data = std::string(clean_doc)});
  EXPECT_EQ(piped.out, "/dev/stdin: valid\n");
  EXPECT_EQ(piped.status, 0);
}

// Memory that runs out in the middle of a file's checks gives one line,
// labelled with the check under way; the file counts only in the checks
// finished before it, and the next file is checked all the same.
TEST(CorpusRun, OutOfMemoryNamesTheCheckUnderWay) {
  if (sanitized) GTEST_SKIP() << "needs an address-space limit";
  Scratch s;
  // Two million findings take far more than the tree they are found in.
  std::string many = "<doclang>";
  for (size_t i = 0; i < 2000000; ++i) many += "<a/>";
  s.file("d/a-findings.dclg", many + "</doclang>");
  // One element with two million attributes (namespace declarations, which
  // are valid): the self-test's attr edit on it moves the whole list, far
  // beyond what the self-test is expected to take per element.
  std::string wide = "<doclang version=\"0.7\"";
  for (size_t i = 0; i < 2000000; ++i) wide += " xmlns:p" + std::to_string(i) + "=\"u\"";
  s.file("d/b-attributes.dclg", wide + "><text>Hi</text></doclang>\n");
  s.file("d/c.dclg", clean_doc);
  RunOptions limited;
  limited.address_space = size_t{300} << 20;
  RunResult r = corpus(s, {"d"}, limited);
  EXPECT_EQ(r.out,
            "unreadable  d/a-findings.dclg: out of memory\n"
            "undo        d/b-attributes.dclg: out of memory\n"
            "3 files: 3 identical after round trip; 2 valid, 0 invalid, 0 not DocLang; every DocLang file edited "
            "and undone to identity\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);

  // A toolkit whose report never ends.
  Scratch t;
  t.file("d/a.dclg", clean_doc);
  t.file("d/b.dclg", clean_doc);
  const std::string path = t.toolkit("case \"$5\" in *a.dclg) exec cat /dev/zero;; esac\n" + std::string(agrees));
  limited.env = {{"PATH", path}};
  RunResult compared = corpus(t, {"d", "--toolkit"}, limited);
  EXPECT_EQ(compared.out,
            "toolkit     d/a.dclg: out of memory\n"
            "2 files: 2 identical after round trip; 2 valid, 0 invalid, 0 not DocLang; every DocLang file edited "
            "and undone to identity; toolkit agrees on 1\n");
  EXPECT_EQ(compared.err, "");
  EXPECT_EQ(compared.status, 1);
}

}  // namespace
}  // namespace korvel::testing
