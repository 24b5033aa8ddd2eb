// pugixml_parse FILE: a DOM parse of FILE by pugixml and nothing else, the
// yardstick bench/run.sh holds `korvel validate` and `inspect` against.
#include <cstdio>

#include <pugixml.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pugixml_parse FILE\n");
    return 2;
  }
  pugi::xml_document doc;
  pugi::xml_parse_result result = doc.load_file(argv[1]);
  if (!result) {
    std::fprintf(stderr, "%s: %s at byte %td\n", argv[1], result.description(), result.offset);
    return 1;
  }
  return 0;
}
