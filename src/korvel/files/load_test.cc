#include "korvel/files/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvel/files/io.h"
#include "support/test_archive.h"

namespace korvel {
namespace {

using ziptest::build_archive;
using ziptest::TestEntry;

const std::string markup = "<doclang><text>Grüße</text></doclang>";

std::string load_error(std::string_view bytes, uint64_t max = max_markup_size) {
  auto r = LoadedDocument::from_bytes(bytes, max);
  EXPECT_FALSE(r.has_value());
  return r ? std::string("(loaded)") : r.error().message();
}

TEST(FromBytes, PlainMarkupIsTakenWholeAndUnchanged) {
  const std::vector<std::string> inputs = {
      "",
      markup,
      "\xEF\xBB\xBF<doclang/>",                              // the byte-order mark stays
      std::string("PK\x03", 3),                              // three bytes of the signature
      std::string("PK\x05\x06", 4) + std::string(18, '\0'),  // an empty ZIP is markup
      std::string("PK\x03\x05", 4),
  };
  for (const std::string& in : inputs) {
    auto r = LoadedDocument::from_bytes(in);
    ASSERT_TRUE(r) << ::testing::PrintToString(in) << ": " << r.error().message();
    EXPECT_EQ(r->markup, in);
    EXPECT_FALSE(r->is_archive);
    EXPECT_TRUE(r->page_images.empty());
    EXPECT_TRUE(r->assets.empty());
  }
}

TEST(FromBytes, ErrorTexts) {
  const std::string full = build_archive({{"document.xml", markup}});
  std::string corrupt = build_archive({{"document.xml", markup}});
  corrupt[corrupt.find("Gr")] = 'g';  // stored data no longer matches its CRC-32
  // A compression method nobody knows, in both headers: the entry cannot
  // be opened at all, which is the archive's fault rather than a read's.
  std::string unknown_method = full;
  const auto stored = ziptest::read_stored(full);
  unknown_method[stored.entries[0].local_offset + 8] = 77;
  unknown_method[unknown_method.rfind(std::string_view("PK\x01\x02", 4)) + 10] = 77;
  struct Case {
    std::string name, bytes, text;
  };
  const std::vector<Case> cases = {
      {"not utf-8 markup", "<doclang>\xE9</doclang>", "markup is not UTF-8"},
      {"cut short", full.substr(0, full.size() / 2), "archive: Not a zip archive"},
      {"signature only", std::string("PK\x03\x04", 4), "archive: Not a zip archive"},
      {"no document", build_archive({{"pages/1.png", "png"}}), "archive has no document.xml"},
      {"nested document", build_archive({{"docs/document.xml", markup}}),
       "archive has no document.xml"},
      {"capitalised document", build_archive({{"Document.xml", markup}}),
       "archive has no document.xml"},
      {"corrupt crc", corrupt, "CRC error"},
      {"unknown method", unknown_method, "archive: Compression method not supported"},
      {"latin-1 document", build_archive({{"document.xml", "<doclang>caf\xE9</doclang>", true}}),
       "markup is not UTF-8"},
  };
  // A file gives the same texts: an archive is then read from the file
  // where the archive library asks, not from memory.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("korvel-errors-" + std::to_string(getpid()));
  for (const Case& c : cases) {
    EXPECT_EQ(load_error(c.bytes), c.text) << c.name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    auto loaded = LoadedDocument::load(file);
    EXPECT_EQ(loaded ? std::string("(loaded)") : loaded.error().message(), c.text) << c.name << " from a file";
  }
  std::filesystem::remove(file);
}

// Of two entries named "document.xml" the archive library reads the first
// and most other readers the last, so such an archive is refused before
// either is read, from memory and from a file alike. Names that only
// resemble it belong to other entries.
TEST(FromBytes, TwoDocumentsAreRefused) {
  const std::string twice = ziptest::renamed(
      build_archive({{"document.xml", markup}, {"pages/1.png", "p"}, {"document.xm_", "<doclang/>", true}}), 2,
      "document.xml");
  // Were the first one read, its Latin-1 would be the error.
  const std::string first_unreadable = ziptest::renamed(
      build_archive({{"document.xml", "<doclang>caf\xE9</doclang>", true}, {"document.xm_", markup}}), 1,
      "document.xml");
  struct Case {
    std::string name, bytes, text;
  };
  const std::vector<Case> cases = {
      {"two documents", twice, "archive: more than one document.xml"},
      {"the first unreadable", first_unreadable, "archive: more than one document.xml"},
      {"cut short", twice.substr(0, twice.size() / 2), "archive: Not a zip archive"},
      {"similar names",
       build_archive({{"docs/document.xml", "<a/>"}, {"Document.xml", "<b/>"}, {"document.xml", markup}}),
       "(loaded " + markup + ")"},
  };
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("korvel-twice-" + std::to_string(getpid()));
  auto outcome = [](const std::expected<LoadedDocument, LoadError>& r) {
    return r ? "(loaded " + r->markup + ")" : r.error().message();
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(LoadedDocument::from_bytes(c.bytes)), c.text) << c.name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(outcome(LoadedDocument::load(file)), c.text) << c.name << " from a file";
  }
  std::filesystem::remove(file);
}

TEST(FromBytes, ArchiveListsPageImagesAndAssets) {
  const std::string zip = build_archive({
      {"mimetype", "application/x-dclx"},
      {"pages/2.png", "b"},
      {"assets/", ""},
      {"pages/1.jpg", "a"},
      {"assets/b.png", "x"},
      {"pages/0.png", "z"},
      {"assets/fonts/", ""},
      {"document.xml", markup, true},
      {"pages/2.webp", "c"},
      {"assets/a.png", "x"},
      {"pages/a/3.png", "z"},
      {"assets/fonts/x.ttf", "x"},
      {"assets/B.png", "x"},
  });
  auto r = LoadedDocument::from_bytes(zip);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->is_archive);
  EXPECT_EQ(r->markup, markup);
  const std::vector<PageImage> pages = {
      {"pages/1.jpg", 1}, {"pages/2.png", 2}, {"pages/2.webp", 2}};
  EXPECT_EQ(r->page_images, pages);
  const std::vector<std::string> assets = {"assets/B.png", "assets/a.png", "assets/b.png",
                                           "assets/fonts/x.ttf"};
  EXPECT_EQ(r->assets, assets);
}

