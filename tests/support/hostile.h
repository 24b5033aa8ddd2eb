// Small inputs that ask for a great deal: archives whose "document.xml"
// inflates a thousandfold, one whose headers lie about its size, and deep
// nestings in which every level has something to report. Made in
// milliseconds, for the command-line tests and for bench/hostile_gen.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvel::hostile {

namespace detail {

inline void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
inline void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Raw Deflate of `data` by a fresh compressor. With Z_FULL_FLUSH the
// output ends byte-aligned and later data never refers back into it, so
// such pieces can be repeated and joined; Z_FINISH ends the stream.
inline std::string deflate_piece(std::string_view data, int flush) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int r = deflate(&z, flush);
  if (r != Z_OK && r != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

inline uLong crc_of(std::string_view data) {
  return crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
}

// The CRC-32 of `count` copies of a piece whose own CRC-32 is `crc`.
inline uLong crc_repeated(uLong crc, uint64_t length, uint64_t count) {
  uLong result = crc32(0, nullptr, 0);
  uint64_t result_length = 0;
  while (count > 0) {
    if (count & 1) {
      result = result_length == 0 ? crc : crc32_combine(result, crc, static_cast<z_off_t>(length));
      result_length += length;
    }
    crc = crc32_combine(crc, crc, static_cast<z_off_t>(length));
    length *= 2;
    count >>= 1;
  }
  return result;
}

}  // namespace detail

// A .dclx whose only entry, "document.xml", is "<doclang>", then `count`
// copies of `filler`, then "</doclang>"; Deflate keeps about one byte per
// thousand. The headers give the true sizes unless `claimed_size` says
// otherwise.
inline std::string inflating_archive(std::string_view filler, uint64_t count,
                                     std::optional<uint32_t> claimed_size = std::nullopt) {
  using namespace detail;
  const std::string_view head = "<doclang>";
  const std::string_view tail = "</doclang>\n";
  // A piece of about 1 MiB, repeated.
  const uint64_t per_piece = filler.empty() ? 1 : std::max<uint64_t>(1, (1u << 20) / filler.size());
  std::string piece;
  for (uint64_t i = 0; i < per_piece; ++i) piece += filler;
  const uint64_t pieces = count / per_piece;
  std::string rest;
  for (uint64_t i = pieces * per_piece; i < count; ++i) rest += filler;

  std::string data = deflate_piece(head, Z_FULL_FLUSH);
  const std::string repeated = deflate_piece(piece, Z_FULL_FLUSH);
  for (uint64_t i = 0; i < pieces; ++i) data += repeated;
  data += deflate_piece(rest, Z_FULL_FLUSH);
  data += deflate_piece(tail, Z_FINISH);

  const uint64_t size = head.size() + pieces * piece.size() + rest.size() + tail.size();
  if (size > UINT32_MAX || data.size() > UINT32_MAX) throw std::length_error("needs ZIP64");
  uLong crc = crc_of(head);
  crc = crc32_combine(crc, crc_repeated(crc_of(piece), piece.size(), pieces), static_cast<z_off_t>(pieces * piece.size()));
  crc = crc32_combine(crc, crc_of(rest), static_cast<z_off_t>(rest.size()));
  crc = crc32_combine(crc, crc_of(tail), static_cast<z_off_t>(tail.size()));
  const uint32_t shown_size = claimed_size.value_or(static_cast<uint32_t>(size));

  const std::string_view name = "document.xml";
  auto header_fields = [&](std::string& out) {
    put_u16(out, 20);      // version needed
    put_u16(out, 0);       // flags
    put_u16(out, 8);       // Deflate
    put_u16(out, 0);       // time
    put_u16(out, 0x0021);  // 1980-01-01
    put_u32(out, static_cast<uint32_t>(crc));
    put_u32(out, static_cast<uint32_t>(data.size()));
    put_u32(out, shown_size);
    put_u16(out, static_cast<uint16_t>(name.size()));
    put_u16(out, 0);  // extra field
  };
  std::string zip;
  put_u32(zip, 0x04034b50);
  header_fields(zip);
  zip += name;
  zip += data;
  const uint32_t directory_at = static_cast<uint32_t>(zip.size());
  put_u32(zip, 0x02014b50);
  put_u16(zip, 20);  // made by
  header_fields(zip);
  put_u16(zip, 0);  // comment
  put_u16(zip, 0);  // disk
  put_u16(zip, 0);  // internal attributes
  put_u32(zip, 0);  // external attributes
  put_u32(zip, 0);  // local header at
  zip += name;
  const uint32_t directory_size = static_cast<uint32_t>(zip.size()) - directory_at;
  put_u32(zip, 0x06054b50);
  put_u16(zip, 0);
  put_u16(zip, 0);
  put_u16(zip, 1);
  put_u16(zip, 1);
  put_u32(zip, directory_size);
  put_u32(zip, directory_at);
  put_u16(zip, 0);
  return zip;
}

// `depth` elements nested in one another below the root, each opened by
// `open(level)` and closed by `close`.
template <typename Open>
std::string nested(size_t depth, Open open, std::string_view close) {
  std::string out = "<doclang>";
  for (size_t i = 0; i < depth; ++i) out += open(i);
  for (size_t i = 0; i < depth; ++i) out += close;
  out += "</doclang>\n";
  return out;
}

// Nested `text` elements, each with an attribute no element has.
inline std::string nested_unknown_attributes(size_t depth) {
  return nested(depth, [](size_t) { return std::string("<text x=\"1\">"); }, "</text>");
}

// Nested `text` elements, each with a thread id of its own.
inline std::string nested_threads(size_t depth) {
  return nested(depth, [](size_t i) { return "<text thread_id=\"t" + std::to_string(i) + "\">"; }, "</text>");
}

// Nested `doclang` elements, each holding a `thread` of its own id as its
// direct child and another inside a `text`: every id mixes two host types,
// and the finding that lists them all is reported at every level. The ids
// count from 1, with leading zeros up to `id_width` digits.
inline std::string nested_roots_with_mixed_threads(size_t depth, size_t id_width = 0) {
  return nested(
      depth,
      [id_width](size_t i) {
        std::string id = std::to_string(i + 1);
        if (id.size() < id_width) id.insert(0, id_width - id.size(), '0');
        const std::string thread = "<thread thread_id=\"" + id + "\"/>";
        return "<doclang>" + thread + "<text>" + thread + "</text>";
      },
      "</doclang>");
}

}  // namespace korvel::hostile
