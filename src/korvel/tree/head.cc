#include "korvel/tree/head.h"

#include "korvel/text/text.h"
#include "korvel/tree/kinds.h"

namespace korvel {

ElementHead ElementHead::read(const Element& element) {
  ElementHead head;
  head.child_count = element.children.size();
  head.body_start = head.child_count;

  std::array<LocationValue, 4> values{};
  size_t collected = 0;

  for (size_t i = 0; i < element.children.size(); ++i) {
    const Node& child = element.children[i];
    bool ends = false;
    if (const Element* e = child.element()) {
      ElementKind k = kind_of_name(e->name);
      if (k.is_none() || k.value < kind::caption.value || k.value > kind::layer.value) {
        ends = true;
      } else if (k == kind::caption) {
        head.caption = e;
      } else if (k == kind::label) {
        head.label = std::string(e->attribute("value").value_or("undefined"));
      } else if (k == kind::layer) {
        head.layer = std::string(e->attribute("value").value_or("body"));
      } else if (k == kind::location) {
        if (collected == 4) {
          ends = true;
        } else if (auto v = e->attribute("value")) {
          // A location whose value does not read stays in the head but
          // gives nothing.
          if (auto value = read_u32(*v)) {
            LocationValue& lv = values[collected++];
            lv.value = *value;
            if (auto r = e->attribute("resolution")) {
              if (auto res = read_u32(*r)) lv.resolution = *res;
            }
          }
        }
      }
      // thread, xref, href, description, summary, custom: head members
      // that record nothing.
    } else if (const Text* t = std::get_if<Text>(&child)) {
      ends = !is_all_white_space(t->text);
    } else if (std::holds_alternative<CData>(child)) {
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
