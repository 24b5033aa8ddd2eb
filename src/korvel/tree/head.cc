/*
 * Reads an element's head by walking its children in order, keeping the last caption, label and
 * layer met and up to four readable location values, until a child belongs to the body. body_start
 * is that child's index, or the child count when every child is head. The location is set only
 * when four values were read.
 */
#include "korvel/tree/head.h"

#include "korvel/text/text.h"
#include "korvel/tree/kinds.h"

namespace korvel {

ElementHead ElementHead::read(Element element) {
  ElementHead head;
  const Children children = element.children();
  head.child_count = children.size();
  head.body_start = head.child_count;

  std::array<LocationValue, 4> values{};
  size_t collected = 0;

  for (size_t i = 0; i < children.size(); ++i) {
    const Node child = children[i];
    bool ends = false;
    if (const Element e = child.element()) {
      const ElementKind k = e.kind();
      // An element with no kind, or a kind outside the range from caption to layer, starts the
      // body.
      if (k.is_none() || k.value < kind::caption.value || k.value > kind::layer.value) {
        ends = true;
      } else if (k == kind::caption) {
        head.caption = e;
      } else if (k == kind::label) {
        head.label = std::string(e.attribute("value").value_or("undefined"));
      } else if (k == kind::layer) {
        head.layer = std::string(e.attribute("value").value_or("body"));
      } else if (k == kind::location) {
        // A fifth location, readable or not, starts the body.
        if (collected == 4) {
          ends = true;
        } else if (auto v = e.attribute("value")) {
          // A location whose value does not read stays in the head but
          // gives nothing.
          if (auto value = read_u32(*v)) {
            LocationValue& lv = values[collected++];
            lv.value = *value;
            if (auto r = e.attribute("resolution")) {
              if (auto res = read_u32(*r)) lv.resolution = *res;
            }
          }
        }
      }
      // thread, xref, href, description, summary, custom: head members
      // that record nothing.
    } else if (child.type() == NodeType::Text) {
      // Only text that is wholly white space stays in the head; comments and processing
      // instructions fall through without ending it.
      ends = !is_all_white_space(child.text());
    } else if (child.type() == NodeType::CData) {
      ends = true;
    }
    if (ends) {
      head.body_start = i;
      break;
    }
  }

  if (collected == 4) head.location = values;
  return head;
}

}  // namespace korvel
