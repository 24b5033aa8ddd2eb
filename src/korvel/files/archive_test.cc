/*
 * Tests rewrite_archive by building archives with the ziptest helpers, rewriting them, and reading
 * the result back two ways: raw through read_stored, and through LoadedDocument::from_bytes. The
 * tests check that entries other than the top-level document.xml keep every stored field and their
 * order. They also check that the new document comes last with fixed fields, that a rewrite gives
 * the same bytes each time, that non-archives fail with the library's message, and that a damaged
 * byte leads to a result or an error and nothing else. A last test calls archive_entry_names
 * directly on an archive opened through the library.
 */
#include "korvel/files/archive.h"
#include "korvel/files/internal/archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/files/load.h"
#include "support/test_archive.h"

namespace korvel {
namespace {

using ziptest::build_archive;
using ziptest::read_stored;
using ziptest::StoredEntry;

// Differs from every source's document, so after a load the new markup can be told apart from the
// old one.
const std::string new_markup = "<doclang><text>neu</text></doclang>";

std::vector<std::string> names_of(const ziptest::StoredArchive& a) {
  std::vector<std::string> names;
  for (const StoredEntry& e : a.entries) names.push_back(e.name);
  return names;
}

TEST(RewriteArchive, CopiesOtherEntriesRawAndAppendsTheDocument) {
  const std::string source = build_archive(
      {
          {"mimetype", "application/x-dclx"},
          {"pages/1.png", std::string(3000, 'p'), true, "first page"},
          {"document.xml", "<doclang/>", true},
          {"docs/document.xml", "<other/>"},
          {"assets/a.css", "a { }", true},
      },
      "source comment");
  auto rebuilt = rewrite_archive(source, new_markup);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();

  const auto before = read_stored(source);
  const auto after = read_stored(*rebuilt);
  // Only the top-level document.xml moves to the end; docs/document.xml keeps its place, since
  // only that exact name is replaced.
  EXPECT_EQ(names_of(after),
            (std::vector<std::string>{"mimetype", "pages/1.png", "docs/document.xml",
                                      "assets/a.css", "document.xml"}));
  // The source's archive comment "source comment" is dropped.
  EXPECT_EQ(after.comment, "");

  // The indices skip the old document.xml at index 2, and later entries move up by one: source
  // entry 3, docs/document.xml, is compared with rebuilt entry 2.
  for (size_t i : {0, 1, 3, 4}) {
    const StoredEntry& was = before.entries[i];
    const StoredEntry& is = after.entries[i < 2 ? i : i - 1];
    SCOPED_TRACE(was.name);
    EXPECT_EQ(is.name, was.name);
    EXPECT_EQ(is.stored, was.stored);
    EXPECT_EQ(is.method, was.method);
    EXPECT_EQ(is.crc, was.crc);
    EXPECT_EQ(is.size, was.size);
    EXPECT_EQ(is.time, was.time);
    EXPECT_EQ(is.date, was.date);
    EXPECT_EQ(is.attributes, was.attributes);
    EXPECT_EQ(is.comment, was.comment);
  }

  // The new entry's fields are fixed values rather than the clock's, which is what lets
  // IsRepeatable compare whole archives byte for byte.
  const StoredEntry& doc = after.entries.back();
  EXPECT_EQ(doc.method, 8);  // Deflate
  EXPECT_EQ(doc.date, 0x0021);
  EXPECT_EQ(doc.time, 0x0000);
  EXPECT_EQ(doc.attributes, 0100644u << 16);
  EXPECT_EQ(doc.made_by >> 8, 3);  // Unix
  EXPECT_EQ(doc.size, new_markup.size());
  EXPECT_EQ(doc.extra, "");  // no ZIP64 or other extra field
  EXPECT_EQ(doc.local_extra, "");
  EXPECT_EQ(doc.comment, "");

  // docs/document.xml is neither a page image nor an asset, so the load yields only page 1 from
  // pages/1.png and the one asset.
  auto loaded = LoadedDocument::from_bytes(*rebuilt);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->markup, new_markup);
  EXPECT_EQ(loaded->assets, (std::vector<std::string>{"assets/a.css"}));
  EXPECT_EQ(loaded->page_images, (std::vector<PageImage>{{"pages/1.png", 1}}));
}

// Rebuilding the rebuilt archive gives the same bytes: nothing in the new
// entry depends on the clock or the machine.
TEST(RewriteArchive, IsRepeatable) {
  const std::string source = build_archive({{"pages/1.png", "p"}, {"document.xml", "<doclang/>"}});
  auto once = rewrite_archive(source, new_markup);
  ASSERT_TRUE(once);
  auto twice = rewrite_archive(*once, new_markup);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*once, *twice);
}

TEST(RewriteArchive, AddsTheDocumentWhenTheSourceHasNone) {
  // Empty markup is still written as a document.xml entry.
  auto rebuilt = rewrite_archive(build_archive({{"pages/1.png", "p"}}), "");
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(names_of(read_stored(*rebuilt)),
            (std::vector<std::string>{"pages/1.png", "document.xml"}));
}

TEST(RewriteArchive, RefusesWhatIsNoArchive) {
  const std::string full = build_archive({{"document.xml", "<doclang/>"}});
  // An empty string, plain markup, and an archive cut five bytes short all fail with the same
  // message.
  for (const std::string& bad :
       {std::string(), std::string("<doclang/>"), full.substr(0, full.size() - 5)}) {
    auto r = rewrite_archive(bad, new_markup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "archive: Not a zip archive");
  }
}

// Every single damaged byte of a small archive either still loads and
// rebuilds or gives an error; nothing is read out of bounds or sized from
// a damaged header.
TEST(DamagedArchive, LoadsOrFailsCleanly) {
  const std::string zip =
      build_archive({{"pages/1.png", "p"}, {"document.xml", "<doclang>x</doclang>", true}});
  // Starting at 4 leaves the PK\3\4 signature whole, so from_bytes always takes the archive path,
  // and any success must report is_archive.
  for (size_t at = 4; at < zip.size(); ++at) {
    for (char value : {'\x00', '\xFF', '\x7F'}) {
      std::string bad = zip;
      bad[at] = value;
      // The 1 << 20 bound keeps a damaged size field from inflating the document far.
      auto loaded = LoadedDocument::from_bytes(bad, 1 << 20);
      if (loaded) {
        EXPECT_TRUE(loaded->is_archive);
      }
      auto rebuilt = rewrite_archive(bad, new_markup);
      if (rebuilt) {
        // Whatever rewrite_archive accepts from damaged input must itself load again; `at` names
        // the damaged byte on failure.
        EXPECT_TRUE(LoadedDocument::from_bytes(*rebuilt)) << at;
      }
    }
  }
}

TEST(ArchiveEntryNames, CentralDirectoryOrder) {
  const std::string zip =
      build_archive({{"b", "1"}, {"assets/", ""}, {"a", "2"}, {"document.xml", ""}});
  zip_error_t err;
  zip_error_init(&err);
  // A freep of 0 leaves the string's bytes owned by the test; zip_discard below closes the archive
  // without writing anything back.
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  EXPECT_EQ(archive_entry_names(za),
            (std::vector<std::string>{"b", "assets/", "a", "document.xml"}));
  zip_discard(za);
  zip_error_fini(&err);
}

}  // namespace
}  // namespace korvel
