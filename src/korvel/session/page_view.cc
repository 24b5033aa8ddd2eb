#include "korvel/session/page_view.h"

#include "korvel/session/session.h"
#include "korvel/text/text.h"
#include "korvel/tree/head.h"
#include "korvel/tree/pages.h"

namespace korvel {
namespace {

constexpr size_t excerpt_limit = 60;
constexpr std::string_view ellipsis = "\u2026";
constexpr uint32_t no_frame = UINT32_MAX;

// The words of a text as far as an outline excerpt can use them: each run
// of white space kept as one space (so that two pieces joined later still
// split where the whole text would), and nothing more once the words hold
// over 60 bytes: an excerpt stops at or before the word that passes that
// mark, so whatever follows can no longer change it. Pieces combine in
// order, which lets every element hand its words to its parent at the cost
// of a few dozen bytes instead of its whole text.
class Words {
 public:
  bool complete() const { return word_bytes_ > excerpt_limit; }

  void add_text(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && !complete()) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        ++i;
        if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
          add_space();
        } else {
          collapsed_ += static_cast<char>(b);
          ++word_bytes_;
        }
        continue;
      }
      size_t start = i;
      char32_t c = next_char(text, i);
      if (is_white_space(c)) {
        add_space();
      } else {
        collapsed_.append(text.substr(start, i - start));
        word_bytes_ += static_cast<uint32_t>(i - start);
      }
    }
  }

  void add_words(const Words& other) {
    for (char c : other.collapsed_) {
      if (complete()) return;
      if (c == ' ') {
        add_space();
      } else {
        collapsed_ += c;
        ++word_bytes_;
      }
    }
  }

  std::string excerpt() const {
    std::string out;
    std::string_view rest = collapsed_;
    while (!rest.empty()) {
      size_t end = rest.find(' ');
      std::string_view word = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (word.empty()) continue;
      if (out.size() + word.size() > excerpt_limit) {
        out += ellipsis;
        break;
      }
      if (!out.empty()) out += ' ';
      out += word;
    }
    return out;
  }

 private:
  void add_space() {
    if (collapsed_.empty() || collapsed_.back() != ' ') collapsed_ += ' ';
  }

  std::string collapsed_;
  uint32_t word_bytes_ = 0;
};

bool is_listed(Element e) {
  ElementKind k = e.kind();
  return !k.is_none() && k.category() == ElementCategory::ContentElement;
}

std::optional<std::string> class_or_level(Element e) {
  ElementKind k = e.kind();
  std::optional<std::string_view> value;
  if (k == kind::list || k == kind::picture || k == kind::value) {
    value = e.attribute("class");
  } else if (k == kind::heading || k == kind::field_heading) {
    value = e.attribute("level");
  }
  if (!value) return std::nullopt;
  return std::string(*value);
}

double scaled(const LocationValue& v, uint32_t fallback) {
  uint32_t divisor = v.resolution.value_or(fallback);
  if (divisor == 0) divisor = 1;
  return static_cast<double>(v.value) / static_cast<double>(divisor);
}

// One element of the walk. A listed element (one that gets a row) gathers
// the words of its body for its own excerpt; every element sends the words
// of its whole text on to `sink`, the nearest frame that still wants them.
struct Frame {
  uint32_t next_child = 0;  // child indexes are node indexes, below 2^32
  uint32_t body_start = 0;  // listed: where the body begins; others: 0
  uint32_t sink = no_frame;
  uint32_t row = no_frame;  // listed only
  Words words;
};

}  // namespace

