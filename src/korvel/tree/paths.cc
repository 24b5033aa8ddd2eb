#include "korvel/tree/paths.h"

#include <charconv>

#include "korvel/text/text.h"

namespace korvel {
namespace {

// The child a step below the root selects, or none.
const Element* select_child(const Element& parent, std::string_view step) {
  size_t bracket = step.find('[');
  if (bracket == std::string_view::npos) {
    for (const Node& n : parent.children) {
      const Element* e = n.element();
      if (e && e->name == step) return e;
    }
    return nullptr;
  }

  std::string_view name = step.substr(0, bracket);
  std::string_view position_text = step.substr(bracket + 1);
  while (position_text.ends_with(']')) position_text.remove_suffix(1);
  auto position = read_u64(position_text);
  if (!position || *position == 0) return nullptr;

  uint64_t seen = 0;
  for (const Node& n : parent.children) {
    const Element* e = n.element();
    if (e && e->name == name && ++seen == *position) return e;
  }
  return nullptr;
}

}  // namespace

std::optional<NodeId> resolve_path(const Document& document, std::string_view path) {
  size_t begin = path.find_first_not_of('/');
  std::string_view rest = begin == std::string_view::npos ? std::string_view() : path.substr(begin);

  size_t slash = rest.find('/');
  if (rest.substr(0, slash) != document.root.name.view()) return std::nullopt;

  const Element* current = &document.root;
  while (slash != std::string_view::npos) {
    rest.remove_prefix(slash + 1);
    slash = rest.find('/');
    current = select_child(*current, rest.substr(0, slash));
    if (!current) return std::nullopt;
  }
  return current->id;
}

void append_path_step(std::string& path, std::string_view name, size_t position) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, position);
  (void)ec;
  path += '/';
  path += name;
  path += '[';
  path.append(digits, end);
  path += ']';
}

}  // namespace korvel
