// Thread references and thread hosts, location values and location blocks,
// field nesting and the order of a picture's body.
//
// Location arithmetic is plain IEEE: a value or resolution that is not a
// number reads as NaN, every comparison with NaN fails, and a zero
// resolution divides to an infinity (or NaN for 0/0). Each condition below
// is written as the passing case, so that a NaN anywhere lands in the
// reporting branch.

#include <algorithm>
#include <string>
#include <limits>
#include <unordered_map>

#include "korvel/text/text.h"
#include "korvel/validate/numbers.h"
#include "korvel/validate/rules.h"

namespace korvel {
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// A location's own resolution when it states one, else the default of its
// axis (x for even indexes, y for odd ones).
double effective_resolution(const RuleContext& context, const Element& location, size_t index) {
  if (auto r = location.attribute("resolution")) return parse_real(*r);
  return index % 2 == 0 ? context.default_x : context.default_y;
}

double location_value(const Element& location) {
  auto v = location.attribute("value");
  return v ? parse_real(*v) : not_a_number;
}

}  // namespace

void check_xref_href_exclusivity(RuleContext& context, const ElementVisit& visit, const ElementChildren& children) {
  bool xref = std::ranges::find(children.kinds, kind::xref) != children.kinds.end();
  bool href = std::ranges::find(children.kinds, kind::href) != children.kinds.end();
  if (!xref || !href) return;
  push_rules_finding(context.findings, visit, "xref-href-mutual-exclusivity",
                     "element head must not contain both xref and href elements; they are mutually exclusive");
}

void check_xref_thread_defined(RuleContext& context, const ElementVisit& visit) {
  std::string_view id = visit.element.attribute("thread_id").value_or("");
  if (context.thread_hosts.contains(id)) return;
  push_rules_finding(context.findings, visit, "xref-thread-defined",
                     "xref references thread_id=" + quoted(id) + " but no thread element defines that id");
}

void check_location_value_range(RuleContext& context, const ElementVisit& visit) {
  size_t i = visit.locations_before;
  double limit = effective_resolution(context, visit.element, i);
  double v = location_value(visit.element);
  if (v >= 0.0 && v < limit) return;
  push_rules_finding(context.findings, visit, "location-value-range",
                     "location value must satisfy 0 <= value < axis_limit; found value=" +
                         std::string(visit.element.attribute("value").value_or("")) +
                         ", axis_limit=" + format_float(limit) + ", axis=" + (i % 2 == 0 ? "x" : "y") +
                         ", location-index=" + std::to_string(i + 1));
}

void check_location_block_order(RuleContext& context, const ElementVisit& visit, const ElementChildren& children) {
  // The first four unprefixed locations, x0 y0 x1 y1; later ones play no part.
  std::array<const Element*, 4> block{};
  size_t found = 0;
  for (size_t i = 0; i < children.items.size() && found < 4; ++i) {
    if (children.kinds[i] == kind::location) block[found++] = children.items[i].second;
  }
  if (found == 0) return;
  if (found == 4) {
    std::array<double, 4> norm;
    for (size_t i = 0; i < 4; ++i) norm[i] = location_value(*block[i]) / effective_resolution(context, *block[i], i);
    if (norm[0] <= norm[2] && norm[1] <= norm[3]) return;
  }
  push_rules_finding(context.findings, visit, "location-block-order",
                     "location block must satisfy x0_norm <= x1_norm and y0_norm <= y1_norm, where *_norm is "
                     "each coordinate normalized by its effective resolution");
}

ThreadHostMap thread_host_map(std::span<const ThreadRecord> threads) {
  ThreadHostMap hosts;
  hosts.reserve(threads.size());
  for (const ThreadRecord& t : threads) {
    auto [it, inserted] = hosts.try_emplace(t.thread_id, ThreadHosts{t.host});
    if (!inserted && it->second.first != t.host) it->second.mixed = true;
  }
  return hosts;
}

std::vector<std::string_view> mixed_thread_ids(const ThreadHostMap& hosts) {
  std::vector<std::string_view> out;
  for (const auto& [id, h] : hosts) {
    if (h.mixed) out.push_back(id);
  }
  return out;
}

void check_thread_host_consistency(RuleContext& context, const ElementVisit& visit) {
  if (!context.host_message) {
    std::vector<std::string_view> mixed = mixed_thread_ids(context.thread_hosts);
    std::ranges::sort(mixed);
    std::string joined;
    for (size_t i = 0; i < mixed.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += mixed[i];
    }
    context.host_message =
        mixed.empty() ? std::string()
                      : "all thread elements with the same thread_id must use the same host element type; "
                        "thread_id " +
                            joined + " mixes types";
  }
  if (context.host_message->empty()) return;
  push_rules_finding(context.findings, visit, "thread-host-type-consistency", *context.host_message);
}

void check_picture_body(RuleContext& context, const ElementVisit& visit, const ElementChildren& children) {
  std::optional<size_t> src, tabular;
  for (size_t i = 0; i < children.kinds.size(); ++i) {
    if (!src && children.kinds[i] == kind::src) src = i;
    if (!tabular && children.kinds[i] == kind::tabular) tabular = i;
  }
  const std::optional<size_t>& body = children.first_body;
  if (tabular && visit.element.attribute("class") != std::optional<std::string_view>("chart")) {
    push_rules_finding(context.findings, visit, "picture-body",
                       "element tabular is only allowed in picture with class=\"chart\"");
  }
  if (src && src != body) {
    push_rules_finding(context.findings, visit, "picture-body",
                       "element src must be the first element of the picture body when present");
  }
  if (tabular && (src ? *tabular != *src + 1 : tabular != body)) {
    push_rules_finding(context.findings, visit, "picture-body",
                       "element tabular must immediately follow src when src is present, otherwise it may be the "
                       "first body element");
  }
}

size_t count_own_keys(const Element& field_item) {
  // A nested field_item owns everything below it, so the search never
  // enters one: each element is looked at by its nearest field_item only.
  size_t count = 0;
  std::vector<const Element*> pending{&field_item};
  while (!pending.empty()) {
    const Element* e = pending.back();
    pending.pop_back();
    for (const Node& n : e->children) {
      const Element* c = n.element();
      if (c == nullptr) continue;
      ElementKind k = kind_of_name(c->name);
      if (k == kind::field_item) continue;
      if (k == kind::key) ++count;
      pending.push_back(c);
    }
  }
  return count;
}

void check_field_structure(RuleContext& context, const ElementVisit& visit, ElementKind k) {
  if (k == kind::field_heading || k == kind::field_item) {
    if (!visit.has_ancestor(kind::field_region)) {
      push_rules_finding(context.findings, visit, "field-structure-placement",
                         "field_heading and field_item must be descendants of field_region");
    }
    if (k == kind::field_item) {
      if (size_t keys = count_own_keys(visit.element); keys > 1) {
        push_rules_finding(context.findings, visit, "field-structure-placement",
                           "a field_item may contain at most one own descendant key; found own-key-count=" +
                               std::to_string(keys));
      }
    }
  } else if (!visit.has_ancestor(kind::field_item)) {
    push_rules_finding(context.findings, visit, "field-structure-placement",
                       "key and value must be descendants of field_item");
  }
}

}  // namespace korvel