void outline_element(Element element, uint64_t depth, uint32_t width, uint32_t height,
                     std::vector<LocatedBox>& boxes, std::vector<OutlineRow>& rows) {
  if (!is_listed(element)) return;
  // One frame per element the walk has open, but for an element passed
  // over whole (whose leave event follows its enter at once).
  std::vector<Frame> stack;

  auto enter_listed = [&](Element e, uint64_t level, uint32_t sink) {
    ElementHead head = ElementHead::read(e);
    if (head.location) {
      const auto& loc = *head.location;
      boxes.push_back(
          {scaled(loc[0], width), scaled(loc[1], height), scaled(loc[2], width), scaled(loc[3], height), e.kind()});
    }
    OutlineRow row;
    row.layer = std::move(head.layer);
    row.label = std::move(head.label);
    row.class_or_level = class_or_level(e);
    row.depth = level;
    row.located = head.location.has_value();
    row.kind = e.kind();
    rows.push_back(std::move(row));
    Frame frame;
    frame.body_start = static_cast<uint32_t>(head.body_start);
    frame.sink = sink;
    frame.row = static_cast<uint32_t>(rows.size() - 1);
    stack.push_back(std::move(frame));
  };
  auto wants_words = [&](uint32_t sink) { return sink != no_frame && !stack[sink].words.complete(); };

  NodeWalk walk(element);
  walk.next();  // entering `element`
  enter_listed(element, depth, no_frame);
  bool passed_over = false;
  while (const std::optional<NodeWalk::Event> event = walk.next()) {
    if (event->type == NodeType::Element && !event->enter) {
      if (passed_over) {
        passed_over = false;
      } else {
        const uint32_t self = static_cast<uint32_t>(stack.size() - 1);
        if (stack[self].row != no_frame) {
          rows[stack[self].row].text = stack[self].words.excerpt();
          if (stack[self].sink != no_frame) stack[stack[self].sink].words.add_words(stack[self].words);
        }
        stack.pop_back();
      }
    } else {
      // By index: a push below moves the frames.
      const uint32_t self = static_cast<uint32_t>(stack.size() - 1);
      const size_t index = stack[self].next_child++;
      const bool listed = stack[self].row != no_frame;
      const bool in_body = listed && index >= stack[self].body_start;
      const uint32_t sink = in_body ? self : stack[self].sink;
      switch (event->type) {
        case NodeType::Text:
        case NodeType::CData:
          if (wants_words(sink)) stack[sink].words.add_text(event->node.text());
          break;
        case NodeType::Element: {
          Element e = event->node.element();
          if (in_body && is_listed(e)) {
            // Listed elements are entered only from the body of a listed
            // one, so the walk's depth is the row's depth below `element`.
            enter_listed(e, depth + event->depth, sink);
          } else if (wants_words(sink)) {
            // Head properties and elements outside the content kinds get no
            // row, nor does anything inside them; only their text counts.
            Frame text_only;
            text_only.sink = sink;
            stack.push_back(std::move(text_only));
          } else {
            walk.skip_children();
            passed_over = true;
          }
          continue;  // just entered: it still wants words, or is passed over whole
        }
        case NodeType::Comment:
        case NodeType::ProcessingInstruction:
          break;
      }
    }
    // An element without a row only passes words on; once nobody wants
    // them, the rest of it can be left unread.
    if (!stack.empty() && stack.back().row == no_frame && !wants_words(stack.back().sink)) walk.skip_children();
  }
}

std::optional<PageView> Session::page_view(uint64_t number) const {
  std::vector<PageRange> pages = page_ranges(document_);
  const PageRange* page = nullptr;
  for (const PageRange& p : pages) {
    if (p.number == number) {
      page = &p;
      break;
    }
  }
  if (page == nullptr) return std::nullopt;

  PageView view;
  DefaultResolution resolution = default_resolution(document_);
  Children children = document_.root().children();
  for (size_t i = page->start; i < page->end; ++i) {
    Element e = children[i].element();
    if (e) outline_element(e, 0, resolution.width, resolution.height, view.boxes, view.rows);
  }
  for (const PageImage& image : page_images_) {
    if (image.page == number) {
      view.image = image.name;
      break;
    }
  }
  view.number = number;
  view.page_count = pages.size();
  return view;
}

std::optional<std::vector<Block>> Session::page_blocks(uint64_t number) const {
  for (const PageRange& p : page_ranges(document_)) {
    if (p.number == number) return korvel::page_blocks(document_.root().children().slice(p.start, p.end));
  }
  return std::nullopt;
}

}  // namespace korvel
