// libFuzzer target for rewrite_archive. The input is the new markup, a
// NUL byte, then the bytes of an archive.
//
// Properties: nothing crashes, whatever the bytes; a rebuilt archive loads
// back with LoadedDocument::from_bytes holding exactly the new markup
// (refused as not UTF-8 when the markup is not), with the page images and
// assets the archive had when it loaded before; rebuilding the rebuilt
// archive around the same markup gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvel/files/archive.h"
#include "korvel/files/load.h"
#include "korvel/text/text.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rewrite_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string_view markup = input.substr(0, nul);
  const std::string_view archive = input.substr(nul + 1);

  auto rebuilt = korvel::rewrite_archive(archive, markup);
  if (!rebuilt) {
    if (rebuilt.error().message().empty()) fail("empty error message");
    return 0;
  }
  auto reloaded = korvel::LoadedDocument::from_bytes(*rebuilt);
  if (!korvel::is_utf8(markup)) {
    if (reloaded || reloaded.error().kind != korvel::LoadError::Kind::NotUtf8) {
      fail("markup that is not UTF-8 does not come back refused as such");
    }
    return 0;
  }
  if (!reloaded) fail("the rebuilt archive does not load");
  if (!reloaded->is_archive || reloaded->markup != markup) fail("the rebuilt archive holds other markup");
  if (auto before = korvel::LoadedDocument::from_bytes(archive)) {
    if (before->is_archive &&
        (reloaded->page_images != before->page_images || reloaded->assets != before->assets)) {
      fail("the rebuilt archive has other page images or assets");
    }
  }

  auto again = korvel::rewrite_archive(*rebuilt, markup);
  if (!again) fail("the rebuilt archive cannot be rebuilt");
  if (*again != *rebuilt) fail("rebuilding twice gives other bytes");
  return 0;
}
