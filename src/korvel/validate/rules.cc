// The rules layer: thirteen rules that look across elements. The
// validation walk hands each element to check_rules in pre-order and
// records every `thread` on the way; what only the whole document can
// decide (thread references and hosts) waits as a deferred finding and is
// settled by finish_rules, in its place among the others.

#include <algorithm>
#include <functional>
#include <iterator>

#include "korvel/text/text.h"
#include "korvel/validate/internal/numbers.h"
#include "korvel/validate/internal/rules.h"

namespace korvel {

std::pair<double, double> default_resolution(Element root) {
  std::pair<double, double> out{512.0, 512.0};
  Element head;
  for (Node n : root.children()) {
    if (n.is_element()) {
      head = n.element();
      break;
    }
  }
  if (!head || head.kind() != kind::head) return out;
  for (Node n : head.children()) {
    if (!n.is_element()) continue;
    Element e = n.element();
    if (e.kind() != kind::default_resolution) continue;
    if (auto w = e.attribute("width")) out.first = parse_real(*w);
    if (auto h = e.attribute("height")) out.second = parse_real(*h);
    break;
  }
  return out;
}

double effective_resolution(const RuleContext& context, const LocationNumbers& location, size_t index) {
  if (location.resolution_attribute != nullptr) return location.resolution;
  return index % 2 == 0 ? context.default_x : context.default_y;
}

std::string_view thread_host(Element parent, bool ldiv_before, bool cell_before) {
  std::string_view name = parent.name();
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos) return name.substr(colon + 1);
  ElementKind k = parent.kind();
  if (k == kind::list && ldiv_before) return "list-item";
  if ((k == kind::table || k == kind::index) && cell_before) return "table-cell";
  return name;
}

namespace {

uint64_t hash_id(std::string_view id) { return std::hash<std::string_view>()(id); }
uint64_t tag_of(uint64_t hash) { return hash >> 32 << 32; }

}  // namespace

ThreadTable::ThreadTable(std::span<const ThreadRecord> threads) {
  size_t capacity = 16;
  while (capacity < 2 * threads.size()) capacity *= 2;
  slots_.assign(capacity, 0);
  mask_ = capacity - 1;
  for (const ThreadRecord& t : threads) {
    uint64_t hash = hash_id(t.thread_id);
    uint64_t& slot = slots_[find(t.thread_id, hash)];
    if (slot == 0) {
      entries_.push_back(Entry{t.thread_id, t.host, false});
      slot = tag_of(hash) | entries_.size();
    } else if (Entry& e = entries_[(slot & 0xffffffffu) - 1]; e.first_host != t.host) {
      e.mixed = true;
    }
  }
}

size_t ThreadTable::find(std::string_view id, uint64_t hash) const {
  // Linear probing; the index is at most half full, so a free slot ends
  // every search.
  const uint64_t tag = tag_of(hash);
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if ((slot & ~uint64_t{0xffffffffu}) == tag && entries_[(slot & 0xffffffffu) - 1].id == id) return i;
  }
}

bool ThreadTable::contains(std::string_view id) const { return slots_[find(id, hash_id(id))] != 0; }

std::vector<std::string_view> ThreadTable::mixed_ids() const {
  std::vector<std::string_view> out;
  for (const Entry& e : entries_) {
    if (e.mixed) out.push_back(e.id);
  }
  std::ranges::sort(out);
  return out;
}

std::vector<ElementKind> kinds_before(Element parent, Element child) {
  std::vector<ElementKind> out;
  for (Node n : parent.children()) {
    if (!n.is_element()) continue;
    if (n == child) break;
    if (ElementKind k = n.element().kind(); !k.is_none()) out.push_back(k);
  }
  return out;
}

void push_rules_finding(RuleContext& context, const ElementVisit& visit, std::string_view rule, std::string message) {
  context.findings.push_back(
      Finding{visit.element.ref(), std::move(message), rule, visit.element.id(), Layer::Rules});
}

uint32_t defer_finding(RuleContext& context, const ElementVisit& visit, DeferredFinding::Type type) {
  DeferredFinding d;
  d.position = static_cast<uint32_t>(context.findings.size());
  d.element = visit.element.ref();
  d.node = visit.element.id();
  d.type = type;
  context.deferred.push_back(d);
  return static_cast<uint32_t>(context.deferred.size() - 1);
}

