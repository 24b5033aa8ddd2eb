// Thread references and thread hosts, location values and location blocks,
// field nesting and the order of a picture's body.
//
// Location arithmetic is plain IEEE: a value or resolution that is not a
// number reads as NaN, every comparison with NaN fails, and a zero
// resolution divides to an infinity (or NaN for 0/0). Each condition below
// is written as the passing case, so that a NaN anywhere lands in the
// reporting branch.

#include <string>

#include "korvel/text/text.h"
#include "korvel/validate/internal/rules.h"

namespace korvel {

void check_xref_href_exclusivity(RuleContext& context, const ElementVisit& visit) {
  bool xref = false;
  bool href = false;
  for (const ChildElement& child : visit.children) {
    xref |= child.kind == kind::xref;
    href |= child.kind == kind::href;
  }
  if (!xref || !href) return;
  push_rules_finding(context, visit, "xref-href-mutual-exclusivity",
                     "element head must not contain both xref and href elements; they are mutually exclusive");
}

void check_xref_thread_defined(RuleContext& context, const ElementVisit& visit) {
  // A thread later in the document defines the id as well.
  defer_finding(context, visit, DeferredFinding::Type::XrefThread);
}

void check_location_value_range(RuleContext& context, const ElementVisit& visit) {
  size_t i = visit.locations_before;
  double limit = effective_resolution(context, *visit.location, i);
  double v = visit.location->value;
  if (v >= 0.0 && v < limit) return;
  std::string_view value = visit.location->value_attribute ? visit.location->value_attribute->value : "";
  push_rules_finding(context, visit, "location-value-range",
                     "location value must satisfy 0 <= value < axis_limit; found value=" + std::string(value) +
                         ", axis_limit=" + format_float(limit) + ", axis=" + (i % 2 == 0 ? "x" : "y") +
                         ", location-index=" + std::to_string(i + 1));
}

void check_location_block_order(RuleContext& context, const ElementVisit& visit) {
  // The first four unprefixed locations, x0 y0 x1 y1; later ones play no
  // part. With all four the verdict waits for the walk to read them.
  size_t found = 0;
  for (const ChildElement& child : visit.children) {
    if (child.kind == kind::location && ++found == 4) break;
  }
  if (found == 0) return;
  if (found == 4) {
    context.block_order = defer_finding(context, visit, DeferredFinding::Type::BlockOrder);
    return;
  }
  push_rules_finding(context, visit, "location-block-order", std::string(block_order_message));
}

void check_thread_host_consistency(RuleContext& context, const ElementVisit& visit) {
  defer_finding(context, visit, DeferredFinding::Type::HostConsistency);
}

void check_picture_body(RuleContext& context, const ElementVisit& visit) {
  std::optional<size_t> src, tabular;
  for (size_t i = 0; i < visit.children.size(); ++i) {
    if (!src && visit.children[i].kind == kind::src) src = i;
    if (!tabular && visit.children[i].kind == kind::tabular) tabular = i;
  }
  const std::optional<size_t>& body = visit.first_body;
  if (tabular && visit.element.attribute("class") != std::optional<std::string_view>("chart")) {
    push_rules_finding(context, visit, "picture-body", "element tabular is only allowed in picture with class=\"chart\"");
  }
  if (src && src != body) {
    push_rules_finding(context, visit, "picture-body",
                       "element src must be the first element of the picture body when present");
  }
  if (tabular && (src ? *tabular != *src + 1 : tabular != body)) {
    push_rules_finding(context, visit, "picture-body",
                       "element tabular must immediately follow src when src is present, otherwise it may be the "
                       "first body element");
  }
}

void check_field_structure(RuleContext& context, const ElementVisit& visit) {
  ElementKind k = visit.kind;
  if (k == kind::field_heading || k == kind::field_item) {
    if (!visit.has_ancestor(kind::field_region)) {
      push_rules_finding(context, visit, "field-structure-placement",
                         "field_heading and field_item must be descendants of field_region");
    }
    // The walk counts the keys below that no nearer field_item owns.
    if (k == kind::field_item) context.own_keys = defer_finding(context, visit, DeferredFinding::Type::OwnKeys);
  } else if (!visit.has_ancestor(kind::field_item)) {
    push_rules_finding(context, visit, "field-structure-placement", "key and value must be descendants of field_item");
  }
}

}  // namespace korvel
