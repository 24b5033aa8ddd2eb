/*
 * Tests Session's opening, saving and findings cache against real files. The SessionFiles fixture
 * gives each test a fresh directory, named with the process id under the test temp dir, and
 * removes it before and after. Its write method puts bytes there. The tests check each open error
 * by variant index and message, and check that file content rather than extension picks archive or
 * markup. They also check that a save writes the markup or rebuilds the archive, and that the
 * validation counter rises once per actual validation.
 */
#include "korvel/session/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "korvel/session/internal/counters.h"
#include "support/test_archive.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps every byte, so saved files can be compared byte for byte with the markup
  // constant.
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class SessionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrently running test processes apart; remove_all first clears
    // anything left from an earlier run.
    dir_ = fs::path(::testing::TempDir()) / ("session_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  fs::path dir_;
};

// Has bytes before the XML declaration and a trailing newline, both of which a save must reproduce
// exactly. Its page_break makes two pages, and a plain-markup open yields a page_count of 2.
constexpr const char* markup = "\xef\xbb\xbf<?xml version=\"1.0\"?>\n<doclang version='0.7'>"
                               "<text>a &amp; b</text><page_break/><text/></doclang>\n";

// document.xml sits between the page image and the stylesheet, so the save test can see where a
// rebuild puts it.
std::string archive_with(const std::string& document) {
  return ziptest::build_archive({
      {"mimetype", "application/x-dclx", false},
      {"pages/1.png", "png one", false},
      {"document.xml", document, true},
      {"assets/a.css", "p {}", true},
  });
}

TEST_F(SessionFiles, OpenErrorsNameTheirKind) {
  // variant is the index into SessionError::error: 0 Io, 1 Load, 2 Parse, 3 NotDocLang.
  struct Case {
    std::string name;
    std::string bytes;  // empty name: the file is not created
    size_t variant;
    std::string text;
  } cases[] = {
      {"", "", 0, "No such file or directory (os error 2)"},
      {"latin1.dclg", "<doclang>caf\xe9</doclang>", 1, "markup is not UTF-8"},
      {"nodoc.dclx", ziptest::build_archive({{"Document.xml", "<doclang/>", false}}), 1,
       "archive has no document.xml"},
      {"broken.dclg", "<doclang><text></doclang>", 2, ""},
      {"prefixed.dclg", "<x:doclang xmlns:x=\"u\"/>", 3, "root element is <x:doclang>, not <doclang>"},
      {"upper.dclg", "<DocLang/>", 3, "root element is <DocLang>, not <doclang>"},
  };
  for (const Case& c : cases) {
    // An empty name maps to missing.dclg, which is never written, giving the Io case.
    fs::path path = c.name.empty() ? dir_ / "missing.dclg" : write(c.name, c.bytes);
    auto session = Session::open(path);
    ASSERT_FALSE(session.has_value()) << c.name;
    EXPECT_EQ(session.error().error.index(), c.variant) << c.name;
    // The parse error's wording is not fixed here, so it is compared with the Parse alternative's
    // own message.
    if (c.variant == 2) {
      EXPECT_EQ(session.error().message(), std::get<SessionError::Parse>(session.error().error).error.message());
    } else {
      EXPECT_EQ(session.error().message(), c.text) << c.name;
    }
  }
}

TEST_F(SessionFiles, ContentNotExtensionDecides) {
  // A .dclg name holding an archive still opens as an archive, with its one page image.
  auto archive = Session::open(write("archive.dclg", archive_with(markup)));
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->page_images(), (std::vector<PageImage>{{"pages/1.png", 1}}));
  EXPECT_EQ(archive->markup(), markup);

  // A .dclx name holding markup opens as markup, with no page images.
  auto plain = Session::open(write("plain.dclx", markup));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->page_images().empty());
  EXPECT_EQ(plain->page_count(), 2u);
}

TEST_F(SessionFiles, SaveFromMarkupWritesTheMarkup) {
  auto session = Session::open(write("in.dclg", markup));
  ASSERT_TRUE(session.has_value());
  fs::path out = dir_ / "out.dclg";
  ASSERT_TRUE(session->save_as(out).has_value());
  EXPECT_EQ(read_all(out), markup);
}

