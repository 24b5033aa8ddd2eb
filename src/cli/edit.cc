#include "cli/edit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "cli/drivers.h"
#include "cli/markup.h"
#include "cli/out.h"
#include "korvel/files/save.h"
#include "korvel/session/session.h"
#include "korvel/text/text.h"
#include "korvel/tree/paths.h"

namespace korvel {

namespace {

using Parsed = std::expected<EditOp, std::string>;

// The words of one edit text, read left to right; each read fails at once
// with its message, before the next word is looked at.
class Words {
 public:
  Words(const Document& document, std::string_view text)
      : document_(document), text_(text), words_(split_edit_words(text)) {}

  bool empty() const { return words_.empty(); }
  const std::string& form() const { return words_.front(); }

  std::expected<std::string, std::string> word() {
    if (next_ >= words_.size()) return std::unexpected("edit " + korvel::quoted(text_) + " is incomplete");
    return words_[next_++];
  }
  std::expected<NodeId, std::string> path() {
    auto w = word();
    if (!w) return std::unexpected(w.error());
    auto id = resolve_path(document_, *w);
    if (!id) return std::unexpected("no element at " + *w);
    return *id;
  }
  std::expected<uint64_t, std::string> index() {
    auto w = word();
    if (!w) return std::unexpected(w.error());
    auto n = read_u64(*w);
    if (!n) return std::unexpected(*w + " is not an index");
    return *n;
  }
  std::expected<ElementKind, std::string> kind() {
    auto w = word();
    if (!w) return std::unexpected(w.error());
    ElementKind k = ElementKind::from_name(*w);
    if (k.is_none()) return std::unexpected(*w + " is not a DocLang element");
    return k;
  }
  std::expected<CellKind, std::string> cell_kind() {
    auto w = word();
    if (!w) return std::unexpected(w.error());
    static constexpr std::array<std::string_view, 6> tokens = {"fcel", "ecel", "ched", "rhed", "corn", "srow"};
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (*w == tokens[i]) return CellKind(static_cast<CellKind::Value>(i));
    }
    return std::unexpected(*w + " is not a cell token");
  }
  std::expected<std::optional<std::string>, std::string> optional_value() {
    auto w = word();
    if (!w) return std::unexpected(w.error());
    if (*w == "-") return std::nullopt;
    return std::optional<std::string>(std::move(*w));
  }
  std::expected<std::optional<std::array<uint32_t, 4>>, std::string> bounds() {
    auto first = word();
    if (!first) return std::unexpected(first.error());
    if (*first == "-") return std::nullopt;
    std::array<uint32_t, 4> v{};
    for (size_t k = 0; k < 4; ++k) {
      std::string w;
      if (k == 0) {
        w = *first;
      } else {
        auto next = word();
        if (!next) return std::unexpected(next.error());
        w = std::move(*next);
      }
      auto n = read_u32(w);
      if (!n) return std::unexpected(w + " is not a grid value");
      v[k] = *n;
    }
    return v;
  }