void check_rules(RuleContext& context, const ElementVisit& visit) {
  ElementKind k = visit.kind;
  context.block_order = no_deferred;
  context.own_keys = no_deferred;
  if (k.is_none()) return;

  if (visit.children.empty()) {
    // Every rule that reads the element's children passes an element
    // without any; the rest need only the element itself.
    if (k == kind::xref) {
      check_xref_thread_defined(context, visit);
    } else if (k == kind::location) {
      check_location_value_range(context, visit);
    } else if (k == kind::doclang) {
      check_thread_host_consistency(context, visit);
    } else if (k == kind::field_heading || k == kind::field_item || k == kind::key || k == kind::value) {
      check_field_structure(context, visit);
    }
    return;
  }

  bool table_like = k == kind::table || k == kind::index;
  if (k == kind::list) check_list_structure(context, visit);
  if (table_like) {
    check_table_structure(context, visit);
    check_table_rectangular_grid(context, visit);
  }
  if ((k.value >= kind::text.value && k.value <= kind::value.value) || k == kind::caption ||
      k == kind::description || k == kind::summary) {
    check_element_head_placement(context, visit);
  }
  check_xref_href_exclusivity(context, visit);
  if (k == kind::xref) check_xref_thread_defined(context, visit);
  if (k == kind::location) check_location_value_range(context, visit);
  check_location_block_order(context, visit);

  if (k == kind::doclang) {
    check_thread_host_consistency(context, visit);
  } else if (k == kind::list) {
    check_list_virtual_text(context, visit);
  } else if (table_like) {
    check_table_virtual_text(context, visit);
  } else if (k == kind::picture) {
    check_picture_body(context, visit);
  } else if (k == kind::field_heading || k == kind::field_item || k == kind::key || k == kind::value) {
    check_field_structure(context, visit);
  }
}

std::string undefined_thread_message(std::string_view id) {
  return "xref references thread_id=" + quoted(id) + " but no thread element defines that id";
}

std::string host_consistency_message(const std::vector<std::string_view>& mixed_ids) {
  std::string message =
      "all thread elements with the same thread_id must use the same host element type; thread_id ";
  for (size_t i = 0; i < mixed_ids.size(); ++i) {
    if (i > 0) message += ", ";
    message += mixed_ids[i];
  }
  message += " mixes types";
  return message;
}

std::string own_keys_message(uint32_t count) {
  return "a field_item may contain at most one own descendant key; found own-key-count=" + std::to_string(count);
}

const std::string_view block_order_message =
    "location block must satisfy x0_norm <= x1_norm and y0_norm <= y1_norm, where *_norm is each coordinate "
    "normalized by its effective resolution";

void finish_rules(const Document& document, RuleContext& context, std::span<const ThreadRecord> threads,
                  std::vector<Finding>& out) {
  std::vector<Finding>& findings = context.findings;
  std::span<const DeferredFinding> deferred = context.deferred;
  if (deferred.empty()) {
    std::ranges::move(findings, std::back_inserter(out));
    return;
  }
  ThreadTable table(threads);
  std::vector<std::string_view> mixed = table.mixed_ids();
  std::string host_message = mixed.empty() ? std::string() : host_consistency_message(mixed);

  // Deferred findings were recorded in walk order, so their positions
  // never decrease: one pass merges them into the rest.
  size_t next = 0;
  auto settle_up_to = [&](size_t position) {
    for (; next < deferred.size() && deferred[next].position <= position; ++next) {
      const DeferredFinding& d = deferred[next];
      std::string_view rule;
      std::string message;
      switch (d.type) {
        case DeferredFinding::Type::XrefThread: {
          std::string_view id = document.element(d.element).attribute("thread_id").value_or("");
          if (table.contains(id)) continue;
          rule = "xref-thread-defined";
          message = undefined_thread_message(id);
          break;
        }
        case DeferredFinding::Type::HostConsistency:
          if (host_message.empty()) continue;
          rule = "thread-host-type-consistency";
          message = host_message;
          break;
        case DeferredFinding::Type::OwnKeys:
          if (!d.fires) continue;
          rule = "field-structure-placement";
          message = own_keys_message(d.count);
          break;
        case DeferredFinding::Type::BlockOrder:
          if (!d.fires) continue;
          rule = "location-block-order";
          message = block_order_message;
          break;
      }
      out.push_back(Finding{d.element, std::move(message), rule, d.node, Layer::Rules});
    }
  };
  for (size_t i = 0; i < findings.size(); ++i) {
    settle_up_to(i);
    out.push_back(std::move(findings[i]));
  }
  settle_up_to(findings.size());
}

}  // namespace korvel