TEST(FromBytes, ArchiveWithOnlyTheDocument) {
  auto r = LoadedDocument::from_bytes(build_archive({{"document.xml", ""}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->is_archive);
  EXPECT_EQ(r->markup, "");
  EXPECT_TRUE(r->page_images.empty());
  EXPECT_TRUE(r->assets.empty());
}

// A small "document.xml" that inflates far beyond what it stores is cut off
// at the limit instead of being inflated whole.
TEST(FromBytes, MarkupBeyondTheLimitIsRefused) {
  const std::string big(1 << 20, ' ');
  const std::string bomb = build_archive({{"document.xml", big, true}});
  ASSERT_LT(bomb.size(), 16u * 1024);
  EXPECT_EQ(load_error(bomb, 100000), "markup is larger than 100000 bytes");

  // The size the headers declare plays no part: claim 5 bytes.
  std::string lying = bomb;
  auto stored = ziptest::read_stored(lying);
  ASSERT_EQ(stored.entries.size(), 1u);
  ziptest::put_u32(lying, stored.entries[0].local_offset + 22, 5);
  ziptest::put_u32(lying, lying.rfind(std::string_view("PK\x01\x02", 4)) + 24, 5);
  EXPECT_EQ(load_error(lying, 100000), "markup is larger than 100000 bytes");

  // At exactly the limit it loads, as plain markup also does.
  auto exact = LoadedDocument::from_bytes(bomb, big.size());
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->markup.size(), big.size());
  EXPECT_TRUE(LoadedDocument::from_bytes("<a/>", 4));
  EXPECT_EQ(load_error("<a/>", 3), "markup is larger than 3 bytes");
}

TEST(PageImageName, Grammar) {
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"pages/1.png", 1},
      {"pages/01.PNG", 1},
      {"pages/+2.webp", 2},
      {"pages/7.JpEg", 7},
      {"pages/8.jpg", 8},
      {"pages/4294967295.jpeg", 4294967295u},
      {"pages/0.png", std::nullopt},
      {"pages/00.png", std::nullopt},
      {"pages/4294967296.jpg", std::nullopt},
      {"pages/-1.png", std::nullopt},
      {"pages/ 1.png", std::nullopt},
      {"pages/1 .png", std::nullopt},
      {"pages/++1.png", std::nullopt},
      {"pages/+.png", std::nullopt},
      {"pages/1.gif", std::nullopt},
      {"pages/1.pngx", std::nullopt},
      {"pages/1", std::nullopt},
      {"pages/1.", std::nullopt},
      {"pages/.png", std::nullopt},
      {"pages/1.2.png", std::nullopt},
      {"pages/3.png.bak", std::nullopt},
      {"pages/a/3.png", std::nullopt},
      {"pages/", std::nullopt},
      {"Pages/1.png", std::nullopt},
      {"1.png", std::nullopt},
      {"x/pages/1.png", std::nullopt},
  };
  for (const auto& [name, page] : cases) {
    auto image = PageImage::from_name(name);
    ASSERT_EQ(image.has_value(), page.has_value()) << name;
    if (image) {
      EXPECT_EQ(image->page, *page) << name;
      EXPECT_EQ(image->name, name);
    }
  }
}

