// Text replacement in a run of children. The new run is planned first,
// from what the run holds and the value, and only then built and put in
// place, so a refused value changes nothing.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/session/inline.h"
#include "korvel/session/internal/edits.h"
#include "korvel/text/text.h"

namespace korvel::internal {

namespace {

// One node of the planned run: a new Text or CDATA node holding `text`,
// a copy of a node of the parsed fragment, or a node of the old run kept as
// it is.
struct Piece {
  enum class Kind : uint8_t { Text, CData, Import, Keep };
  Kind kind;
  std::string text;
  Node node;

  static Piece new_text(std::string text) { return {Kind::Text, std::move(text), {}}; }
  static Piece new_cdata(std::string text) { return {Kind::CData, std::move(text), {}}; }
  static Piece import(Node node) { return {Kind::Import, {}, node}; }
  static Piece keep(Node node) { return {Kind::Keep, {}, node}; }

  // A Text piece, or a fragment's Text node, whose text white space can
  // join; a joined fragment node becomes a new Text node without raw.
  bool is_text() const { return kind == Kind::Text || (kind == Kind::Import && node.type() == NodeType::Text); }
  void make_new_text() {
    if (kind == Kind::Import) {
      text = std::string(node.text());
      kind = Kind::Text;
    }
  }
};

bool is_text_or_cdata(Node n) { return n.type() == NodeType::Text || n.type() == NodeType::CData; }

// The whole run as the value: text and CDATA runs keep their outer white
// space (and their CDATA form); any other run becomes exactly the value.
std::vector<Piece> run_as_text(Children run, std::string_view value) {
  bool text_only = !run.empty();
  bool cdata = false;
  for (Node n : run) {
    text_only = text_only && is_text_or_cdata(n);
    cdata = cdata || n.type() == NodeType::CData;
  }
  std::vector<Piece> pieces;
  if (!text_only) {
    pieces.push_back(Piece::new_text(std::string(value)));
    return pieces;
  }
  std::string joined;
  for (Node n : run) joined += n.text();
  auto [lead, trail] = split_outer_whitespace(joined);
  if (cdata) {
    if (!lead.empty()) pieces.push_back(Piece::new_text(std::string(lead)));
    pieces.push_back(Piece::new_cdata(std::string(value)));
    if (!trail.empty()) pieces.push_back(Piece::new_text(std::string(trail)));
  } else {
    std::string text(lead);
    text += value;
    text += trail;
    pieces.push_back(Piece::new_text(std::move(text)));
  }
  return pieces;
}

void keep_outer_whitespace(Children run, std::vector<Piece>& pieces) {
  const std::string old = nodes_text(run);
  auto [lead, trail] = split_outer_whitespace(old);
  if (!lead.empty()) {
    if (!pieces.empty() && pieces.front().is_text()) {
      pieces.front().make_new_text();
      pieces.front().text.insert(0, lead);
    } else {
      pieces.insert(pieces.begin(), Piece::new_text(std::string(lead)));
    }
  }
  if (!trail.empty()) {
    if (!pieces.empty() && pieces.back().is_text()) {
      pieces.back().make_new_text();
      pieces.back().text += trail;
    } else {
      pieces.push_back(Piece::new_text(std::string(trail)));
    }
  }
}

// Where a pattern first occurs in text at or after `from`, in time linear
// in both (Knuth-Morris-Pratt): element texts and typed values are both
// untrusted, and a plain search is quadratic on texts like aaa...ab.
size_t find_linear(std::string_view text, std::string_view pattern, size_t from) {
  const size_t m = pattern.size();
  if (m == 0) return from <= text.size() ? from : std::string_view::npos;
  std::vector<uint32_t> border(m, 0);
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    border[i] = static_cast<uint32_t>(k);
  }
  for (size_t i = from, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != pattern[k]) k = border[k - 1];
    if (text[i] == pattern[k]) ++k;
    if (k == m) return i + 1 - m;
  }
  return std::string_view::npos;
}

// The substrings of a text that grows at its front, one byte at a time: a
// suffix automaton of the text reversed. Answers whether a pattern occurs
// in the text in time linear in the pattern.
class SubstringIndex {
 public:
  SubstringIndex() { states_.push_back({0, -1, -1}); }

