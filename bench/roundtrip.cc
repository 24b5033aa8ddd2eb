// roundtrip FILE [OUT]: reads FILE, parses it, writes it back into memory
// and reports sizes, times and what the tree's tables hold; with OUT, also
// saves what it wrote. Run it under /usr/bin/time -v to see the peak memory
// of a parse and a write.
#include <chrono>
#include <cstdio>
#include <string>

#include "korvel/tree/node.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool read_file(const char* path, std::string& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  long size = ok ? std::ftell(f) : -1;
  ok = ok && size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    out.resize(static_cast<size_t>(size));
    ok = std::fread(out.data(), 1, out.size(), f) == out.size();
  }
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: roundtrip FILE [OUT]\n");
    return 2;
  }
  std::string input;
  if (!read_file(argv[1], input)) {
    std::perror(argv[1]);
    return 1;
  }
  const size_t in_size = input.size();
  auto start = std::chrono::steady_clock::now();
  auto doc = korvel::Document::parse(std::move(input));
  const double parse_s = seconds_since(start);
  if (!doc) {
    std::fprintf(stderr, "%s: %s\n", argv[1], doc.error().message().c_str());
    return 1;
  }
  start = std::chrono::steady_clock::now();
  const std::string out = doc->markup();
  const double write_s = seconds_since(start);
  std::printf("read %zu bytes, parsed in %.3f s, wrote %zu bytes in %.3f s\n", in_size, parse_s, out.size(),
              write_s);
  // What the tables hold (reserved room that was never written costs no
  // memory and is not counted).
  const korvel::Document::Footprint f = doc->footprint();
  std::printf("%zu nodes (%zu elements), %zu attributes: %zu bytes of tree, %.1f per node, %.2fx the input\n", f.nodes,
              f.elements, f.attributes, f.bytes, static_cast<double>(f.bytes) / static_cast<double>(f.nodes),
              static_cast<double>(f.bytes) / static_cast<double>(in_size));
  if (argc == 3) {
    std::FILE* f = std::fopen(argv[2], "wb");
    if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
      std::perror(argv[2]);
      return 1;
    }
  }
  return 0;
}