TEST(EntryLists, KeepTheGivenOrder) {
  const std::vector<std::string> names = {"pages/3.png", "assets/z",    "pages/1.gif",
                                          "assets/",     "pages/1.png", "assets/d/",
                                          "assets/a",    "assetsx/a",   "Assets/a"};
  const std::vector<PageImage> pages = {{"pages/3.png", 3}, {"pages/1.png", 1}};
  EXPECT_EQ(collect_page_images(names), pages);
  const std::vector<std::string> assets = {"assets/z", "assets/a"};
  EXPECT_EQ(asset_names(names), assets);
}

TEST(Load, ReadsTheFileOrGivesTheSystemError) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvel-load-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string zip = build_archive({{"document.xml", markup, true}, {"pages/1.png", "p"}});
  std::ofstream(dir / "a.dclx", std::ios::binary) << zip;
  std::ofstream(dir / "a.xml", std::ios::binary) << markup;

  auto archive = LoadedDocument::load(dir / "a.dclx");
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_TRUE(archive->is_archive);
  EXPECT_EQ(archive->markup, markup);
  EXPECT_EQ(archive->page_images, (std::vector<PageImage>{{"pages/1.png", 1}}));

  auto plain = LoadedDocument::load(dir / "a.xml");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->is_archive);
  EXPECT_EQ(plain->markup, markup);

  auto missing = LoadedDocument::load(dir / "missing.xml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto directory = LoadedDocument::load(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(Load, AnEndlessDeviceIsReadOnlyPastTheLimit) {
  auto zero = InputFile::open("/dev/zero");
  ASSERT_TRUE(zero.has_value());
  std::string bytes;
  ASSERT_TRUE(zero->read_to_end(bytes, 100'000).has_value());
  EXPECT_EQ(bytes.size(), 100'001u);
  auto null = InputFile::open("/dev/null");
  ASSERT_TRUE(null.has_value());
  std::string whole;
  ASSERT_TRUE(null->read_to_end(whole).has_value());
  EXPECT_EQ(whole, "");
}

class LoadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("korvel-loadfile-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// A file far over the limit, sparse so that it costs no disk: refused from
// its size at once, without a byte of it being read or made room for.
TEST_F(LoadFile, AHugeFileIsRefusedFromItsSize) {
  const std::filesystem::path huge = dir_ / "huge.dclg";
  std::ofstream(huge) << "<doclang>";
  std::filesystem::resize_file(huge, uint64_t{100} << 30);
  auto loaded = LoadedDocument::load(huge);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "markup is larger than 4294967295 bytes");

  // An archive is not held whole, so its own size is no reason to refuse.
  const std::filesystem::path archive = dir_ / "huge.dclx";
  std::ofstream(archive, std::ios::binary) << build_archive({{"document.xml", markup, true}});
  std::filesystem::resize_file(archive, uint64_t{100} << 30);
  auto opened = LoadedDocument::load(archive);
  ASSERT_FALSE(opened);  // its directory is no longer at the end
  EXPECT_EQ(opened.error().message().rfind("archive: ", 0), 0u) << opened.error().message();
}

// A pipe can be read only once: an archive that comes through one is read
// into memory and opened from there.
TEST_F(LoadFile, AnArchiveThroughAPipeIsReadOnce) {
  const std::filesystem::path fifo = dir_ / "pipe.dclx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zip = build_archive({{"document.xml", markup, true}, {"assets/a.css", "a"}});
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << zip; });
  auto loaded = LoadedDocument::load(fifo);
  writer.join();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->is_archive);
  EXPECT_EQ(loaded->markup, markup);
  EXPECT_EQ(loaded->assets, std::vector<std::string>{"assets/a.css"});
}

}  // namespace
}  // namespace korvel