  void prepend(unsigned char c) {
    const int cur = static_cast<int>(states_.size());
    states_.push_back({states_[last_].len + 1, -1, -1});
    int p = last_;
    while (p != -1 && step(p, c) == -1) {
      add_edge(p, c, cur);
      p = states_[p].link;
    }
    if (p == -1) {
      states_[cur].link = 0;
    } else {
      const int q = step(p, c);
      if (states_[p].len + 1 == states_[q].len) {
        states_[cur].link = q;
      } else {
        const int clone = static_cast<int>(states_.size());
        states_.push_back({states_[p].len + 1, states_[q].link, -1});
        for (int e = states_[q].first_edge; e != -1; e = edges_[e].next) add_edge(clone, edges_[e].byte, edges_[e].target);
        while (p != -1 && step(p, c) == q) {
          redirect(p, c, clone);
          p = states_[p].link;
        }
        states_[q].link = clone;
        states_[cur].link = clone;
      }
    }
    last_ = cur;
  }

  bool contains(std::string_view pattern) const {
    int s = 0;
    for (auto it = pattern.rbegin(); it != pattern.rend() && s != -1; ++it) s = step(s, static_cast<unsigned char>(*it));
    return s != -1;
  }

 private:
  struct State {
    int len;
    int link;
    int first_edge;
  };
  struct Edge {
    unsigned char byte;
    int target;
    int next;
  };

  int step(int s, unsigned char c) const {
    for (int e = states_[s].first_edge; e != -1; e = edges_[e].next) {
      if (edges_[e].byte == c) return edges_[e].target;
    }
    return -1;
  }
  void add_edge(int s, unsigned char c, int target) {
    edges_.push_back({c, target, states_[s].first_edge});
    states_[s].first_edge = static_cast<int>(edges_.size() - 1);
  }
  void redirect(int s, unsigned char c, int target) {
    for (int e = states_[s].first_edge; e != -1; e = edges_[e].next) {
      if (edges_[e].byte == c) edges_[e].target = target;
    }
  }

  std::vector<State> states_;
  std::vector<Edge> edges_;
  int last_ = 0;
};

// The run's elements found in the value by their texts, in order and each
// once, with the value's text between them; none when that fails.
//
// Each element's text must occur in what the elements before it left of
// the value, and must not occur again after that first occurrence. The
// first occurrences are found in one pass along the value; the second ones
// are looked for from the last element back, in an index of the value's
// tail that grows as the elements' occurrences move towards the front, so
// that the whole test stays linear in the value and the texts.
std::optional<std::vector<Piece>> keep_structure(Children run, std::string_view value) {
  struct Found {
    Node element;
    std::string text;
    size_t at;
  };
  std::vector<Found> found;
  size_t rest = 0;
  for (Node n : run) {
    if (is_text_or_cdata(n)) continue;
    if (!n.is_element()) return std::nullopt;
    std::string t = n.element().text();
    if (is_all_white_space(t)) return std::nullopt;
    const size_t at = find_linear(value, t, rest);
    if (at == std::string_view::npos) return std::nullopt;
    rest = at + t.size();
    found.push_back({n, std::move(t), at});
  }
  SubstringIndex tail;
  size_t tail_from = value.size();
  for (auto f = found.rbegin(); f != found.rend(); ++f) {
    const size_t after = f->at + f->text.size();
    while (tail_from > after) tail.prepend(static_cast<unsigned char>(value[--tail_from]));
    if (tail.contains(f->text)) return std::nullopt;
  }

  std::vector<Piece> pieces;
  size_t done = 0;
  for (const Found& f : found) {
    if (f.at > done) pieces.push_back(Piece::new_text(std::string(value.substr(done, f.at - done))));
    pieces.push_back(Piece::keep(f.element));
    done = f.at + f.text.size();
  }
  if (done < value.size()) pieces.push_back(Piece::new_text(std::string(value.substr(done))));
  keep_outer_whitespace(run, pieces);
  return pieces;
}

}  // namespace

