// The inspect and validate reports, line for line, as a user sees them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/test_archive.h"
#include "run.h"

namespace korvel::testing {
namespace {

// Each name is padded to 20 characters and sorted. For example, "bold" gets 16 spaces and
// "default_resolution" gets 2. The same block ends both the markup and the archive reports,
// because the archive's document.xml holds the same markup.
constexpr const char* report_elements =
    "elements\n"
    "  bold                1\n"
    "  ched                2\n"
    "  default_resolution  1\n"
    "  doclang             1\n"
    "  fcel                4\n"
    "  head                1\n"
    "  heading             1\n"
    "  italic              1\n"
    "  ldiv                2\n"
    "  list                1\n"
    "  location            12\n"
    "  nl                  3\n"
    "  page_break          1\n"
    "  table               1\n"
    "  text                2\n";

// Labels are padded to 12 columns, so "kind" is followed by 8 spaces.
TEST(Inspect, MarkupReport) {
  RunResult r = run_korvel({"inspect", fixture("report.dclg")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string("kind        markup\n"
                               "version     0.7\n"
                               "namespace   declared\n"
                               "pages       2\n"
                               "located     3\n") +
                       report_elements);
}

// Padding counts characters, not bytes. "\xc3\xa9t\xc3\xa9" is 5 bytes but 3 characters, so it
// gets 17 spaces. "x:a" sorts before it because 'x' (0x78) is below the lead byte 0xc3.
TEST(Inspect, NamesArePaddedByCharactersAndSortedBytewise) {
  // An empty version shows nothing after its label; a name of 20 or more
  // characters runs straight into its count; "Note" sorts before "doclang".
  RunResult r = run_korvel({"inspect", fixture("names.dclg")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "kind        markup\n"
            "version     \n"
            "namespace   absent\n"
            "pages       1\n"
            "located     0\n"
            "elements\n"
            "  Note                1\n"
            "  aaaaaaaaaaaaaaaaaaaaaaaaaa1\n"
            "  doclang             1\n"
            "  x:a                 1\n"
            "  \xc3\xa9t\xc3\xa9                 1\n");
}

// Each test gets its own archive: report.dclg stored as document.xml, among entries under pages/
// and assets/.
class ArchiveReport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(fixture("report.dclg"), std::ios::binary);
    std::string markup((std::istreambuf_iterator<char>(in)), {});
    path_ = ::testing::TempDir() + "report_" + std::to_string(::getpid()) + ".dclx";
    // document.xml is listed second, and the entries under pages/ mix images with a text file, so
    // neither the entry order nor the folder alone decides what is counted.
    std::ofstream(path_, std::ios::binary) << ziptest::build_archive({
        {"pages/2.png", "png", false},
        {"document.xml", markup, true},
        {"pages/1.jpg", "jpg", false},
        {"pages/notes.txt", "not an image", false},
        {"assets/logo.svg", "<svg/>", false},
    });
  }
  // TearDown runs even after a failed check, so the archive never outlives its test.
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

TEST_F(ArchiveReport, InspectAddsPageImagesAndAssets) {
  RunResult r = run_korvel({"inspect", path_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("kind        archive\n"
                               "version     0.7\n"
                               "namespace   declared\n"
                               "pages       2\n"
                               "page images 2\n"
                               "assets      1\n"
                               "located     3\n") +
                       report_elements);
}

// A bare archive still prints "page images 0" and "assets 0". Pages reads 1 for a document with no
// page_break element, while report.dclg's single page_break gives 2.
TEST(Inspect, ArchiveWithoutPagesOrAssetsStillCountsThem) {
  const std::string path = ::testing::TempDir() + "bare_" + std::to_string(::getpid()) + ".dclx";
  std::ofstream(path, std::ios::binary) << ziptest::build_archive({{"document.xml", "<doclang/>", true}});
  RunResult r = run_korvel({"inspect", path});
  // The file is removed before the checks, so a failure leaves nothing in the temporary folder.
  std::remove(path.c_str());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "kind        archive\n"
            "version     0.7\n"
            "namespace   absent\n"
            "pages       1\n"
            "page images 0\n"
            "assets      0\n"
            "located     0\n"
            "elements\n"
            "  doclang             1\n");
}

// Validating an archive reads its document.xml entry and reports the archive's own path as valid.
TEST_F(ArchiveReport, ValidateReadsTheDocumentEntry) {
  RunResult r = run_korvel({"validate", path_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, path_ + ": valid\n");
}

// A valid document prints one line on stdout, nothing on stderr, and exits with 0.
TEST(Validate, ValidDocument) {
  std::string path = fixture("report.dclg");
  RunResult r = run_korvel({"validate", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, path + ": valid\n");
}

// All schema findings come before all rules findings. Each finding is a header line ("layer  rule
// path") and then its message indented by four spaces. The summary counts both layers: 4 + 3 = 7.
// Any finding makes the status 1.
TEST(Validate, FindingsOfBothLayersInOrder) {
  std::string path = fixture("findings.dclg");
  RunResult r = run_korvel({"validate", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "schema  xsd  /doclang\n"
            "    root element is in namespace \"https://example.org/other\", not https://korvel.example/ns/v0\n"
            "schema  xsd  /doclang\n"
            "    <x:note> is not a DocLang element\n"
            "schema  xsd  /doclang/list[1]\n"
            "    a list item begins with <ldiv>; found <text>\n"
            "schema  xsd  /doclang/text[2]/xref[1]\n"
            "    thread_id=\"nowhere\" on <xref> is not a positive integer\n"
            "rules  element-head-placement  /doclang/text[1]\n"
            "    property elements in the element head must appear before any non-whitespace text "
            "content; found text before element head: \"Hello\"\n"
            "rules  list-structure  /doclang/list[1]\n"
            "    list must have ldiv as first element after the optional element head; found text\n"
            "rules  xref-thread-defined  /doclang/text[2]/xref[1]\n"
            "    xref references thread_id=\"nowhere\" but no thread element defines that id\n" +
                path + ": 7 findings\n");
}

// For validate a wrong root is a finding: status 1, and the count reads "1 findings". For inspect
// the same file is an error (see the next test).
TEST(Validate, WrongRootIsAFindingNotAnError) {
  std::string path = fixture("html.xml");
  RunResult r = run_korvel({"validate", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "schema  xsd  /html\n    root element is <html>, not <doclang>\n" + path + ": 1 findings\n");
}

TEST(Reports, ErrorsNameTheFileAndPrintNothing) {
  struct Case {
    std::string command;
    std::string file;
    std::string message;
  };
  std::string missing = fixture("missing.dclg");
  const Case cases[] = {
      {"inspect", fixture("unclosed.dclg"), "not well-formed XML: <doclang> is never closed"},
      {"validate", fixture("unclosed.dclg"), "not well-formed XML: <doclang> is never closed"},
      {"inspect", fixture("html.xml"), "root element is <html>, not <doclang>"},
      {"inspect", missing, "No such file or directory (os error 2)"},
      {"validate", missing, "No such file or directory (os error 2)"},
      {"inspect", KORVEL_FIXTURES, "Is a directory (os error 21)"},
      {"validate", KORVEL_FIXTURES, "Is a directory (os error 21)"},
  };
  // The streamed command and file after each check name the case that failed inside this loop.
  for (const Case& c : cases) {
    RunResult r = run_korvel({c.command, c.file});
    EXPECT_EQ(r.status, 1) << c.command << " " << c.file;
    EXPECT_EQ(r.out, "") << c.command << " " << c.file;
    EXPECT_EQ(r.err, "korvel: " + c.file + ": " + c.message + "\n") << c.command << " " << c.file;
  }
}

// The second entry is built as "document.xm_" and renamed to "document.xml", so the archive holds
// two entries of that name, and both commands refuse it.
TEST(Reports, AnArchiveWithTwoDocumentsIsRefused) {
  const std::string path = ::testing::TempDir() + "twice_" + std::to_string(::getpid()) + ".dclx";
  std::ofstream(path, std::ios::binary) << ziptest::renamed(
      ziptest::build_archive({{"document.xml", "<doclang/>", true}, {"document.xm_", "<doclang><x/></doclang>"}}), 1,
      "document.xml");
  for (const char* command : {"inspect", "validate"}) {
    RunResult r = run_korvel({command, path});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err, "korvel: " + path + ": archive: more than one document.xml\n") << command;
  }
  // The archive is removed only after both commands have run on it.
  std::remove(path.c_str());
}

// The bytes 0xff and 0xfe are not valid UTF-8. Each is shown as U+FFFD, whose UTF-8 form is EF BF
// BD.
TEST(Reports, PathsThatAreNotUtf8AreShownWithReplacementCharacters) {
  RunResult r = run_korvel({"validate", "/nonexistent/\xff\xfe.dclg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvel: /nonexistent/\xef\xbf\xbd\xef\xbf\xbd.dclg: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace korvel::testing
