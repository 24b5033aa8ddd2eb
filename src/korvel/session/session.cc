/*
 * Opens a DocLang file into a Session and saves it back. open reads the file, from_loaded checks
 * memory and parses the markup, and from_document checks the root element. Each stage returns the
 * first failure as one SessionError alternative, and a later stage runs only after an earlier one
 * succeeded. Findings are validated on demand and cached in findings_. An archive session keeps
 * the archive's bytes: each save rebuilds the archive from them and the current markup, and a
 * successful save replaces them.
 */
#include "korvel/session/session.h"

#include "korvel/files/archive.h"
#include "korvel/files/io.h"
#include "korvel/files/save.h"
#include "korvel/session/internal/counters.h"
#include "korvel/session/internal/undo_stack.h"
#include "korvel/text/text.h"
#include "korvel/tree/pages.h"

namespace korvel {
namespace {

// Counts each call to validated, for every session in the process; tests read it through
// internal::session_validations and compare differences, not totals.
uint64_t validations = 0;

// Schema findings come before rule findings in the list, in the order the two layers run.
std::vector<Finding> validated(const Document& document) {
  ++validations;
  std::vector<Finding> found;
  validate_schema(document, found);
  validate_rules(document, found);
  return found;
}

}  // namespace

uint64_t internal::session_validations() { return validations; }

std::string SessionError::message() const {
  struct Text {
    std::string operator()(const Io& e) const { return e.message; }
    std::string operator()(const Load& e) const { return e.error.message(); }
    std::string operator()(const Parse& e) const { return e.error.message(); }
    std::string operator()(const NotDocLang& e) const { return "root element is <" + e.name + ">, not <doclang>"; }
    std::string operator()(const Memory& e) const { return e.shortfall.message(); }
  };
  // Io passes its text through unchanged; NotDocLang builds one from the root name, e.g. "root
  // element is <DocLang>, not <doclang>".
  return std::visit(Text{}, error);
}

std::expected<void, MemoryShortfall> check_tree_memory(std::string_view markup) {
  const uint64_t estimate = Document::memory_estimate(markup);
  // Asks only for what the tree adds beyond the markup: an estimate of 1000 for 300 bytes of
  // markup asks for 700. An estimate at or below the markup size asks for 0 rather than wrapping
  // the unsigned subtraction.
  return check_memory(estimate > markup.size() ? estimate - markup.size() : 0);
}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

std::expected<Session, SessionError> Session::open(const std::filesystem::path& path) {
  auto io_error = [](std::string&& text) { return std::unexpected(SessionError{SessionError::Io{std::move(text)}}); };
  auto load_error = [](LoadError&& e) { return std::unexpected(SessionError{SessionError::Load{std::move(e)}}); };

  auto input = OpenedInput::open(path);
  if (!input) {
    // An Io-kind load failure becomes SessionError::Io with only its payload text, so a missing
    // file reports the OS message alone; every other kind stays Load.
    if (input.error().kind == LoadError::Kind::Io) return io_error(std::move(input.error().payload));
    return load_error(std::move(input.error()));
  }
  // An archive is kept whole, so it is read whole.
  std::string& bytes = input->bytes;
  const bool archive = input->archive;
  // Markup is read with max_markup_size as the limit; an archive is read with no limit.
  auto read = input->file.read_to_end(bytes, archive ? SIZE_MAX : max_markup_size);
  if (!read) return io_error(std::move(read.error().text));

  // The archive is kept for saving, so the loader reads it in place; markup
  // becomes the document's text without a copy.
  auto loaded = archive ? LoadedDocument::from_bytes(bytes) : LoadedDocument::take_bytes(std::move(bytes));
  // A loader failure keeps its LoadError as the Load alternative.
  if (!loaded) return load_error(std::move(loaded.error()));
  auto session = from_loaded(std::move(*loaded));
  // archive_ is set only for an archive and only once the session exists; its presence is what
  // makes save_to rebuild an archive.
  if (session && archive) session->archive_ = std::move(bytes);
  return session;
}

std::expected<Session, SessionError> Session::from_loaded(LoadedDocument loaded) {
  // Checked before parsing, so a tree that does not fit is refused before any of it is built.
  if (auto fits = check_tree_memory(loaded.markup); !fits) {
    return std::unexpected(SessionError{SessionError::Memory{fits.error()}});
  }
  auto document = Document::parse(std::move(loaded.markup));
  if (!document) return std::unexpected(SessionError{SessionError::Parse{std::move(document.error())}});
  auto session = from_document(std::move(*document));
  // Page images come only from the loaded file; from_document leaves them empty.
  if (session) session->page_images_ = std::move(loaded.page_images);
  return session;
}

std::expected<Session, SessionError> Session::from_document(Document document) {
  // Only the unprefixed name counts: x:doclang is refused although its
  // local name matches.
  std::string_view name = document.root().name();
  // The comparison is exact and case-sensitive, so <DocLang/> is refused as well.
  if (name != "doclang") return std::unexpected(SessionError{SessionError::NotDocLang{std::string(name)}});
  Session session;
  session.document_ = std::move(document);
  return session;
}

uint64_t Session::page_count() const { return page_ranges(document_).size(); }

std::string Session::markup() const { return document_.markup(); }

const std::vector<Finding>& Session::findings() {
  // Nothing here clears findings_, so once filled, every call returns a reference to the same
  // cached vector.
  if (!findings_) findings_ = validated(document_);
  return *findings_;
}

// Being const, it never fills the cache: with none, each call validates again, bumps the counter,
// and frees the list on return.
size_t Session::finding_count() const { return findings_ ? findings_->size() : validated(document_).size(); }

std::expected<void, SessionError> Session::save_as(const std::filesystem::path& path) {
  return save_to([&path](std::string_view bytes) { return save_atomically(path, bytes); });
}

std::expected<void, SessionError> Session::save_to(const ByteSink& write) {
  std::string text = markup();
  std::optional<std::string> rebuilt;
  if (archive_) {
    auto bytes = rewrite_archive(*archive_, text);
    if (!bytes) return std::unexpected(SessionError{SessionError::Load{std::move(bytes.error())}});
    rebuilt = std::move(*bytes);
  }
  // An archive session writes the rebuilt archive; a markup session writes the markup text itself.
  auto saved = write(rebuilt ? std::string_view(*rebuilt) : std::string_view(text));
  // On a failed write archive_ is left as it was, so the session can still save elsewhere.
  if (!saved) return std::unexpected(SessionError{SessionError::Io{std::move(saved.error().text)}});
  // The next save starts from what is now on disk.
  if (rebuilt) archive_ = std::move(rebuilt);
  return {};
}

}  // namespace korvel
