// hostile_gen DIR: writes the hostile inputs that bench/run.sh runs korvel
// on: an archive that inflates to 1 GiB of <a/>, an archive that inflates
// to 256 MiB while its headers claim 5 bytes, 100,000 nested elements each
// with an unknown attribute, 40,000 nested elements each with a thread id,
// 20,000 nested doclang elements whose threads mix host types under 20,000
// ids, and a 100 GiB sparse file.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/hostile.h"

namespace {

bool write(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    return false;
  }
  std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hostile_gen DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  using namespace korvel::hostile;
  bool ok = write(dir + "/bomb.dclx", inflating_archive("<a/>", (uint64_t{1} << 30) / 4)) &&
            write(dir + "/lying.dclx", inflating_archive("<a/>", (uint64_t{256} << 20) / 4, 5)) &&
            write(dir + "/unknown-attributes.dclg", nested_unknown_attributes(100'000)) &&
            write(dir + "/threads.dclg", nested_threads(40'000)) &&
            write(dir + "/mixed-threads.dclg", nested_roots_with_mixed_threads(20'000));
  const std::string sparse = dir + "/sparse.dclg";
  ok = ok && write(sparse, "<doclang>") && ::truncate(sparse.c_str(), int64_t{100} << 30) == 0;
  if (!ok) return 1;
  std::printf("%s: 107374182400 bytes, sparse\n", sparse.c_str());
  return 0;
}
