/*
 * Converts between element handles and slash-separated paths such as /root/name[n]/…, where n is
 * the 1-based position among element siblings of the same name. resolve_path walks a path down
 * from the root, one child step at a time. PathWriter builds paths upward, caching each element's
 * position in a zero-initialised array indexed by slot and grown to the document's slot count.
 * Computing one position fills in every element sibling at once, so later queries are lookups. The
 * writer only holds a pointer, so the document must outlive it.
 */
#include "korvel/tree/paths.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <unordered_map>

#include "korvel/text/text.h"
#include "korvel/tree/internal/storage.h"

namespace korvel {
namespace {

// The child a step below the root selects, or none.
Element select_child(Element parent, std::string_view step) {
  // Without brackets the step picks the first element child of that name; "name[n]" picks the nth,
  // and any number of trailing ']' is stripped.
  size_t bracket = step.find('[');
  if (bracket == std::string_view::npos) {
    for (Node n : parent.children()) {
      if (n.is_element() && n.element().name() == step) return n.element();
    }
    return Element();
  }

  std::string_view name = step.substr(0, bracket);
  std::string_view position_text = step.substr(bracket + 1);
  while (position_text.ends_with(']')) position_text.remove_suffix(1);
  auto position = read_u64(position_text);
  // A position that doesn't read as a number, or is 0, selects nothing, since positions start at
  // 1.
  if (!position || *position == 0) return Element();

  uint64_t seen = 0;
  for (Node n : parent.children()) {
    if (n.is_element() && n.element().name() == name && ++seen == *position) return n.element();
  }
  return Element();
}

}  // namespace

std::optional<NodeId> resolve_path(const Document& document, std::string_view path) {
  Element current = document.root();
  if (!current) return std::nullopt;
  // Leading slashes are skipped, so "/a/b[2]" and "a/b[2]" resolve alike; the first step must
  // equal the root's name exactly, with no position.
  size_t begin = path.find_first_not_of('/');
  std::string_view rest = begin == std::string_view::npos ? std::string_view() : path.substr(begin);

  size_t slash = rest.find('/');
  if (rest.substr(0, slash) != current.name()) return std::nullopt;

  while (slash != std::string_view::npos) {
    rest.remove_prefix(slash + 1);
    slash = rest.find('/');
    current = select_child(current, rest.substr(0, slash));
    if (!current) return std::nullopt;
  }
  return current.id();
}

PathWriter::PathWriter(const Document& document) : document_(&document) {}

PathWriter::~PathWriter() = default;

uint64_t PathWriter::position(Element element) {
  KORVEL_CHECK(element, "the position of a null element handle was asked for");
  const internal::DocumentStorage& s = internal::storage_of(*document_);
  const uint32_t parent = s.node(element.ref()).parent;
  // The root has no parent and gets position 0, which append_path never writes.
  if (parent == internal::none) return 0;
  // calloc zeroes the new array, so 0 keeps meaning "not yet computed"; existing entries are
  // copied across when the slot count has grown.
  if (positions_size_ < s.slots.size()) {
    auto* grown = static_cast<uint32_t*>(std::calloc(s.slots.size(), sizeof(uint32_t)));
    if (grown == nullptr) throw std::bad_alloc();
    if (positions_size_ != 0) std::copy_n(positions_.get(), positions_size_, grown);
    positions_.reset(grown);
    positions_size_ = s.slots.size();
  }
  if (positions_[element.ref().index] == 0) {
    // Every element child of the parent is counted in one pass: by looking
    // back over the few names before it, or, among many siblings, in a
    // table of names.
    constexpr size_t few = 16;
    thread_local std::vector<NodeRef> siblings;
    siblings.clear();
    for (NodeRef child : s.child_refs(NodeRef{parent})) {
      if (s.node(child).type == NodeType::Element) siblings.push_back(child);
    }
    if (siblings.size() <= few) {
      for (size_t i = 0; i < siblings.size(); ++i) {
        const std::string_view name = s.name(siblings[i]);
        uint32_t position = 1;
        // Takes the nearest earlier sibling of the same name and adds one, e.g. names a, b, a give
        // 1, 1, 2; at most 16 siblings keeps this quadratic scan short.
        for (size_t j = i; j-- > 0;) {
          if (s.name(siblings[j]) == name) {
            position = positions_[siblings[j].index] + 1;
            break;
          }
        }
        positions_[siblings[i].index] = position;
      }
    } else {
      std::unordered_map<std::string_view, uint32_t> seen;
      for (NodeRef child : siblings) positions_[child.index] = ++seen[s.name(child)];
    }
  }
  return positions_[element.ref().index];
}

void PathWriter::append_path(Element element, std::string& out) {
  KORVEL_CHECK(element, "the path of a null element handle was asked for");
  const internal::DocumentStorage& s = internal::storage_of(*document_);
  ancestors_.clear();
  // Collects the element and each ancestor up to the root, so the root is last.
  for (NodeRef at = element.ref(); at; at = NodeRef{s.node(at).parent}) ancestors_.push_back(at);
  out += '/';
  out += s.name(ancestors_.back());
  // Walks from just below the root down to the element, writing each step as name[position], e.g.
  // "/r/c[2]" for the second c under root r; 24 bytes hold any uint64_t in decimal.
  for (size_t i = ancestors_.size() - 1; i-- > 0;) {
    const Element e = internal::StorageAccess::element(*document_, ancestors_[i]);
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, position(e));
    (void)ec;
    out += '/';
    out += s.name(e.ref());
    out += '[';
    out.append(digits, end);
    out += ']';
  }
}

std::string PathWriter::path(Element element) {
  std::string out;
  append_path(element, out);
  return out;
}

}  // namespace korvel
