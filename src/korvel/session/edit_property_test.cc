// Random sequences of all twelve edit kinds, then undo of them all: the
// document must come back byte for byte, except that the tags of elements
// whose attributes or name an edit changed, or that an edit gave children
// while they were written as an empty-element tag, come back in canonical
// form (and a removed attribute comes back last). Elements keep their
// NodeIds throughout.
//
// Deterministic by default; KORVEL_EDIT_PROPERTY_ROUNDS=N runs N rounds per
// document instead of the default.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "korvel/session/edit.h"
#include "korvel/session/internal/undo_stack.h"
#include "korvel/text/text.h"

namespace korvel {
namespace {

size_t rounds() {
  if (const char* env = std::getenv("KORVEL_EDIT_PROPERTY_ROUNDS")) {
    if (auto n = read_u64(env)) return *n;
  }
  return 60;
}

std::string sample() {
  std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/samples/sample.dclg", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* const fixtures[] = {
    // CDATA, comments, entities, character references and non-canonical tags.
    "<?xml version='1.0'?>\n<!-- before -->\n<doclang  version='0.7' >\n"
    "  <text a='1' a='2'><![CDATA[raw <b>]]> &amp; &#65;<bold >b</bold ></text >\n"
    "  <!-- inside --><list><ldiv/>one <italic>i</italic><ldiv />two<ldiv></ldiv></list>\n"
    "  <table><location value='1'/>\n <location value='2'/>\n <location value='3'/>\n <location value='4'/>"
    "<ched/>H<ched />I<nl/><fcel/>a<lcel/><nl/><ecel/><fcel>x</fcel><nl/></table>\n"
    "  <picture><label value=\"p\"/> <caption>cap <content>fig 1</content> end</caption></picture>\n"
    "  <x:other y:z='q'>t<text/></x:other>\n</doclang>\n<!-- after -->",
    "\xEF\xBB\xBF<doclang><heading><layer value='l'/>T &lt; U</heading><text>See <content>fig 2</content>."
    "<checkbox/></text><page_break/><field_region><key>k</key><value>v</value></field_region></doclang>",
};

// A document of random shape: nesting, text, CDATA, comments, references
// and tags written in several ways.
std::string generated(std::mt19937_64& rng, size_t elements) {
  static const char* const names[] = {"text", "heading", "group", "list", "ldiv", "bold", "italic", "content",
                                      "table", "fcel", "nl", "location", "label", "caption", "x:n", "unknown"};
  static const char* const texts[] = {"a", " b ", "\n  ", "c &amp; d", "&#x42;", "<![CDATA[e]]>", "<!--f-->",
                                      "g h"};
  std::string out = "<doclang>";
  std::vector<std::string> open{"doclang"};
  for (size_t i = 0; i < elements; ++i) {
    switch (rng() % 5) {
      case 0:
        if (open.size() > 1) {
          out += rng() % 3 == 0 ? "</" + open.back() + " >" : "</" + open.back() + ">";
          open.pop_back();
          break;
        }
        [[fallthrough]];
      case 1:
        out += texts[rng() % std::size(texts)];
        break;
      case 2: {
        std::string name = names[rng() % std::size(names)];
        out += "<" + name + (rng() % 2 ? " value='" + std::to_string(rng() % 100) + "'" : "") + "/>";
        break;
      }
      default: {
        std::string name = names[rng() % std::size(names)];
        out += "<" + name + (rng() % 3 == 0 ? "  a=\"1\"" : "") + ">";
        open.push_back(name);
      }
    }
  }
  while (!open.empty()) {
    out += "</" + open.back() + ">";
    open.pop_back();
  }
  return out;
}

std::vector<Element> attached_elements(const Document& d) {
  std::vector<Element> out;
  Walk walk(d.root());
  while (auto e = walk.next()) {
    if (e->enter) out.push_back(e->element);
  }
  return out;
}

std::vector<std::pair<NodeRef, NodeId>> identities(const Document& d) {
  std::vector<std::pair<NodeRef, NodeId>> out;
  for (Element e : attached_elements(d)) out.emplace_back(e.ref(), e.id());
  return out;
}

class Sequence {
 public:
  Sequence(std::mt19937_64& rng, Document& d) : rng_(rng), d_(d) {}

