// An open DocLang document: the parsed tree, what its file carried beside
// the markup, the undo stack of the edits applied, and cached findings.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/files/io.h"
#include "korvel/files/load.h"
#include "korvel/files/memory.h"
#include "korvel/session/edit.h"
#include "korvel/session/page_view.h"
#include "korvel/tree/node.h"
#include "korvel/validate/validate.h"
#include "korvel/views/blocks.h"

namespace korvel {

namespace internal {
class UndoStack;
}

struct SessionError {
  struct Io { std::string message; };
  struct Load { LoadError error; };
  struct Parse { ParseError error; };
  struct NotDocLang { std::string name; };
  // The tree would not fit in the memory left: refused before parsing.
  struct Memory { MemoryShortfall shortfall; };
  std::variant<Io, Load, Parse, NotDocLang, Memory> error;

  std::string message() const;
};

// Whether the tree parsed from the markup fits in the memory left. The
// markup is in memory already, and the parse takes it over without a copy:
// only what the tree adds to it counts.
std::expected<void, MemoryShortfall> check_tree_memory(std::string_view markup);

struct AppliedEdit {
  EditOp edit;
  NodeId target;
};

class Session {
 public:
  static std::expected<Session, SessionError> open(const std::filesystem::path& path);
  static std::expected<Session, SessionError> from_loaded(LoadedDocument loaded);
  // Takes over a document already parsed, as from_loaded would have parsed
  // it: without page images or an archive.
  static std::expected<Session, SessionError> from_document(Document document);

  const Document& document() const { return document_; }
  const std::vector<PageImage>& page_images() const { return page_images_; }
  uint64_t page_count() const;
  std::string markup() const;
  // Validates only when the document changed since the last call.
  const std::vector<Finding>& findings();
  // How many findings there are, keeping none: the cached count when there
  // is one, else a validation whose findings are freed on return.
  size_t finding_count() const;
  std::expected<void, SessionError> save_as(const std::filesystem::path& path);
  // Saves by handing the bytes (the markup, or the rebuilt archive) to
  // `write` instead of putting them at a path; for a target that must be
  // written to as it is, such as the program's own standard output.
  using ByteSink = std::function<std::expected<void, IoError>(std::string_view)>;
  std::expected<void, SessionError> save_to(const ByteSink& write);

  // One page of the current document, numbered from 1; none when the
  // document has no such page. Each reads the root's children once to find
  // the page, then that page's content only.
  std::optional<PageView> page_view(uint64_t number) const;
  std::optional<std::vector<Block>> page_blocks(uint64_t number) const;

  // Checks and applies one edit, pushing what reverts it; a refused edit
  // changes nothing.
  std::expected<AppliedEdit, EditError> apply(EditOp edit);
  // Reverts the last applied edit; none when there is none.
  std::optional<AppliedEdit> undo();
  // Reverts it as undo does, without handing the edit back: for callers
  // that undo many edits and need only the document. False when there is
  // none.
  bool revert_last();

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

 private:
  Session() = default;

  Document document_;
  std::vector<PageImage> page_images_;
  std::optional<std::string> archive_;
  std::optional<std::vector<Finding>> findings_;
  // The edits applied, oldest on the bottom; made by the first edit.
  std::unique_ptr<internal::UndoStack> undo_;
};

}  // namespace korvel
