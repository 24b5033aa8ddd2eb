// Both layers share one pre-order walk: each element's children are listed
// once, each location's numbers are read once, and the rules layer's
// thread table fills on the way. Nothing here builds a path; a finding
// names its element and the path is written when the finding is printed.

#include "korvel/validate/validate.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/text/text.h"
#include "korvel/tree/kinds.h"
#include "korvel/validate/internal/element_facts.h"
#include "korvel/validate/internal/numbers.h"
#include "korvel/validate/internal/rules.h"
#include "korvel/validate/internal/schema.h"

namespace korvel {

std::string_view layer_name(Layer layer) { return layer == Layer::Schema ? "schema" : "rules"; }

std::ostream& operator<<(std::ostream& out, const Message& message) { return out << message.view(); }

void append_child_elements(Children nodes, std::vector<ChildElement>& out) {
  // One step up for a long child list instead of many doublings.
  if (out.capacity() - out.size() < nodes.size()) out.reserve(std::max(out.size() + nodes.size(), 2 * out.size()));
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (Element e = nodes[i].element()) out.push_back(ChildElement{e.ref(), static_cast<uint32_t>(i), e.kind()});
  }
}

// The walk lists children with append_child_elements, into one stack for
// every open element; this is the same list on its own.
std::vector<std::pair<size_t, Element>> indexed_element_children(Children children) {
  std::vector<ChildElement> found;
  append_child_elements(children, found);
  std::vector<std::pair<size_t, Element>> out;
  out.reserve(found.size());
  for (const ChildElement& child : found) out.emplace_back(child.index, children[child.index].element());
  return out;
}

namespace {

// The number a location attribute holds for the rules' arithmetic. The
// integer read for the schema's check converts exactly (up to 2^53),
// keeping the sign of a zero; anything else is read as a real number.
double location_number(std::string_view text, const std::optional<__int128>& integer) {
  constexpr __int128 exact = __int128{1} << 53;
  if (!integer || *integer <= -exact || *integer >= exact) return parse_real(text);
  if (*integer == 0) return trim_white_space(text).starts_with('-') ? -0.0 : 0.0;
  return static_cast<double>(*integer);
}

}  // namespace

LocationNumbers read_location(std::span<const Attribute> attributes) {
  LocationNumbers out;
  for (const Attribute& a : attributes) {
    if (out.value_attribute == nullptr && a.name == "value") {
      out.value_attribute = &a;
      std::optional<__int128> n = parse_integer(a.value);
      out.value_non_negative_integer = n && *n >= 0;
      out.value = location_number(a.value, n);
    } else if (out.resolution_attribute == nullptr && a.name == "resolution") {
      out.resolution_attribute = &a;
      std::optional<__int128> n = parse_integer(a.value);
      out.resolution_positive_integer = n && *n >= 1;
      out.resolution = location_number(a.value, n);
    }
  }
  return out;
}

void push_schema_finding(std::vector<Finding>& findings, Element element, std::string message) {
  findings.push_back(Finding{element.ref(), Message(std::move(message)), "xsd", element.id(), Layer::Schema});
}

bool check_root(Element root, std::vector<Finding>& findings) {
  for (const Attribute& a : root.attributes()) {
    if (a.name != "xmlns") continue;
    if (a.value != doclang_namespace) {
      std::string message = "root element is in namespace ";
      append_quoted(message, a.value);
      message += ", not ";
      message += doclang_namespace;
      push_schema_finding(findings, root, std::move(message));
    }
    break;
  }
  if (root.name() != "doclang") {  // also rules out any prefixed name
    push_schema_finding(findings, root, "root element is <" + std::string(root.name()) + ">, not <doclang>");
    return false;
  }
  return true;
}

namespace {

// The pre-order walk of both layers. Per open element it keeps one small
// frame: what the rules need to know of the siblings seen so far (location
// count, whether an ldiv or a cell start passed) and the deferred findings
// the element's descendants settle.
class ValidationWalk {
 public:
  // Null finding lists switch a layer off.
  ValidationWalk(const Document& document, std::vector<Finding>* schema, std::vector<Finding>* rules)
      : document_(document), schema_(schema), rules_(rules), context_(rules ? *rules : unused_) {
    std::tie(context_.default_x, context_.default_y) = default_resolution(document.root());
  }

  void run() {
    Walk walk(document_.root());
    while (std::optional<Walk::Event> event = walk.next()) {
      if (event->enter) {
        enter(event->element);
      } else {
        leave();
      }
    }
  }

  RuleContext& context() { return context_; }
  std::vector<ThreadRecord>& threads() { return threads_; }

 private:
  struct Frame {
    Element element;
    uint32_t run = 0;            // its element children: runs_[run, run + run_size)
    uint32_t run_size = 0;
    uint32_t entered = 0;        // how many of them the walk has entered
    uint32_t locations_seen = 0;
    uint32_t block_order = no_deferred;  // waits for its first four locations
    uint32_t norms = 0;                  // their normalised values in norms_
    uint32_t own_keys = no_deferred;     // a field_item's count of own keys
    ElementKind kind;
    bool ldiv_seen = false;  // among its element children so far
    bool cell_seen = false;
  };