TEST_F(SessionFiles, SaveFromArchiveRebuildsItAndStartsFromTheRebuild) {
  auto session = Session::open(write("in.dclx", archive_with(markup)));
  ASSERT_TRUE(session.has_value());
  fs::path first = dir_ / "first.dclx";
  ASSERT_TRUE(session->save_as(first).has_value());

  ziptest::StoredArchive saved = ziptest::read_stored(read_all(first));
  std::vector<std::string> names;
  for (const auto& e : saved.entries) names.push_back(e.name);
  // The rebuild keeps the other entries in order and puts document.xml last.
  EXPECT_EQ(names, (std::vector<std::string>{"mimetype", "pages/1.png", "assets/a.css", "document.xml"}));
  auto reloaded = LoadedDocument::load(first);
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->markup, markup);

  // The second save rebuilds from the bytes of the first.
  fs::path second = dir_ / "second.dclx";
  ASSERT_TRUE(session->save_as(second).has_value());
  // A second save rebuilds from the first save's bytes and gives an identical file.
  EXPECT_EQ(read_all(second), read_all(first));
}

TEST_F(SessionFiles, FailedSaveLeavesTheSessionUsable) {
  auto session = Session::open(write("in.dclx", archive_with(markup)));
  ASSERT_TRUE(session.has_value());
  // The parent directory does not exist, so the save fails as Io (index 0) and creates nothing.
  auto failed = session->save_as(dir_ / "missing" / "out.dclx");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error.index(), 0u);
  EXPECT_TRUE(failed.error().message().starts_with("No such file or directory (os error 2)"))
      << failed.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  fs::path out = dir_ / "out.dclx";
  ASSERT_TRUE(session->save_as(out).has_value());
  EXPECT_EQ(LoadedDocument::load(out)->markup, markup);
}

// The cache around edits and undo is tested with the undo stack; here, what
// it holds: the list validate_document gives, from one validation.
TEST(Session, FindingsAreThoseOfBothLayersFromOneValidation) {
  // The markup draws findings from both layers; the expected list comes from validating an
  // independently parsed copy.
  const std::string markup =
      "<doclang><bogus/><text><location value=\"9\"/></text><list class=\"x\"><ldiv/>a</list></doclang>";
  LoadedDocument loaded;
  loaded.markup = markup;
  auto session = Session::from_loaded(std::move(loaded));
  ASSERT_TRUE(session.has_value());
  uint64_t before = internal::session_validations();
  const std::vector<Finding>& cached = session->findings();
  // The same address on the second call shows the cache, and the counter rising by one shows a
  // single validation for both calls.
  EXPECT_EQ(&session->findings(), &cached);
  EXPECT_EQ(internal::session_validations(), before + 1);

  auto document = Document::parse(markup);
  ASSERT_TRUE(document.has_value());
  std::vector<Finding> expected = validate_document(*document);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(cached.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(cached[i].layer, expected[i].layer) << i;
    EXPECT_EQ(cached[i].rule, expected[i].rule) << i;
    EXPECT_EQ(cached[i].message, expected[i].message) << i;
    EXPECT_EQ(cached[i].element, expected[i].element) << i;
  }
}

// The count is for a caller that needs the room the findings take right
// after: it keeps none of them, so each count validates again until
// something caches them, and then it reads theirs.
TEST(Session, FindingCountKeepsNoFindings) {
  LoadedDocument loaded;
  loaded.markup = "<doclang><bogus/><list class=\"x\"><ldiv/>a</list></doclang>";
  auto session = Session::from_loaded(std::move(loaded));
  ASSERT_TRUE(session.has_value());
  const uint64_t before = internal::session_validations();
  const size_t count = session->finding_count();
  EXPECT_GT(count, 0u);
  EXPECT_EQ(session->finding_count(), count);
  // Two uncached counts make two validations; findings() then makes a third and caches it, and the
  // last count reads the cache, leaving the total at three.
  EXPECT_EQ(internal::session_validations(), before + 2);
  EXPECT_EQ(session->findings().size(), count);
  EXPECT_EQ(session->finding_count(), count);
  EXPECT_EQ(internal::session_validations(), before + 3);
}

TEST(Session, OnePageWithoutBreaks) {
  LoadedDocument loaded;
  loaded.markup = "<doclang><text>only</text></doclang>";
  auto session = Session::from_loaded(std::move(loaded));
  ASSERT_TRUE(session.has_value());
  // With no page_break, the whole document is one page.
  EXPECT_EQ(session->page_count(), 1u);
}

}  // namespace
}  // namespace korvel
