// The rules layer's own pieces, shared by the validation walk (validate.cc)
// and the rule files (rules.cc, rules_structure.cc, rules_reference.cc).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/tree/kinds.h"
#include "korvel/tree/node.h"
#include "korvel/validate/internal/element_facts.h"
#include "korvel/validate/validate.h"

namespace korvel {

// One `thread` element below the root. Both texts point into the document
// (or at a fixed text) and live as long as it does.
struct ThreadRecord {
  std::string_view thread_id;  // first thread_id attribute as stored; "" when absent
  std::string_view host;       // "list-item", "table-cell", or the parent's (local) name
};

// Host type of a `thread` child of `parent`, given whether an `ldiv` or a
// cell-start token stands among the parent's element children before it.
std::string_view thread_host(Element parent, bool ldiv_before, bool cell_before);

// What the thread rules need from the whole document: which referenced
// ids some thread defines, and which ids mix host types. Ids and queries
// are first split by hash into groups small enough that each group's
// open-addressing index stays in cache, so the work grows linearly with
// the number of ids however many there are.
class ThreadTable {
 public:
  ThreadTable(std::span<const ThreadRecord> threads, std::span<const std::string_view> queries);
  // Whether a thread defines queries[query].
  bool defined(size_t query) const { return defined_[query]; }
  // Ids hosted by more than one host type, sorted by their bytes.
  const std::vector<std::string_view>& mixed_ids() const { return mixed_; }

 private:
  std::vector<bool> defined_;
  std::vector<std::string_view> mixed_;
};

// A rules finding whose verdict needs something the walk has not reached
// yet: the thread table (xrefs, host consistency), the element's own keys
// below it, or the fourth location of a block. It keeps the place where it
// belongs among the findings and is settled, and put there, at the end.
struct DeferredFinding {
  enum class Type : uint8_t { XrefThread, HostConsistency, OwnKeys, BlockOrder };
  uint32_t position = 0;  // index in RuleContext::findings it goes before
  NodeRef element;
  NodeId node;
  Type type = Type::XrefThread;
  bool fires = false;  // OwnKeys and BlockOrder, once settled
  uint32_t count = 0;  // OwnKeys: own keys seen so far
};

inline constexpr uint32_t no_deferred = UINT32_MAX;

struct RuleContext {
  explicit RuleContext(std::vector<Finding>& layer_findings) : findings(layer_findings) {}

  std::vector<Finding>& findings;  // this layer's findings, in walk order
  std::vector<DeferredFinding> deferred;
  double default_x = 512.0;
  double default_y = 512.0;
  // Set by check_rules for the element it just checked, for the walk.
  uint32_t block_order = no_deferred;
  uint32_t own_keys = no_deferred;
};

// How many ancestors of each kind the element has (unprefixed DocLang
// ancestors only), so "is there a field_region above" costs nothing however
// deep the element stands.
using KindCounts = std::array<uint32_t, ElementKind::count>;

struct ElementVisit {
  Element element;
  ElementKind kind;                             // none for prefixed and unknown names
  Children nodes;                               // all its children
  ChildElements children;                       // the elements among them
  std::optional<size_t> first_body;             // first child that is no head property
  const KindCounts* ancestor_counts = nullptr;  // unprefixed ancestors, counted by kind
  size_t locations_before = 0;                  // unprefixed `location` siblings before it
  const LocationNumbers* location = nullptr;    // a location's numbers

  bool has_ancestor(ElementKind k) const { return (*ancestor_counts)[k.value] > 0; }
};

// ---- Kind sets. A prefixed name has kind none and so belongs to none.

inline bool is_head_property(ElementKind k) { return k.value >= kind::caption.value && k.value <= kind::layer.value; }
inline bool is_cell_start(ElementKind k) { return k.value >= kind::fcel.value && k.value <= kind::xcel.value; }
inline bool is_otsl_token(ElementKind k) { return k.value >= kind::fcel.value && k.value <= kind::nl.value; }

// ---- The layer's frame.

// The defaults location values are compared with, read from the first
// `default_resolution` of a `head` that is the root's first element child.
std::pair<double, double> default_resolution(Element root);
// A location's own resolution when it states one, else the default of its
// axis (x for even indexes, y for odd ones).
double effective_resolution(const RuleContext& context, const LocationNumbers& location, size_t index);
// Every thread of the document in document order, as the walk records them.
std::vector<ThreadRecord> collect_threads(const Document& document);
void check_rules(RuleContext& context, const ElementVisit& visit);
void push_rules_finding(RuleContext& context, const ElementVisit& visit, std::string_view rule, std::string message);
uint32_t defer_finding(RuleContext& context, const ElementVisit& visit, DeferredFinding::Type type);
// Settles every deferred finding and appends the layer's findings, each in
// its place, to `out`.
void finish_rules(const Document& document, RuleContext& context, std::span<const ThreadRecord> threads,
                  std::vector<Finding>& out);
// Kinds of the parent's unprefixed DocLang element children before the child.
std::vector<ElementKind> kinds_before(Element parent, Element child);

// ---- Structure and placement rules.

void check_list_structure(RuleContext& context, const ElementVisit& visit);
void check_table_structure(RuleContext& context, const ElementVisit& visit);
void check_table_rectangular_grid(RuleContext& context, const ElementVisit& visit);
void check_element_head_placement(RuleContext& context, const ElementVisit& visit);
void check_list_virtual_text(RuleContext& context, const ElementVisit& visit);
void check_table_virtual_text(RuleContext& context, const ElementVisit& visit);

// Trimmed text nodes of a run joined with nothing between them; CDATA,
// comments, PIs and elements add nothing.
std::string concat_trimmed_text(Children nodes);

// ---- Reference, location, field and picture rules.

void check_xref_href_exclusivity(RuleContext& context, const ElementVisit& visit);
void check_xref_thread_defined(RuleContext& context, const ElementVisit& visit);
void check_location_value_range(RuleContext& context, const ElementVisit& visit);
void check_location_block_order(RuleContext& context, const ElementVisit& visit);
void check_thread_host_consistency(RuleContext& context, const ElementVisit& visit);
void check_picture_body(RuleContext& context, const ElementVisit& visit);
void check_field_structure(RuleContext& context, const ElementVisit& visit);

// The messages of the deferred rules.
std::string undefined_thread_message(std::string_view id);
std::string host_consistency_message(const std::vector<std::string_view>& mixed_ids);
std::string own_keys_message(uint32_t count);
extern const std::string_view block_order_message;

}  // namespace korvel
