// Test helpers: archives built in memory with libzip, and a reader of the
// central directory that shows the header fields as stored.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::ziptest {

// A name ending in '/' becomes a folder entry, and that entry's data is not used; an empty comment
// sets none.
struct TestEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  std::string comment;
};

// Every entry is dated 2001-02-03 04:05:06 with mode 0o600, so that a copy
// that kept them is told apart from a fresh entry.
inline constexpr uint16_t fixture_dos_date = ((2001 - 1980) << 9) | (2 << 5) | 3;
// DOS time keeps hours in bits 11-15, minutes in 5-10 and seconds halved in 0-4, so 6 s is stored
// as 3; the date above keeps years since 1980 in bits 9-15, so 2001 is 21.
inline constexpr uint16_t fixture_dos_time = (4 << 11) | (5 << 5) | (6 / 2);
// The Unix mode sits in the high 16 bits of the external attributes: 0100600 is a regular file
// with mode 600.
inline constexpr uint32_t fixture_attributes = 0100600u << 16;

// Reads the source from its start in 4096-byte chunks and stops when a read gives 0 or an error.
inline std::string read_source(zip_source_t* src) {
  std::string out;
  EXPECT_EQ(zip_source_open(src), 0);
  char buf[4096];
  zip_int64_t n;
  while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  zip_source_close(src);
  return out;
}

// Entries are written in the order given, with fixed dates and attributes, into a buffer source
// that is then read back as bytes.
inline std::string build_archive(const std::vector<TestEntry>& entries,
                                 std::string_view comment = {}) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  // zip_close would free the source it was opened from; this keeps it alive so the written archive
  // can be read back, and it is freed below.
  zip_source_keep(src);
  for (const TestEntry& e : entries) {
    // A source is made for every entry, but a folder entry never takes it, so that source is freed
    // at once.
    zip_source_t* data = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t i = e.name.ends_with('/') ? zip_dir_add(za, e.name.c_str(), 0)
                                          : zip_file_add(za, e.name.c_str(), data, 0);
    if (e.name.ends_with('/')) zip_source_free(data);
    EXPECT_GE(i, 0) << e.name;
    auto idx = static_cast<zip_uint64_t>(i);
    EXPECT_EQ(zip_set_file_compression(za, idx, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0), 0);
    EXPECT_EQ(zip_file_set_dostime(za, idx, fixture_dos_time, fixture_dos_date, 0), 0);
    EXPECT_EQ(zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, fixture_attributes), 0);
    if (!e.comment.empty()) {
      EXPECT_EQ(zip_file_set_comment(za, idx, e.comment.data(),
                                     static_cast<zip_uint16_t>(e.comment.size()), 0),
                0);
    }
  }
  if (!comment.empty()) {
    EXPECT_EQ(
        zip_set_archive_comment(za, comment.data(), static_cast<zip_uint16_t>(comment.size())), 0);
  }
  EXPECT_EQ(zip_close(za), 0);
  std::string out = read_source(src);
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

// Little-endian reads; the caller keeps the bytes read inside `s`.
inline uint16_t u16_at(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
inline uint32_t u32_at(std::string_view s, size_t at) {
  return u16_at(s, at) | uint32_t{u16_at(s, at + 2)} << 16;
}
inline void put_u32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// The archive with its entry at `index`, in central-directory order,
// renamed in both headers to a name of the same length: the library
// writes no two entries of one name, but other writers do.
inline std::string renamed(std::string zip, size_t index, std::string_view name) {
  size_t eocd = zip.rfind(std::string_view("PK\x05\x06", 4));
  EXPECT_NE(eocd, std::string::npos);
  if (eocd == std::string::npos) return zip;
  // Offset 16 of the end-of-central-directory record holds where the central directory starts.
  size_t at = u32_at(zip, eocd + 16);
  // Each central record is 46 fixed bytes plus the name, extra and comment lengths stored at 28,
  // 30 and 32: a 12-byte name with nothing else takes 58 bytes.
  for (; index > 0; --index) at += 46 + u16_at(zip, at + 28) + u16_at(zip, at + 30) + u16_at(zip, at + 32);
  size_t local = u32_at(zip, at + 42);
  // The new name must be as long as the old, so the names are overwritten in place and no offset
  // in either header moves.
  EXPECT_EQ(u16_at(zip, at + 28), name.size());
  EXPECT_EQ(u16_at(zip, local + 26), name.size());
  zip.replace(at + 46, name.size(), name);
  zip.replace(local + 30, name.size(), name);
  return zip;
}

// One central-directory record with what its local header says.
struct StoredEntry {
  uint16_t made_by = 0, flags = 0, method = 0, time = 0, date = 0;
  uint32_t crc = 0, compressed_size = 0, size = 0, attributes = 0, local_offset = 0;
  std::string name, extra, comment;
  std::string local_extra;
  std::string stored;  // the data as stored, compressed or not
};

struct StoredArchive {
  std::vector<StoredEntry> entries;
  std::string comment;
};

inline StoredArchive read_stored(std::string_view zip) {
  StoredArchive out;
  size_t eocd = zip.rfind(std::string_view("PK\x05\x06", 4));
  EXPECT_NE(eocd, std::string_view::npos);
  if (eocd == std::string_view::npos) return out;
  out.comment = std::string(zip.substr(eocd + 22, u16_at(zip, eocd + 20)));
  size_t at = u32_at(zip, eocd + 16);
  // The entry count is the total at offset 10 of the end record, and the archive comment follows
  // its 22 fixed bytes.
  for (uint16_t n = u16_at(zip, eocd + 10); n > 0; --n) {
    EXPECT_EQ(u32_at(zip, at), 0x02014b50u);
    StoredEntry e;
    e.made_by = u16_at(zip, at + 4);
    e.flags = u16_at(zip, at + 8);
    e.method = u16_at(zip, at + 10);
    e.time = u16_at(zip, at + 12);
    e.date = u16_at(zip, at + 14);
    e.crc = u32_at(zip, at + 16);
    e.compressed_size = u32_at(zip, at + 20);
    e.size = u32_at(zip, at + 24);
    size_t name_len = u16_at(zip, at + 28), extra_len = u16_at(zip, at + 30),
           comment_len = u16_at(zip, at + 32);
    e.attributes = u32_at(zip, at + 38);
    e.local_offset = u32_at(zip, at + 42);
    e.name = std::string(zip.substr(at + 46, name_len));
    e.extra = std::string(zip.substr(at + 46 + name_len, extra_len));
    e.comment = std::string(zip.substr(at + 46 + name_len + extra_len, comment_len));
    // The local header's own name and extra lengths, at 26 and 28, place its data, since its extra
    // field may differ from the central one.
    size_t local = e.local_offset;
    EXPECT_EQ(u32_at(zip, local), 0x04034b50u);
    size_t local_name = u16_at(zip, local + 26), local_extra = u16_at(zip, local + 28);
    e.local_extra = std::string(zip.substr(local + 30 + local_name, local_extra));
    // The stored data's length is the central directory's compressed size.
    e.stored = std::string(zip.substr(local + 30 + local_name + local_extra, e.compressed_size));
    out.entries.push_back(std::move(e));
    at += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

}  // namespace korvel::ziptest