  void enter(Element e) {
    // The kind was read with the parent's child list.
    ElementKind k = frames_.empty() ? e.kind() : runs_[frames_.back().run + frames_.back().entered++].kind;
    bool is_location = k == kind::location;
    std::span<const Attribute> attributes = e.attributes();
    LocationNumbers numbers;
    if (is_location) numbers = read_location(attributes);
    size_t locations_before = 0;
    if (!frames_.empty()) {
      Frame& parent = frames_.back();
      locations_before = parent.locations_seen;
      if (is_location) ++parent.locations_seen;
      if (rules_ != nullptr) sibling_facts(parent, e, k, numbers, locations_before);
    }

    Children nodes = e.children();
    Frame& frame = frames_.emplace_back();
    frame.element = e;
    frame.kind = k;
    frame.run = static_cast<uint32_t>(runs_.size());
    append_child_elements(nodes, runs_);
    frame.run_size = static_cast<uint32_t>(runs_.size() - frame.run);
    if (k.is_none()) return;

    ChildElements children(runs_.data() + frame.run, frame.run_size);
    if (schema_ != nullptr) {
      check_attributes(e, k, attributes, is_location ? &numbers : nullptr, *schema_);
      check_content(e, k, nodes, children, *schema_);
    }
    if (rules_ != nullptr) {
      ElementVisit visit{e, k, nodes, children, std::nullopt, &counts_, locations_before,
                         is_location ? &numbers : nullptr};
      for (size_t i = 0; i < children.size(); ++i) {
        if (!is_head_property(children[i].kind)) {
          visit.first_body = i;
          break;
        }
      }
      check_rules(context_, visit);
      frame.block_order = context_.block_order;
      if (frame.block_order != no_deferred) {
        frame.norms = static_cast<uint32_t>(norms_.size());
        norms_.push_back({});
      }
      frame.own_keys = context_.own_keys;
      if (frame.own_keys != no_deferred) open_items_.push_back(frame.own_keys);
    }
    ++counts_[k.value];
  }

  // What the rules learn from an element about its parent and ancestors.
  void sibling_facts(Frame& parent, Element e, ElementKind k, const LocationNumbers& numbers,
                     size_t locations_before) {
    if (k == kind::location && parent.block_order != no_deferred && locations_before < 4) {
      std::array<double, 4>& norm = norms_[parent.norms];
      norm[locations_before] = numbers.value / effective_resolution(context_, numbers, locations_before);
      if (locations_before == 3) {
        context_.deferred[parent.block_order].fires = !(norm[0] <= norm[2] && norm[1] <= norm[3]);
      }
    } else if (k == kind::thread) {
      threads_.push_back(ThreadRecord{e.attribute("thread_id").value_or(""),
                                      thread_host(parent.element, parent.ldiv_seen, parent.cell_seen)});
    } else if (k == kind::key && !open_items_.empty()) {
      ++context_.deferred[open_items_.back()].count;
    }
    if (parent.kind == kind::list && k == kind::ldiv) parent.ldiv_seen = true;
    if ((parent.kind == kind::table || parent.kind == kind::index) && is_cell_start(k)) parent.cell_seen = true;
  }

  void leave() {
    const Frame& frame = frames_.back();
    if (frame.own_keys != no_deferred) {
      open_items_.pop_back();
      DeferredFinding& d = context_.deferred[frame.own_keys];
      d.fires = d.count > 1;
    }
    if (frame.block_order != no_deferred) norms_.pop_back();
    if (!frame.kind.is_none()) --counts_[frame.kind.value];
    runs_.resize(frame.run);
    frames_.pop_back();
  }

  const Document& document_;
  std::vector<Finding>* schema_;
  std::vector<Finding>* rules_;
  std::vector<Finding> unused_;
  RuleContext context_;
  std::vector<ThreadRecord> threads_;

  std::vector<Frame> frames_;
  std::vector<ChildElement> runs_;           // element children of the open elements
  KindCounts counts_{};                      // kinds of the open elements
  std::vector<std::array<double, 4>> norms_;  // one per open block_order
  std::vector<uint32_t> open_items_;         // own_keys of the open field_items
};

}  // namespace

std::vector<ThreadRecord> collect_threads(const Document& document) {
  std::vector<Finding> rules;
  ValidationWalk walk(document, nullptr, &rules);
  walk.run();
  return std::move(walk.threads());
}

void validate_schema(const Document& document, std::vector<Finding>& findings) {
  if (!check_root(document.root(), findings)) return;
  ValidationWalk(document, &findings, nullptr).run();
}

void validate_rules(const Document& document, std::vector<Finding>& findings) {
  if (document.root().name() != "doclang") return;
  std::vector<Finding> rules;
  ValidationWalk walk(document, nullptr, &rules);
  walk.run();
  finish_rules(document, walk.context(), walk.threads(), findings);
}

std::vector<Finding> validate_document(const Document& document) {
  std::vector<Finding> findings;
  if (!check_root(document.root(), findings)) return findings;
  std::vector<Finding> rules;
  ValidationWalk walk(document, &findings, &rules);
  walk.run();
  finish_rules(document, walk.context(), walk.threads(), findings);
  return findings;
}

}  // namespace korvel
