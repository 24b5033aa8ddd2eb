// The rules layer's own pieces, shared by the walk (rules.cc) and the rule
// files (rules_structure.cc, rules_reference.cc). Not part of the
// validate module's public face.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/tree/kinds.h"
#include "korvel/tree/node.h"
#include "korvel/validate/validate.h"

namespace korvel {

// One `thread` element below the root. Both texts point into the document
// (or at a fixed text) and live as long as it does.
struct ThreadRecord {
  std::string_view thread_id;  // first thread_id attribute as stored; "" when absent
  std::string_view host;       // "list-item", "table-cell", or the parent's (local) name
};

// The host types seen for one thread id: the first, and whether any other
// followed. Two distinct hosts are all the consistency rule needs to know.
struct ThreadHosts {
  std::string_view first;
  bool mixed = false;
};
using ThreadHostMap = std::unordered_map<std::string_view, ThreadHosts>;

// What check_rules prepares once for an element and every rule reads.
struct ElementChildren {
  std::vector<std::pair<size_t, const Element*>> items;  // index in the whole child list
  std::vector<ElementKind> kinds;                        // kind_of_name of each item
  std::optional<size_t> first_body;                      // position in items
};

struct RuleContext {
  std::vector<Finding>& findings;
  std::vector<ThreadRecord> threads;
  double default_x = 512.0;
  double default_y = 512.0;

  // Every thread id of `threads` with its hosts, built once: xrefs look
  // their ids up here, and the host rule reads it.
  ThreadHostMap thread_hosts;
  // The host-consistency message, worked out once per document at the first
  // `doclang` that asks; empty when no id mixes host types.
  std::optional<std::string> host_message;
  // check_rules fills this for each element in turn instead of allocating.
  ElementChildren scratch;
};

// How many ancestors of each kind the element has (unprefixed DocLang
// ancestors only), so "is there a field_region above" costs nothing however
// deep the element stands.
using KindCounts = std::array<uint32_t, ElementKind::count>;

struct ElementVisit {
  const Element& element;
  std::string_view path;
  std::span<const ElementKind> ancestor_kinds;  // root first, nearest last
  const Element* parent = nullptr;              // none for the root
  const KindCounts* ancestor_counts = nullptr;  // same ancestors, counted by kind
  // Unprefixed `location` siblings that come before the element.
  size_t locations_before = 0;
  ElementKind kind = kind::none;  // kind_of_name of the element's name

  bool has_ancestor(ElementKind k) const;
};

// ---- Kind sets. A prefixed name has kind none and so belongs to none.

inline bool is_head_property(ElementKind k) { return k.value >= kind::caption.value && k.value <= kind::layer.value; }
inline bool is_cell_start(ElementKind k) { return k.value >= kind::fcel.value && k.value <= kind::xcel.value; }
inline bool is_otsl_token(ElementKind k) { return k.value >= kind::fcel.value && k.value <= kind::nl.value; }

// ---- The layer's frame.

std::vector<ThreadRecord> collect_threads(const Document& document);
void walk_rules(const Document& document, RuleContext& context);
void check_rules(RuleContext& context, const ElementVisit& visit);
void push_rules_finding(std::vector<Finding>& findings, const ElementVisit& visit, std::string_view rule,
                        std::string message);
// Kinds of the parent's unprefixed DocLang element children before the child
// (found by NodeId).
std::vector<ElementKind> kinds_before(const Element& parent, const Element& child);

// ---- Structure and placement rules.

void check_list_structure(RuleContext& context, const ElementVisit& visit, const ElementChildren& children);
void check_table_structure(RuleContext& context, const ElementVisit& visit, const ElementChildren& children);
void check_table_rectangular_grid(RuleContext& context, const ElementVisit& visit,
                                  const ElementChildren& children);
void check_element_head_placement(RuleContext& context, const ElementVisit& visit,
                                  const ElementChildren& children);
void check_list_virtual_text(RuleContext& context, const ElementVisit& visit, const ElementChildren& children);
void check_table_virtual_text(RuleContext& context, const ElementVisit& visit, const ElementChildren& children);

// Trimmed text nodes of a run joined with nothing between them; CDATA,
// comments, PIs and elements add nothing.
std::string concat_trimmed_text(std::span<const Node> nodes);
// The text before the first head property of a run, when there is one and
// that text is not empty.
std::optional<std::string> text_before_first_head(std::span<const Node> nodes);

// ---- Reference, location, field and picture rules.

void check_xref_href_exclusivity(RuleContext& context, const ElementVisit& visit, const ElementChildren& children);
void check_xref_thread_defined(RuleContext& context, const ElementVisit& visit);
void check_location_value_range(RuleContext& context, const ElementVisit& visit);
void check_location_block_order(RuleContext& context, const ElementVisit& visit, const ElementChildren& children);
void check_thread_host_consistency(RuleContext& context, const ElementVisit& visit);
void check_picture_body(RuleContext& context, const ElementVisit& visit, const ElementChildren& children);
void check_field_structure(RuleContext& context, const ElementVisit& visit, ElementKind k);

ThreadHostMap thread_host_map(std::span<const ThreadRecord> threads);
// Thread ids hosted by more than one host type, in the map's own order.
std::vector<std::string_view> mixed_thread_ids(const ThreadHostMap& hosts);

// Unprefixed `key` elements below a field_item with no unprefixed
// field_item between them and it.
size_t count_own_keys(const Element& field_item);

}  // namespace korvel
