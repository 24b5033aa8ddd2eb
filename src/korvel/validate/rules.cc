// The rules layer: thirteen rules that look across elements. The
// validation walk hands each element to check_rules in pre-order and
// records every `thread` on the way; what only the whole document can
// decide (thread references and hosts) waits as a deferred finding and is
// settled by finish_rules, in its place among the others.

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>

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

// A thread id or a queried id, copied out with its hash so that a group of
// them can be indexed and compared without going back to the document:
// ids of up to 19 bytes are compared here, longer ones through their text.
struct IdKey {
  static constexpr uint8_t long_id = 255;
  uint64_t hash = 0;
  uint32_t index = 0;  // its number among the threads or the queries
  uint8_t length = 0;
  char bytes[19];
};

// The keys of texts 0..n-1 in groups by the high bits of their hashes:
// group g is keys[start[g], start[g + 1]), in the texts' own order.
struct KeyGroups {
  std::unique_ptr<IdKey[]> keys;  // every byte written before it is read
  std::vector<uint32_t> start;
};

template <typename TextOf>
KeyGroups group_keys(size_t n, size_t groups, int shift, TextOf text_of) {
  auto group_of = [&](uint64_t hash) { return groups == 1 ? 0 : static_cast<size_t>(hash >> shift); };
  auto hashes = std::make_unique_for_overwrite<uint64_t[]>(n);
  KeyGroups g;
  g.start.assign(groups + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    hashes[i] = std::hash<std::string_view>()(text_of(i));
    ++g.start[group_of(hashes[i]) + 1];
  }
  for (size_t b = 0; b < groups; ++b) g.start[b + 1] += g.start[b];
  std::vector<uint32_t> next(g.start.begin(), g.start.end() - 1);
  g.keys = std::make_unique_for_overwrite<IdKey[]>(n);
  for (size_t i = 0; i < n; ++i) {
    IdKey& k = g.keys[next[group_of(hashes[i])]++];
    std::string_view id = text_of(i);
    k.hash = hashes[i];
    k.index = static_cast<uint32_t>(i);
    k.length = id.size() <= sizeof k.bytes ? static_cast<uint8_t>(id.size()) : IdKey::long_id;
    if (k.length != IdKey::long_id) std::memcpy(k.bytes, id.data(), id.size());
  }
  return g;
}

}  // namespace

ThreadTable::ThreadTable(std::span<const ThreadRecord> threads, std::span<const std::string_view> queries)
    : defined_(queries.size(), false) {
  constexpr size_t group_size = 2048;
  size_t groups = 1;
  int bits = 0;
  while (groups * group_size < threads.size()) {
    groups *= 2;
    ++bits;
  }
  const int shift = 64 - bits;
  KeyGroups ids = group_keys(threads.size(), groups, shift, [&](size_t i) { return threads[i].thread_id; });
  KeyGroups asked = group_keys(queries.size(), groups, shift, [&](size_t i) { return queries[i]; });

  // `a` is a thread's key; `b` a thread's or, with `b_asked`, a query's.
  // Only long ids go back to their texts.
  auto same_id = [&](const IdKey& a, const IdKey& b, bool b_asked) {
    if (a.hash != b.hash || a.length != b.length) return false;
    if (a.length != IdKey::long_id) return std::memcmp(a.bytes, b.bytes, a.length) == 0;
    return threads[a.index].thread_id == (b_asked ? queries[b.index] : threads[b.index].thread_id);
  };
  // Per group: an open-addressing index over the group's first
  // occurrences (0: free; else the key's place in the group + 1).
  std::vector<uint32_t> slots;
  std::vector<uint8_t> mixed;  // by place in the group, for first occurrences
  for (size_t g = 0; g < groups; ++g) {
    const IdKey* group = ids.keys.get() + ids.start[g];
    const size_t size = ids.start[g + 1] - ids.start[g];
    size_t capacity = 16;
    while (capacity < 2 * size) capacity *= 2;
    const size_t mask = capacity - 1;
    slots.assign(capacity, 0);
    mixed.assign(size, 0);
    // Linear probing; the index is at most half full, so a free slot ends
    // every search.
    auto find = [&](const IdKey& key, bool asked) -> uint32_t& {
      for (size_t i = key.hash & mask;; i = (i + 1) & mask) {
        uint32_t& slot = slots[i];
        if (slot == 0 || same_id(group[slot - 1], key, asked)) return slot;
      }
    };
    for (size_t k = 0; k < size; ++k) {
      uint32_t& slot = find(group[k], false);
      if (slot == 0) {
        slot = static_cast<uint32_t>(k + 1);
      } else if (!mixed[slot - 1] && threads[group[slot - 1].index].host != threads[group[k].index].host) {
        mixed[slot - 1] = 1;
      }
    }
    for (uint32_t k = asked.start[g]; k < asked.start[g + 1]; ++k) {
      const IdKey& key = asked.keys[k];
      defined_[key.index] = find(key, true) != 0;
    }
    for (size_t k = 0; k < size; ++k) {
      if (mixed[k]) mixed_.push_back(threads[group[k].index].thread_id);
    }
  }
  std::ranges::sort(mixed_);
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
      Finding{visit.element.ref(), Message(std::move(message)), rule, visit.element.id(), Layer::Rules});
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
  // The ids the xrefs ask for, in the order of their deferred findings.
  std::vector<std::string_view> queries;
  queries.reserve(std::ranges::count(deferred, DeferredFinding::Type::XrefThread, &DeferredFinding::type));
  for (const DeferredFinding& d : deferred) {
    if (d.type == DeferredFinding::Type::XrefThread) {
      queries.push_back(document.element(d.element).attribute("thread_id").value_or(""));
    }
  }
  ThreadTable table(threads, queries);
  const std::vector<std::string_view>& mixed = table.mixed_ids();
  // Built once: every doclang element reports this same text.
  const Message host_message = mixed.empty() ? Message() : Message(host_consistency_message(mixed));
  size_t query = 0;

  // Deferred findings were recorded in walk order, so their positions
  // never decrease: one pass merges them into the rest.
  size_t next = 0;
  auto settle_up_to = [&](size_t position) {
    for (; next < deferred.size() && deferred[next].position <= position; ++next) {
      const DeferredFinding& d = deferred[next];
      std::string_view rule;
      Message message;
      switch (d.type) {
        case DeferredFinding::Type::XrefThread: {
          size_t q = query++;
          if (table.defined(q)) continue;
          rule = "xref-thread-defined";
          message = Message(undefined_thread_message(queries[q]));
          break;
        }
        case DeferredFinding::Type::HostConsistency:
          if (host_message.view().empty()) continue;
          rule = "thread-host-type-consistency";
          message = host_message;
          break;
        case DeferredFinding::Type::OwnKeys:
          if (!d.fires) continue;
          rule = "field-structure-placement";
          message = Message(own_keys_message(d.count));
          break;
        case DeferredFinding::Type::BlockOrder:
          if (!d.fires) continue;
          rule = "location-block-order";
          message = Message(std::string(block_order_message));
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
