// The step of the tree's walk, for the tree's own code to inline: the
// writer, text and copies take one step per node of large documents, and a
// call per step costs the writer a fifth of its time.
#pragma once

#include <span>

#include "korvel/tree/internal/storage.h"
#include "korvel/tree/node.h"

namespace korvel::internal {

// What NodeWalk::next and Walk::next do.
struct WalkStep {
  // Sets `e` to the next event; false at the end.
  template <bool elements_only>
  static bool next(NodeWalk& w, NodeWalk::Event& e);

  // An element is entered: it gets a frame when it has children, else its
  // leave event comes next.
  [[gnu::always_inline]] static bool enter(NodeWalk& w, const DocumentStorage& s, NodeRef element, size_t depth,
                                          NodeWalk::Event& e) {
    if (s.element_of(element).child_count == 0) {
      w.leave_next_ = element;
      w.leave_depth_ = depth;
    } else {
      w.open_.push_back({element, 0});
    }
    e = NodeWalk::Event{Node(w.document_, element), NodeType::Element, true, depth};
    return true;
  }
};

template <bool elements_only>
[[gnu::always_inline]] inline bool WalkStep::next(NodeWalk& w, NodeWalk::Event& e) {
  if (w.leave_next_) {
    const NodeRef element = w.leave_next_;
    w.leave_next_ = NodeRef{};
    e = NodeWalk::Event{Node(w.document_, element), NodeType::Element, false, w.leave_depth_};
    return true;
  }
  const DocumentStorage* s = w.storage_;  // null for a walk over nothing
  for (;;) {
    if (w.open_.empty()) {
      if (w.run_next_ == w.run_size_) return false;
      const NodeRef ref = w.run_ != nullptr ? w.run_[w.run_next_] : w.start_;
      ++w.run_next_;
      const NodeType type = s->node(ref).type;
      if (type == NodeType::Element) return enter(w, *s, ref, 0, e);
      if constexpr (!elements_only) {
        e = NodeWalk::Event{Node(w.document_, ref), type, true, 0};
        return true;
      }
      continue;
    }
    // By position, not by reference: a push below moves the frames.
    const size_t top = w.open_.size() - 1;
    const NodeRef element = w.open_[top].element;
    const std::span<const NodeRef> kids = s->child_refs(element);
    for (uint32_t at = w.open_[top].next; at < kids.size();) {
      const NodeRef child = kids[at++];
      const NodeType type = s->node(child).type;
      if (type == NodeType::Element) {
        w.open_[top].next = at;
        return enter(w, *s, child, top + 1, e);
      }
      if constexpr (!elements_only) {
        w.open_[top].next = at;
        e = NodeWalk::Event{Node(w.document_, child), type, true, top + 1};
        return true;
      }
    }
    w.open_.pop_back();
    e = NodeWalk::Event{Node(w.document_, element), NodeType::Element, false, top};
    return true;
  }
}

// NodeWalk::next, inlined: sets `event` to the next event; false at the end.
[[gnu::always_inline]] inline bool next_node(NodeWalk& walk, NodeWalk::Event& event) {
  return WalkStep::next<false>(walk, event);
}

}  // namespace korvel::internal