  // What an undo of everything is expected to have changed.
  std::set<uint32_t> canonical_tags;                   // by node index
  static inline std::array<size_t, 12> applied_by_kind{};
  std::vector<std::pair<NodeRef, std::string>> moved_last;  // attributes expected at the end, in undo order

  void run(size_t length, const std::vector<NodeRef>& empty_tags) {
    for (size_t i = 0; i < length; ++i) {
      EditOp op = random_edit();
      auto applied = apply_edit(d_, op);
      if (!applied) continue;
      ++applied_by_kind[op.value.index()];
      note(applied->second);
      for (NodeRef r : empty_tags) {
        if (!d_.element(r).is_empty_element_tag()) canonical_tags.insert(r.index);
      }
      // Kept as the session keeps it, so that what reverts is the record
      // rebuilt from the undo stack's bytes.
      records_.push(op, applied->second, applied->first);
      pushed_.emplace_back(std::move(op), applied->first);
      // Now and then an undo in the middle of the sequence.
      if (rng_() % 8 == 0) undo_one();
    }
    while (!records_.empty()) undo_one();
    EXPECT_TRUE(pushed_.empty());
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  // Mostly an element of the given kind, when the document has one, so
  // that cell, item and cellkind edits find tables and lists.
  NodeId element_id(ElementKind preferred = kind::none) {
    if (pick(25) == 0) return NodeId{999999999};
    std::vector<Element> all = attached_elements(d_);
    if (!preferred.is_none() && pick(4) != 0) {
      std::vector<Element> some;
      for (Element e : all) {
        if (e.kind() == preferred) some.push_back(e);
      }
      if (!some.empty()) all = std::move(some);
    }
    return all[pick(all.size())].id();
  }

  std::string value() {
    static const char* const values[] = {
        "x", "", "  spaced  ", "a < b", "Say <bold>hi</bold>", "<italic>i</italic> and <bold>b", "x\x01y",
        "\xEF\xBF\xBE", "fig 2", "fig 1 and more", "&amp;", "]]>", "<text/>", "\n  lead", "-", "\xF0\x9F\x98\x80",
        "<bold class='c'>b</bold>", "x</inline>", "<!--c-->"};
    if (pick(4) == 0) {
      std::vector<Element> all = attached_elements(d_);
      return all[pick(all.size())].text() + (pick(2) ? " tail" : "");
    }
    return values[pick(std::size(values))];
  }

  std::optional<std::string> optional_value() {
    if (pick(4) == 0) return std::nullopt;
    return value();
  }

  EditOp random_edit() {
    static const char* const names[] = {"a", "value", "x:y", "a<b", "id", "b"};
    const uint64_t index = pick(4);
    switch (pick(12)) {
      case 0:
        return EditOp{EditOp::Text{element_id(pick(2) ? kind::text : kind::content), value()}};
      case 1:
        return EditOp{EditOp::Attr{element_id(), names[pick(std::size(names))], optional_value()}};
      case 2:
        return EditOp{EditOp::Label{element_id(), optional_value()}};
      case 3:
        return EditOp{EditOp::Layer{element_id(), optional_value()}};
      case 4: {
        std::optional<std::array<uint32_t, 4>> v;
        if (pick(3)) v = std::array<uint32_t, 4>{uint32_t(rng_()), 0, 7, 4294967295u};
        return EditOp{EditOp::Bounds{element_id(), v}};
      }
      case 5:
        return EditOp{EditOp::Rename{element_id(), ElementKind{static_cast<uint8_t>(pick(ElementKind::count))}}};
      case 6:
        return EditOp{EditOp::Move{element_id(), element_id(), index}};
      case 7:
        return EditOp{EditOp::Insert{element_id(), index, ElementKind{static_cast<uint8_t>(pick(ElementKind::count))}}};
      case 8:
        return EditOp{EditOp::Remove{element_id()}};
      case 9:
        return EditOp{EditOp::Cell{element_id(kind::table), pick(3), pick(3), value()}};
      case 10:
        return EditOp{EditOp::Item{element_id(kind::list), pick(3), value()}};
      default:
        return EditOp{EditOp::CellKind{element_id(kind::table), pick(3), pick(3), CellKind(static_cast<CellKind::Value>(pick(6)))}};
    }
  }

  // Which tags the undo leaves canonical, and which removed attribute it
  // brings back at the end of its list.
  void note(const UndoRecord& r) {
    std::pair<NodeRef, std::string> last;
    if (auto* a = std::get_if<UndoRecord::Attribute>(&r.record); a && a->index) {
      canonical_tags.insert(a->element.index);
      if (a->removed && !d_.element(a->element).attribute(a->name)) last = {a->element, a->name};
    }
    if (auto* n = std::get_if<UndoRecord::Rename>(&r.record)) canonical_tags.insert(n->element.index);
    pending_last_.push_back(std::move(last));
  }

  void undo_one() {
    std::optional<UndoEntry> entry = records_.pop();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->edit, pushed_.back().first);
    EXPECT_EQ(entry->target, pushed_.back().second);
    pushed_.pop_back();
    revert(d_, std::move(entry->record));
    if (pending_last_.back().first) moved_last.push_back(pending_last_.back());
    pending_last_.pop_back();
  }

