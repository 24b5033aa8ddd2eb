/*
 * Checks an element's children against a content model chosen by its kind. make_models builds a
 * compile-time table that gives each kind three things: whether text is allowed, whether a head of
 * leading elements is checked, and a ChildRule. Kinds left out get the default model, which takes
 * neither text nor child elements. check_content reports non-blank text where the model bars it.
 * It then lets check_element_head judge the head and return where the body starts, and dispatches
 * on the rule to a body checker; every finding is pushed against the element being checked.
 */
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/text/text.h"
#include "korvel/validate/internal/schema.h"

namespace korvel {
namespace {

// How the body after the head is judged: None takes no child elements, Any takes all of them, Set
// takes those in ContentModel::set, and each of the other four has its own checker below.
enum class ChildRule : uint8_t { None, Any, Set, Root, ListBody, GridBody, PictureBody, Divider };

// Sets of kinds as bit masks over the kind numbers.
using KindSet = uint64_t;

// One bit per kind number, so kind numbers must stay below 64 for the shift to be defined.
constexpr KindSet bit(ElementKind k) { return KindSet{1} << k.value; }
// Every kind numbered from first to last, both ends included, so each set below holds whatever
// kinds sit between its two ends in the kind numbering.
constexpr KindSet range(ElementKind first, ElementKind last) {
  KindSet s = 0;
  for (unsigned v = first.value; v <= last.value; ++v) s |= KindSet{1} << v;
  return s;
}

constexpr KindSet inline_formatting = range(kind::bold, kind::rtl);
constexpr KindSet inline_only = bit(kind::content) | inline_formatting;
constexpr KindSet any_block =
    range(kind::text, kind::picture) | range(kind::group, kind::value);  // not marker, not hint
constexpr KindSet marker_set = inline_only | bit(kind::checkbox);
// flow, used by text-like kinds and by list and grid items, takes the whole range from text to
// hint, so it also admits marker and hint, which any_block leaves out.
constexpr KindSet flow = inline_only | range(kind::text, kind::hint) | bit(kind::checkbox);
constexpr KindSet code_body = inline_only | bit(kind::field_region) | range(kind::formula, kind::marker) |
                              range(kind::field_heading, kind::hint) | bit(kind::checkbox);
constexpr KindSet field = inline_formatting | range(kind::text, kind::hint) | bit(kind::checkbox);
constexpr KindSet content_only = bit(kind::content);
constexpr KindSet otsl_tokens = range(kind::fcel, kind::nl);
// Kinds that belong only in an element head; check_child reports them separately so that the
// message says where they go.
constexpr KindSet head_kinds = range(kind::caption, kind::layer);

// text_allowed says whether non-blank text or CDATA may sit among the children; head_checked says
// whether check_element_head runs first, with its returned index starting the body.
struct ContentModel {
  bool text_allowed = false;
  bool head_checked = false;
  ChildRule children = ChildRule::None;
  KindSet set = 0;  // for ChildRule::Set
};

constexpr std::array<ContentModel, ElementKind::count> make_models() {
  std::array<ContentModel, ElementKind::count> m{};  // default: no text, no head, empty
  auto set = [&](ElementKind k, bool text, bool head, ChildRule rule, KindSet s = 0) {
    m[k.value] = ContentModel{text, head, rule, s};
  };
  set(kind::doclang, false, false, ChildRule::Root);
  set(kind::head, true, false, ChildRule::Any);
  set(kind::custom, false, false, ChildRule::Any);
  set(kind::content, true, false, ChildRule::None);
  // These eight block kinds share one model: text, a head, then flow children.
  for (ElementKind k : {kind::text, kind::heading, kind::footnote, kind::page_header, kind::page_footer,
                        kind::key, kind::value, kind::caption}) {
    set(k, true, true, ChildRule::Set, flow);
  }
  for (ElementKind k : {kind::field_region, kind::field_heading, kind::field_item}) {
    set(k, true, true, ChildRule::Set, field);
  }
  set(kind::formula, true, true, ChildRule::Set, code_body);
  set(kind::code, true, true, ChildRule::Set, code_body);
  set(kind::marker, true, true, ChildRule::Set, marker_set);
  set(kind::group, false, true, ChildRule::Set, any_block);
  set(kind::hint, true, false, ChildRule::Set, inline_only);
  // Every kind numbered from bold to rtl may hold text and inline content only.
  for (uint8_t v = kind::bold.value; v <= kind::rtl.value; ++v) {
    set(ElementKind{v}, true, false, ChildRule::Set, inline_only);
  }
  set(kind::description, true, false, ChildRule::Set, content_only);
  set(kind::summary, true, false, ChildRule::Set, content_only);
  set(kind::list, true, true, ChildRule::ListBody);
  set(kind::table, true, true, ChildRule::GridBody);
  set(kind::index, true, true, ChildRule::GridBody);
  set(kind::tabular, true, false, ChildRule::GridBody);
  set(kind::picture, true, true, ChildRule::PictureBody);
  set(kind::ldiv, false, false, ChildRule::Divider);
  return m;
}

constexpr std::array<ContentModel, ElementKind::count> models = make_models();

// The none kind is never in a set, so an element of unknown kind fails every check_child.
bool contains(KindSet s, ElementKind k) { return !k.is_none() && (s & bit(k)) != 0; }

std::string angle(std::string_view name) {
  std::string s = "<";
  s += name;
  s += '>';
  return s;
}

// The verdict on one child of `element` under the set `allowed`.
void check_child(Element element, const ChildElement& c, KindSet allowed,
                 std::vector<Finding>& findings) {
  ElementKind k = c.kind;
  // A child outside the set gives exactly one finding: not a DocLang element, a head kind out of
  // place, or plainly not allowed.
  if (contains(allowed, k)) return;
  std::string_view child = c.element(element.document()).name();
  if (k.is_none()) {
    push_schema_finding(findings, element, angle(child) + " is not a DocLang element");
  } else if (contains(head_kinds, k)) {
    push_schema_finding(findings, element,
                        angle(child) + " belongs in the element head of " + angle(element.name()) +
                            ", before any content");
  } else {
    push_schema_finding(findings, element, angle(child) + " is not allowed in " + angle(element.name()));
  }
}

// The first 30 characters of a text, all of it when shorter.
std::string_view excerpt(std::string_view s) {
  // Steps with next_char up to thirty times or until the end, so the cut falls where next_char
  // stops rather than at a byte count.
  size_t end = 0;
  for (int n = 0; n < 30 && end < s.size(); ++n) next_char(s, end);
  return s.substr(0, end);
}

// Gives at most one finding, for the first Text or CDATA node that is not blank, quoting it
// trimmed and cut by excerpt; comments and other node types are passed over.
void check_text(Element element, Children nodes, std::vector<Finding>& findings) {
  for (Node node : nodes) {
    NodeType type = node.type();
    if (type != NodeType::Text && type != NodeType::CData) continue;
    std::string_view text = node.text();
    if (is_blank(text)) continue;
    std::string_view trimmed = trim_white_space(text);
    std::string message = angle(element.name()) + " does not allow text content (";
    append_quoted(message, excerpt(trimmed));
    message += ')';
    push_schema_finding(findings, element, std::move(message));
    return;
  }
}

void check_root_body(Element element, ChildElements children,
                     std::vector<Finding>& findings) {
  // page_break may appear anywhere and head only at index 0, so <doclang><text/><head/> gives the
  // head finding; every other child must be a block kind.
  for (size_t i = 0; i < children.size(); ++i) {
    ElementKind k = children[i].kind;
    if (k == kind::page_break) continue;
    if (k == kind::head) {
      if (i > 0) push_schema_finding(findings, element, "<head> must be the first child of <doclang>");
      continue;
    }
    check_child(element, children[i], any_block, findings);
  }
}

// Walks list items, each begun by <ldiv>, or grid cells, each begun by an OTSL token. With
// children [text, ldiv, text] and start 0, the first text begins nothing and gives the opening
// finding but is still checked against flow, which it passes; the ldiv then hands index 2 to
// check_element_head, and checking resumes at the index it returns.
void check_items(Element element, bool is_list, ChildElements children,
                 size_t start, std::vector<Finding>& findings) {
  auto begins = [&](size_t i) {
    return is_list ? children[i].kind == kind::ldiv : contains(otsl_tokens, children[i].kind);
  };
  // An empty body after the head gives no finding.
  if (start >= children.size()) return;
  if (!begins(start)) {
    std::string message = is_list ? "a list item begins with <ldiv>; found " : "a cell begins with an OTSL token; found ";
    message += angle(children[start].element(element.document()).name());
    push_schema_finding(findings, element, std::move(message));
  }
  size_t i = start;
  while (i < children.size()) {
    if (begins(i)) {
      i = check_element_head(element, children, i + 1, findings);
    } else {
      check_child(element, children[i], flow, findings);
      ++i;
    }
  }
}

void check_picture_body(Element element, ChildElements children,
                        size_t start, std::vector<Finding>& findings) {
  // Accepts at most one src and then at most one tabular, in that order, before the flow content.
  // [tabular, src] passes the tabular at index 0 but reports the src at index 1.
  size_t i = start;
  if (i < children.size() && children[i].kind == kind::src) ++i;
  if (i < children.size() && children[i].kind == kind::tabular) ++i;
  for (; i < children.size(); ++i) {
    ElementKind k = children[i].kind;
    if (k == kind::src) {
      push_schema_finding(findings, element, "<src> must come first in the picture body");
    } else if (k == kind::tabular) {
      push_schema_finding(findings, element, "<tabular> must directly follow <src>, or come first without one");
    } else {
      check_child(element, children[i], flow, findings);
    }
  }
}

void check_divider(Element element, ChildElements children,
                   std::vector<Finding>& findings) {
  for (size_t i = 0; i < children.size(); ++i) {
    // Only a marker at index 0 is accepted; every other child, a second marker included, gives its
    // own finding.
    if (i == 0 && children[i].kind == kind::marker) continue;
    push_schema_finding(findings, element,
                        "<ldiv> may hold one <marker> and nothing else; found " + angle(children[i].element(element.document()).name()));
  }
}

}  // namespace

void check_content(Element element, ElementKind kind, Children nodes, ChildElements children,
                   std::vector<Finding>& findings) {
  // Without children there is nothing to judge: no text, no head, no body.
  if (kind.is_none() || nodes.empty()) return;
  // Unlisted kinds read the default model, so for them any child element gives the empty-element
  // finding.
  const ContentModel& model = models[kind.value];
  // Only when some children are no elements can any be text.
  if (!model.text_allowed && nodes.size() != children.size()) check_text(element, nodes, findings);
  // body is the index of the first child after the head, or 0 when the model checks no head; the
  // Root and Divider rules ignore it and walk from 0.
  size_t body = model.head_checked ? check_element_head(element, children, 0, findings) : 0;
  switch (model.children) {
    case ChildRule::None:
      // Only the first child element is named, so there is one finding however many children there
      // are.
      if (!children.empty()) {
        push_schema_finding(findings, element,
                            angle(element.name()) + " is an empty element; " + angle(children[0].element(element.document()).name()) +
                                " is not allowed inside it");
      }
      break;
    case ChildRule::Any:
      break;
    case ChildRule::Set:
      for (size_t i = body; i < children.size(); ++i) {
        check_child(element, children[i], model.set, findings);
      }
      break;
    case ChildRule::Root:
      check_root_body(element, children, findings);
      break;
    case ChildRule::ListBody:
      check_items(element, true, children, body, findings);
      break;
    case ChildRule::GridBody:
      check_items(element, false, children, body, findings);
      break;
    case ChildRule::PictureBody:
      check_picture_body(element, children, body, findings);
      break;
    case ChildRule::Divider:
      check_divider(element, children, findings);
      break;
  }
}

}  // namespace korvel
