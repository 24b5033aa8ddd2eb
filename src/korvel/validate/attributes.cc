/*
 * Checks an element's attributes against a fixed table of allowed attributes for each element
 * kind. Each kind maps to a span of AttributeSpec entries, which are precomputed into an array
 * indexed by kind number. check_attributes looks up that span and reports each attribute the kind
 * does not take and each value outside its spec's domain. It then reports each required spec that
 * never appeared. Namespace declarations and xml: attributes are skipped, and location values can
 * arrive already judged through LocationNumbers instead of being parsed again.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/text/text.h"
#include "korvel/validate/internal/numbers.h"
#include "korvel/validate/internal/schema.h"

namespace korvel {
namespace {

// Allowed values for the OneOf specs; a value passes only on an exact, byte-for-byte match with
// one entry.
constexpr std::array<std::string_view, 1> version_values = {"0.7"};
constexpr std::array<std::string_view, 2> list_classes = {"ordered", "unordered"};
constexpr std::array<std::string_view, 2> picture_classes = {"undefined", "chart"};
constexpr std::array<std::string_view, 2> value_classes = {"read_only", "fillable"};
constexpr std::array<std::string_view, 3> layer_values = {"body", "background", "furniture"};
constexpr std::array<std::string_view, 2> checkbox_classes = {"unselected", "selected"};

// Each entry gives a name, whether it is required, a value kind and the OneOf values; within one
// array, an entry's index is its bit in check_attributes' seen mask.
const AttributeSpec doclang_specs[] = {{"version", false, ValueKind::OneOf, version_values}};
const AttributeSpec list_specs[] = {{"class", false, ValueKind::OneOf, list_classes}};
const AttributeSpec picture_specs[] = {{"class", false, ValueKind::OneOf, picture_classes}};
const AttributeSpec heading_specs[] = {{"level", false, ValueKind::PositiveInteger, {}}};
const AttributeSpec value_specs[] = {{"class", false, ValueKind::OneOf, value_classes}};
const AttributeSpec label_specs[] = {{"value", false, ValueKind::Text, {}}};
// specs_of shares this array between thread and xref, and uri_specs between href and src.
const AttributeSpec thread_specs[] = {{"thread_id", true, ValueKind::PositiveInteger, {}}};
// A location must carry value (0 or more) and may carry resolution (1 or more).
const AttributeSpec location_specs[] = {
    {"value", true, ValueKind::NonNegativeInteger, {}},
    {"resolution", false, ValueKind::PositiveInteger, {}},
};
const AttributeSpec layer_specs[] = {{"value", false, ValueKind::OneOf, layer_values}};
const AttributeSpec uri_specs[] = {{"uri", true, ValueKind::Text, {}}};
const AttributeSpec checkbox_specs[] = {{"class", false, ValueKind::OneOf, checkbox_classes}};
const AttributeSpec default_resolution_specs[] = {
    {"width", false, ValueKind::NonNegativeInteger, {}},
    {"height", false, ValueKind::NonNegativeInteger, {}},
};

// True when the value lies in the spec's domain: level="0" fails PositiveInteger, level="3"
// passes, and any Text value passes. The return after the switch covers kind values outside the
// enumerators.
bool passes(const AttributeSpec& allowed, std::string_view value) {
  switch (allowed.kind) {
    case ValueKind::OneOf:
      for (std::string_view v : allowed.values) {
        if (v == value) return true;
      }
      return false;
    case ValueKind::NonNegativeInteger: {
      auto n = parse_integer(value);
      return n && *n >= 0;
    }
    case ValueKind::PositiveInteger: {
      auto n = parse_integer(value);
      return n && *n >= 1;
    }
    case ValueKind::Text:
      return true;
  }
  return true;
}

// Appends the phrase that ends a bad-value message, such as "one of ordered, unordered"; Text adds
// nothing, since a Text value never fails.
void append_domain(std::string& out, const AttributeSpec& allowed) {
  switch (allowed.kind) {
    case ValueKind::OneOf:
      out += "one of ";
      for (size_t i = 0; i < allowed.values.size(); ++i) {
        if (i > 0) out += ", ";
        out += allowed.values[i];
      }
      break;
    case ValueKind::NonNegativeInteger:
      out += "a non-negative integer";
      break;
    case ValueKind::PositiveInteger:
      out += "a positive integer";
      break;
    case ValueKind::Text:
      break;
  }
}

// Namespace declarations and the xml namespace are never the element's own.
bool is_reserved(std::string_view name) {
  // Testing the first byte first lets most names skip the string comparisons; xmlns, xmlns:p and
  // xml:lang are reserved, but xmlfoo is not.
  if (name.empty() || name[0] != 'x') return false;
  return name == "xmlns" || name.starts_with("xmlns:") || name.starts_with("xml:");
}

}  // namespace

namespace {

// A kind not listed gets an empty span, so every non-reserved attribute on it is reported.
std::span<const AttributeSpec> specs_of(ElementKind k) {
  if (k == kind::doclang) return doclang_specs;
  if (k == kind::list) return list_specs;
  if (k == kind::picture) return picture_specs;
  if (k == kind::heading || k == kind::field_heading) return heading_specs;
  if (k == kind::value) return value_specs;
  if (k == kind::label) return label_specs;
  if (k == kind::thread || k == kind::xref) return thread_specs;
  if (k == kind::location) return location_specs;
  if (k == kind::layer) return layer_specs;
  if (k == kind::href || k == kind::src) return uri_specs;
  if (k == kind::checkbox) return checkbox_specs;
  if (k == kind::default_resolution) return default_resolution_specs;
  return {};
}

// By kind number, looked up once per element.
const std::array<std::span<const AttributeSpec>, ElementKind::count> specs_by_kind = [] {
  // Built once, at static initialization, by calling specs_of for every kind number below
  // ElementKind::count.
  std::array<std::span<const AttributeSpec>, ElementKind::count> out;
  for (uint8_t v = 0; v < ElementKind::count; ++v) out[v] = specs_of(ElementKind{v});
  return out;
}();

}  // namespace

std::span<const AttributeSpec> attribute_specs(ElementKind k) {
  // A kind number at or past count has no slot in the table and gets no specs.
  return k.value < ElementKind::count ? specs_by_kind[k.value] : std::span<const AttributeSpec>();
}

void check_attributes(Element element, ElementKind kind, std::span<const Attribute> attributes,
                      const LocationNumbers* location, std::vector<Finding>& findings) {
  std::span<const AttributeSpec> specs = attribute_specs(kind);
  // With no attributes and nothing required, no finding is possible.
  if (attributes.empty() && std::ranges::none_of(specs, &AttributeSpec::required)) return;
  uint32_t seen = 0;  // bit i: specs[i] was found
  for (const Attribute& attribute : attributes) {
    std::string_view name = attribute.name;
    if (is_reserved(name)) continue;
    const AttributeSpec* allowed = nullptr;
    for (size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].name == name) {
        allowed = &specs[i];
        // seen holds 32 bits, so this works for at most 32 specs per kind; the largest array here
        // has 2.
        seen |= uint32_t{1} << i;
        break;
      }
    }
    // An unknown name gives one finding, such as "<list> does not take a foo attribute", and skips
    // the domain check.
    if (allowed == nullptr) {
      std::string message = "<";
      message += element.name();
      message += "> does not take a ";
      message += name;
      message += " attribute";
      push_schema_finding(findings, element, std::move(message));
      continue;
    }
    // A location's first value and resolution have been read already.
    bool ok;
    // The match is by address, so only the very attributes that LocationNumbers read take its
    // stored verdicts; any other attribute, even a second one with the same name, is parsed again.
    if (location != nullptr && &attribute == location->value_attribute) {
      ok = location->value_non_negative_integer;
    } else if (location != nullptr && &attribute == location->resolution_attribute) {
      ok = location->resolution_positive_integer;
    } else {
      ok = passes(*allowed, attribute.value);
    }
    if (ok) continue;
    std::string message(allowed->name);
    message += '=';
    append_quoted(message, attribute.value);
    message += " on <";
    message += element.name();
    message += "> is not ";
    append_domain(message, *allowed);
    push_schema_finding(findings, element, std::move(message));
  }
  // Each required spec whose bit is still clear gives one finding; an <href> without uri, for
  // example, gives "<href> requires a uri attribute".
  for (size_t i = 0; i < specs.size(); ++i) {
    const AttributeSpec& allowed = specs[i];
    if (!allowed.required || (seen & (uint32_t{1} << i)) != 0) continue;
    std::string message = "<";
    message += element.name();
    message += "> requires a ";
    message += allowed.name;
    message += " attribute";
    push_schema_finding(findings, element, std::move(message));
  }
}

}  // namespace korvel