  std::mt19937_64& rng_;
  Document& d_;
  internal::UndoStack records_;
  std::vector<std::pair<EditOp, NodeId>> pushed_;
  std::vector<std::pair<NodeRef, std::string>> pending_last_;
};

// The opened document as the undone one should write it: the touched tags
// canonical, and removed attributes moved to the end of their lists.
// Elements an edit created are gone again after the undo and are left out.
std::string expected_markup(std::string_view markup, const Sequence& s, const std::set<uint32_t>& opened) {
  auto reference = Document::parse(markup);
  EXPECT_TRUE(reference);
  for (const auto& [ref, name] : s.moved_last) {
    if (!opened.count(ref.index)) continue;
    Element e = reference->element(ref);
    // (An attribute the sequence added is gone again.)
    auto removed = reference->remove_attribute(ref, name);
    EXPECT_TRUE(removed);
    if (removed && *removed) {
      EXPECT_TRUE(reference->insert_attribute(ref, e.attributes().size(), name, (*removed)->second));
    }
  }
  for (uint32_t index : s.canonical_tags) {
    if (!opened.count(index)) continue;
    NodeRef ref{index};
    EXPECT_TRUE(reference->rename(ref, std::string(reference->element(ref).name())));
  }
  return reference->markup();
}

void check_document(const std::string& markup, uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto parsed = Document::parse(markup);
  ASSERT_TRUE(parsed);
  Document& d = *parsed;
  const std::string opened = d.markup();
  const auto ids = identities(d);
  std::vector<NodeRef> empty_tags;
  for (Element e : attached_elements(d)) {
    if (e.is_empty_element_tag()) empty_tags.push_back(e.ref());
  }
  // A second parse numbers its nodes the same way, so the expected markup
  // can be built on it by node index.
  {
    auto again = Document::parse(markup);
    ASSERT_TRUE(again);
    auto again_ids = identities(*again);
    ASSERT_EQ(again_ids.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(again_ids[i].first, ids[i].first);
  }

  Sequence s(rng, d);
  s.run(1 + rng() % 12, empty_tags);
  EXPECT_EQ(identities(d), ids);
  std::set<uint32_t> opened_elements;
  for (const auto& [ref, id] : ids) opened_elements.insert(ref.index);
  bool touched = false;
  for (uint32_t index : s.canonical_tags) touched = touched || opened_elements.count(index);
  if (!touched) {
    EXPECT_EQ(d.markup(), opened);
  } else {
    EXPECT_EQ(d.markup(), expected_markup(markup, s, opened_elements));
  }
}

TEST(EditProperty, UndoingEverythingGivesTheOpenedDocumentBack) {
  std::vector<std::string> documents = {sample()};
  for (const char* f : fixtures) documents.emplace_back(f);
  std::mt19937_64 shape(7);
  documents.push_back(generated(shape, 300));
  const size_t n = rounds();
  for (size_t k = 0; k < documents.size(); ++k) {
    ASSERT_FALSE(documents[k].empty());
    for (size_t round = 0; round < n; ++round) {
      check_document(documents[k], k * 1000003 + round);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Every kind took part, not only the ones easy to apply at random.
  for (size_t k = 0; k < Sequence::applied_by_kind.size(); ++k) EXPECT_GT(Sequence::applied_by_kind[k], 0u) << k;
}

}  // namespace
}  // namespace korvel