 private:
  const Document& document_;
  std::string_view text_;
  std::vector<std::string> words_;
  size_t next_ = 1;
};

// Unwraps one read or returns its message from the enclosing function.
#define KORVEL_READ(var, expr)                       \
  auto var##_read = (expr);                          \
  if (!var##_read) return std::unexpected(std::move(var##_read.error())); \
  auto var = std::move(*var##_read)

Parsed read_form(Words& w) {
  const std::string form = w.form();
  if (form == "text") {
    KORVEL_READ(node, w.path());
    KORVEL_READ(value, w.word());
    return EditOp{EditOp::Text{node, std::move(value)}};
  }
  if (form == "attr") {
    KORVEL_READ(node, w.path());
    KORVEL_READ(name, w.word());
    KORVEL_READ(value, w.optional_value());
    return EditOp{EditOp::Attr{node, std::move(name), std::move(value)}};
  }
  if (form == "label" || form == "layer") {
    KORVEL_READ(node, w.path());
    KORVEL_READ(value, w.optional_value());
    if (form == "label") return EditOp{EditOp::Label{node, std::move(value)}};
    return EditOp{EditOp::Layer{node, std::move(value)}};
  }
  if (form == "bounds") {
    KORVEL_READ(node, w.path());
    KORVEL_READ(value, w.bounds());
    return EditOp{EditOp::Bounds{node, value}};
  }
  if (form == "rename") {
    KORVEL_READ(node, w.path());
    KORVEL_READ(k, w.kind());
    return EditOp{EditOp::Rename{node, k}};
  }
  if (form == "move") {
    KORVEL_READ(node, w.path());
    KORVEL_READ(parent, w.path());
    KORVEL_READ(index, w.index());
    return EditOp{EditOp::Move{node, parent, index}};
  }
  if (form == "insert") {
    KORVEL_READ(parent, w.path());
    KORVEL_READ(index, w.index());
    KORVEL_READ(k, w.kind());
    return EditOp{EditOp::Insert{parent, index, k}};
  }
  if (form == "remove") {
    KORVEL_READ(node, w.path());
    return EditOp{EditOp::Remove{node}};
  }
  if (form == "cell" || form == "cellkind") {
    KORVEL_READ(node, w.path());
    KORVEL_READ(row, w.index());
    KORVEL_READ(col, w.index());
    if (form == "cellkind") {
      KORVEL_READ(k, w.cell_kind());
      return EditOp{EditOp::CellKind{node, row, col, k}};
    }
    KORVEL_READ(value, w.word());
    return EditOp{EditOp::Cell{node, row, col, std::move(value)}};
  }
  if (form == "item") {
    KORVEL_READ(node, w.path());
    KORVEL_READ(n, w.index());
    KORVEL_READ(value, w.word());
    return EditOp{EditOp::Item{node, n, std::move(value)}};
  }
  return std::unexpected(form + " is not an edit");
}

#undef KORVEL_READ

// A target that is korvel's standard input is refused before anything is
// written.
std::expected<void, std::string> refuse_own_input(const std::string& target, std::optional<int> stream) {
  if (!stream && is_own_input(target)) {
    return std::unexpected(file_error(target, "the target is korvel's standard input"));
  }
  return {};
}

// A target that is korvel's own standard output or error (/dev/stdout, or
// the file output is redirected to), as `stream` names it, gets the bytes
// through that stream, in order with everything printed there; saving
// over it would replace the link or the file the stream writes to.
std::expected<void, std::string> save(Session& session, const std::string& target, std::optional<int> stream) {
  auto saved = !stream ? session.save_as(target)
                       : session.save_to([&stream](std::string_view bytes) -> std::expected<void, IoError> {
                           if (*stream == STDOUT_FILENO) {
                             out(bytes);
                           } else {
                             err(bytes);
                           }
                           return {};
                         });
  if (!saved) return std::unexpected(file_error(target, saved.error().message()));
  return {};
}

bool is_character_device(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

std::vector<std::string> split_edit_words(std::string_view text) {
  const std::string owned = is_utf8(text) ? std::string() : lossy(text);
  if (!owned.empty()) text = owned;
  std::vector<std::string> words;
  std::string current;
  bool in_quotes = false;
  bool started = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    const char32_t c = next_char(text, i);
    if (c == U'"') {
      in_quotes = !in_quotes;
      started = true;
    } else if (!in_quotes && is_white_space(c)) {
      if (started) words.push_back(std::move(current));
      current.clear();
      started = false;
    } else {
      current.append(text.substr(at, i - at));
      started = true;
    }
  }
  if (started) words.push_back(std::move(current));
  return words;
}

std::expected<EditOp, std::string> parse_edit(const Document& document, std::string_view text) {
  Words words(document, text);
  if (words.empty()) return std::unexpected("edit " + korvel::quoted(text) + " is incomplete");
  return read_form(words);
}

Outcome run_edit(EditCommand command) {
  auto session = Session::open(command.file);
  if (!session) return std::unexpected(file_error(command.file, session.error().message()));
  // Only the comparison after undoing needs the opened markup; writing out
  // the whole document is as costly as the save, and the text as large.
  const std::optional<std::string> opened = command.undo ? std::optional(session->markup()) : std::nullopt;

  uint32_t applied = 0;
  for (const std::string& text : command.edits) {
    auto edit = parse_edit(session->document(), text);
    if (!edit) return std::unexpected(std::move(edit.error()));
    auto done = session->apply(std::move(*edit));
    if (!done) return std::unexpected("edit " + korvel::quoted(text) + ": " + done.error().message());
    ++applied;
  }
  if (command.undo) {
    for (uint32_t k = 0; k < applied; ++k) session->undo();
    const bool same = session->document().compare_markup(*opened).equal;
    out(std::to_string(applied) + " edits applied and undone; document " + (same ? "matches" : "DIFFERS FROM") +
        " the original\n");
    return same ? 0 : 1;
  }
  if (!command.out) {
    out(session->markup());
    return 0;
  }
  const std::optional<int> stream = own_output_stream(*command.out);
  if (auto refused = refuse_own_input(*command.out, stream); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  // Validation walks the whole document, so only the line that reports
  // the findings asks for them. They are counted before anything is
  // written, so that memory running out in validation leaves the target
  // as it was; and only counted, so that they are freed before the save
  // needs the room.
  const size_t findings = session->finding_count();
  // Composed ahead of the save, as composing allocates: once the target is
  // saved, memory running out must not turn the save into a failure.
  const std::string report = std::to_string(applied) + " edits applied, " + std::to_string(findings) +
                             " findings, written to " + lossy(*command.out) + "\n";
  if (auto saved = save(*session, *command.out, stream); !saved) return std::unexpected(std::move(saved.error()));
  // The report line never follows the markup into the same stream, unless
  // that is a device (/dev/null, a terminal), which keeps nothing of it.
  if (stream == STDOUT_FILENO && !is_character_device(STDOUT_FILENO)) {
    err(report);
  } else {
    out(report);
  }
  return 0;
}

}  // namespace korvel