std::pair<std::string_view, std::string_view> split_outer_whitespace(std::string_view text) {
  const std::string_view core = trim_white_space(text);
  if (core.empty()) return {};
  const size_t lead = static_cast<size_t>(core.data() - text.data());
  return {text.substr(0, lead), text.substr(lead + core.size())};
}

std::expected<UndoRecord::Children, EditError> replace_run(Document& document, NodeRef parent, size_t begin,
                                                           size_t end, std::span<const NodeRef> nodes) {
  UndoRecord::Children record{parent, begin, 0, {}};
  if (begin == end && nodes.empty()) return record;
  // New nodes only (the head property and bounds edits make theirs): one
  // change does it.
  const bool fresh = std::ranges::none_of(nodes, [&](NodeRef n) { return document.node(n).parent().ref() == parent; });
  if (begin == end || fresh) {
    auto taken = document.replace_children(parent, begin, end, nodes);
    if (!taken) return std::unexpected(EditError{EditError::NotApplied{std::move(taken.error())}});
    record.taken = std::move(*taken);
    record.inserted = nodes.size();
    return record;
  }
  // Taken out first, so that nodes of the old run can stand in the new one.
  auto taken = document.replace_children(parent, begin, end, {});
  if (!taken) return std::unexpected(EditError{EditError::NotApplied{taken.error()}});
  record.taken = std::move(*taken);
  if (nodes.empty()) return record;
  if (auto put = document.replace_children(parent, begin, begin, nodes); !put) {
    // The run goes back where it was just taken from, so the document is
    // as before the edit.
    if (auto back = document.replace_children(parent, begin, begin, record.taken); !back) {
      broken_invariant("putting back a run", back.error().message());
    }
    return std::unexpected(EditError{EditError::NotApplied{put.error()}});
  }
  record.inserted = nodes.size();
  return record;
}

std::expected<UndoRecord::Children, EditError> insert_node(Document& document, NodeRef parent, size_t at,
                                                           NodeRef node) {
  if (auto put = document.insert_child(parent, at, node); !put) {
    return std::unexpected(EditError{EditError::NotApplied{put.error()}});
  }
  return UndoRecord::Children{parent, at, 1, {}};
}

std::expected<UndoRecord::Children, EditError> remove_node(Document& document, NodeRef parent, size_t at) {
  auto taken = document.remove_child(parent, at);
  if (!taken) return std::unexpected(EditError{EditError::NotApplied{taken.error()}});
  return UndoRecord::Children{parent, at, 0, {*taken}};
}

std::expected<UndoRecord::Children, EditError> set_run_text(Document& document, NodeRef parent, size_t start,
                                                            size_t end, std::string_view value) {
  const Children run = document.element(parent).children().slice(start, end);
  bool inline_only = true;
  bool any_element = false;
  bool text_only = true;
  for (Node n : run) {
    any_element = any_element || n.is_element();
    text_only = text_only && is_text_or_cdata(n);
    inline_only = inline_only && is_inline_only(n);
  }

  std::optional<Document> fragment;
  std::vector<Piece> pieces;
  if (inline_only && any_element) {
    auto parsed = parse_inline_markup(value);
    if (!parsed) return std::unexpected(EditError{EditError::Inline{std::move(parsed.error())}});
    fragment = std::move(*parsed);
    for (Node n : fragment->root().children()) pieces.push_back(Piece::import(n));
    keep_outer_whitespace(run, pieces);
  } else if (text_only) {
    pieces = run_as_text(run, value);
  } else if (auto kept = keep_structure(run, value)) {
    pieces = std::move(*kept);
  } else {
    pieces = run_as_text(run, value);
  }

  std::vector<NodeRef> nodes;
  nodes.reserve(pieces.size());
  for (const Piece& p : pieces) {
    switch (p.kind) {
      case Piece::Kind::Text:
        nodes.push_back(document.create_text(p.text));
        break;
      case Piece::Kind::CData:
        nodes.push_back(document.create_cdata(p.text));
        break;
      case Piece::Kind::Import:
        nodes.push_back(document.import(p.node));
        break;
      case Piece::Kind::Keep:
        nodes.push_back(p.node.ref());
        break;
    }
  }
  return replace_run(document, parent, start, end, nodes);
}

}  // namespace korvel::internal
