// A deterministic generator of large DocLang documents for benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel::bench {

// A DocLang document of at least target_bytes bytes (and little more):
// a head with the default resolution, then pages separated by page_break
// holding headings, paragraphs with inline formatting, lists, pictures
// with captions and OTSL tables, each block with its four locations. The
// same seed always gives the same bytes, on every platform.
//
// The dense variant makes every paragraph short: a few words, one of them
// bold, after its four locations, so that elements come far closer
// together than in running text.
enum class Density : uint8_t { Normal, Dense };
std::string generate_doclang(size_t target_bytes, uint64_t seed = 0x6b6f7276656cULL,
                             Density density = Density::Normal);

}  // namespace korvel::bench
