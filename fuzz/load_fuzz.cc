// libFuzzer target for LoadedDocument::from_bytes: the bytes of an input
// file, plain markup or a .dclx archive.
//
// Properties: nothing crashes, whatever the bytes; every error has a
// message; taking the bytes over loads the same as reading them; a loaded
// document holds UTF-8 markup (the bytes themselves when they are not an
// archive), page images ascending by page whose names read back as the
// same images, and sorted asset names under "assets/"; a limit of exactly
// the markup's size loads the same document, and a limit one byte below
// it is refused as too large.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvel/files/load.h"
#include "korvel/text/text.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "load_fuzz: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

bool same(const korvel::LoadedDocument& a, const korvel::LoadedDocument& b) {
  return a.markup == b.markup && a.page_images == b.page_images && a.assets == b.assets &&
         a.is_archive == b.is_archive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto loaded = korvel::LoadedDocument::from_bytes(input);
  auto taken = korvel::LoadedDocument::take_bytes(std::string(input));
  if (loaded.has_value() != taken.has_value()) fail("take_bytes and from_bytes disagree", input);
  if (!loaded) {
    if (loaded.error().message().empty()) fail("empty error message", input);
    if (taken.error().kind != loaded.error().kind) fail("take_bytes fails differently", input);
    return 0;
  }
  const korvel::LoadedDocument& doc = *loaded;
  if (!same(doc, *taken)) fail("take_bytes loads differently", input);

  if (doc.is_archive != korvel::has_archive_signature(input)) fail("archive told apart wrongly", input);
  if (!korvel::is_utf8(doc.markup)) fail("markup is not UTF-8", input);
  if (!doc.is_archive && (doc.markup != input || !doc.page_images.empty() || !doc.assets.empty())) {
    fail("plain markup is not the bytes", input);
  }
  for (size_t i = 0; i < doc.page_images.size(); ++i) {
    const korvel::PageImage& image = doc.page_images[i];
    if (korvel::PageImage::from_name(image.name) != image) fail("page image name reads differently", input);
    if (i > 0 && doc.page_images[i - 1].page > image.page) fail("page images out of order", input);
  }
  for (size_t i = 0; i < doc.assets.size(); ++i) {
    const std::string& name = doc.assets[i];
    if (!name.starts_with("assets/") || name.ends_with('/')) fail("an asset outside assets/", input);
    if (i > 0 && doc.assets[i - 1] > name) fail("assets out of order", input);
  }

  // The limit is checked against what the markup inflates to, not against
  // what an archive declares.
  const uint64_t markup_size = doc.markup.size();
  auto at_limit = korvel::LoadedDocument::from_bytes(input, markup_size);
  if (!at_limit || !same(*at_limit, doc)) fail("a limit of the markup's size refuses it", input);
  if (markup_size > 0) {
    auto below = korvel::LoadedDocument::from_bytes(input, markup_size - 1);
    if (below || below.error().kind != korvel::LoadError::Kind::TooLarge) {
      fail("a limit below the markup's size does not refuse it as too large", input);
    }
  }
  return 0;
}
