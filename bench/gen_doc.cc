// gen_doc [--dense] PATH [MEGABYTES]: writes the benchmark DocLang
// document (50 MB by default) to PATH; --dense writes the variant whose
// paragraphs are all short. The same arguments always give the same bytes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "doc_gen.h"

int main(int argc, char** argv) {
  auto density = korvel::bench::Density::Normal;
  if (argc > 1 && std::string_view(argv[1]) == "--dense") {
    density = korvel::bench::Density::Dense;
    --argc;
    ++argv;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: gen_doc [--dense] PATH [MEGABYTES]\n");
    return 2;
  }
  const double megabytes = argc == 3 ? std::strtod(argv[2], nullptr) : 50.0;
  if (!(megabytes > 0)) {
    std::fprintf(stderr, "gen_doc: MEGABYTES must be a positive number\n");
    return 2;
  }
  const std::string doc =
      korvel::bench::generate_doclang(static_cast<size_t>(megabytes * 1024 * 1024), 0x6b6f7276656cULL, density);
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(doc.data(), 1, doc.size(), f) != doc.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("%s: %zu bytes\n", argv[1], doc.size());
  return 0;
}
