// edit_bench [--benchmark_...]: edits and their undo on generated DocLang
// documents of 0.5, 5 and 50 MB.
//
// - Remove, insert and move of one root child in the middle, each followed
//   by its undo: the cost per pair against the root's child count.
// - The corpus self-test pattern: five edits per element (text, label,
//   layer, bounds, attr), a move and a remove of the last root child, undo
//   of them all, and the comparison of the markup with the opened text.
// - The memory that pattern's edits take, per edit: what the document
//   grows by, and what the undo entries keep on top of that.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "doc_gen.h"
#include "korvel/session/session.h"

namespace {

using korvel::Document;
using korvel::EditOp;
using korvel::Element;
using korvel::NodeId;
using korvel::Session;

const std::string& document_of(size_t megabytes_tenths) {
  static std::map<size_t, std::string> documents;
  auto& d = documents[megabytes_tenths];
  if (d.empty()) d = korvel::bench::generate_doclang(megabytes_tenths * 100000);
  return d;
}

korvel::Session open_session(size_t tenths) {
  korvel::LoadedDocument loaded;
  loaded.markup = document_of(tenths);
  return std::move(*korvel::Session::from_loaded(std::move(loaded)));
}

// The element children of the root, and which one is in the middle.
std::vector<Element> root_elements(const Document& d) {
  std::vector<Element> out;
  for (korvel::Node n : d.root().children()) {
    if (n.is_element()) out.push_back(n.element());
  }
  return out;
}

void counters(benchmark::State& state, const Document& d) {
  state.counters["root_children"] = static_cast<double>(d.root().child_count());
}

void BM_RemoveUndo(benchmark::State& state) {
  korvel::Session s = open_session(static_cast<size_t>(state.range(0)));
  const auto elements = root_elements(s.document());
  const NodeId middle = elements[elements.size() / 2].id();
  for (auto _ : state) {
    if (!s.apply(EditOp{EditOp::Remove{middle}})) state.SkipWithError("refused");
    s.undo();
  }
  counters(state, s.document());
}

void BM_InsertUndo(benchmark::State& state) {
  korvel::Session s = open_session(static_cast<size_t>(state.range(0)));
  const auto elements = root_elements(s.document());
  const NodeId root = s.document().root().id();
  for (auto _ : state) {
    if (!s.apply(EditOp{EditOp::Insert{root, elements.size() / 2, korvel::kind::text}})) state.SkipWithError("refused");
    s.undo();
  }
  counters(state, s.document());
}

void BM_MoveUndo(benchmark::State& state) {
  korvel::Session s = open_session(static_cast<size_t>(state.range(0)));
  const auto elements = root_elements(s.document());
  const NodeId root = s.document().root().id();
  const NodeId last = elements.back().id();
  for (auto _ : state) {
    if (!s.apply(EditOp{EditOp::Move{last, root, elements.size() / 2}})) state.SkipWithError("refused");
    s.undo();
  }
  counters(state, s.document());
}

// The whole self-test of one file, from the opened session to the
// comparison; opening is outside the timing.
void BM_CorpusPattern(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    korvel::Session s = open_session(static_cast<size_t>(state.range(0)));
    state.ResumeTiming();

    const std::string opened = s.markup();
    std::vector<NodeId> ids;
    korvel::Walk walk(s.document().root());
    while (auto e = walk.next()) {
      if (e->enter) ids.push_back(e->element.id());
    }
    size_t applied = 0;
    for (NodeId n : ids) {
      applied += s.apply(EditOp{EditOp::Text{n, "edited"}}).has_value();
      applied += s.apply(EditOp{EditOp::Label{n, "edited"}}).has_value();
      applied += s.apply(EditOp{EditOp::Layer{n, "furniture"}}).has_value();
      applied += s.apply(EditOp{EditOp::Bounds{n, std::array<uint32_t, 4>{1, 2, 3, 4}}}).has_value();
      applied += s.apply(EditOp{EditOp::Attr{n, "class", "edited"}}).has_value();
    }
    const auto elements = root_elements(s.document());
    if (!elements.empty()) {
      applied += s.apply(EditOp{EditOp::Move{elements.back().id(), s.document().root().id(), 0}}).has_value();
      applied += s.apply(EditOp{EditOp::Remove{elements.back().id()}}).has_value();
    }
    for (size_t k = 0; k < applied; ++k) s.undo();
    benchmark::DoNotOptimize(s.markup() == opened);
    state.counters["elements"] = static_cast<double>(ids.size());
    state.counters["edits"] = static_cast<double>(applied);

    state.PauseTiming();
    { korvel::Session gone = std::move(s); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(document_of(static_cast<size_t>(state.range(0))).size()));
}

// The five edits per element of the corpus pattern, on a session or, with
// their undo records dropped at once, on a bare document.
template <class Apply>
size_t apply_corpus_edits(const Document& d, Apply&& apply) {
  std::vector<NodeId> ids;
  korvel::Walk walk(d.root());
  while (auto e = walk.next()) {
    if (e->enter) ids.push_back(e->element.id());
  }
  size_t applied = 0;
  for (NodeId n : ids) {
    applied += apply(EditOp{EditOp::Text{n, "edited"}});
    applied += apply(EditOp{EditOp::Label{n, "edited"}});
    applied += apply(EditOp{EditOp::Layer{n, "furniture"}});
    applied += apply(EditOp{EditOp::Bounds{n, std::array<uint32_t, 4>{1, 2, 3, 4}}});
    applied += apply(EditOp{EditOp::Attr{n, "class", "edited"}});
  }
  return applied;
}

size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;  // small blocks, and those mapped apart
}

// Heap bytes per edit of the corpus pattern (glibc's count of bytes in
// use, mapped blocks included): the document's growth alone, measured with the records dropped,
// and what the session's undo stack adds to it.
void BM_UndoBytes(benchmark::State& state) {
  for (auto _ : state) {
    const auto tenths = static_cast<size_t>(state.range(0));
    double document_bytes = 0;
    {
      Session bare = open_session(tenths);
      Document& d = const_cast<Document&>(bare.document());
      const size_t before = heap_in_use();
      const size_t edits = apply_corpus_edits(d, [&](const EditOp& op) { return korvel::apply_edit(d, op).has_value(); });
      document_bytes = static_cast<double>(heap_in_use() - before) / static_cast<double>(edits);
    }
    Session s = open_session(tenths);
    const size_t before = heap_in_use();
    const size_t edits = apply_corpus_edits(s.document(), [&](EditOp op) { return s.apply(std::move(op)).has_value(); });
    const double total = static_cast<double>(heap_in_use() - before) / static_cast<double>(edits);
    state.counters["edits"] = static_cast<double>(edits);
    state.counters["document_bytes_per_edit"] = document_bytes;
    state.counters["undo_bytes_per_edit"] = total - document_bytes;
  }
}

// A text edit whose run has `count` elements: typed as inline markup of
// that many elements (range 1 = 0), or as plain text in which every
// element of the run is found and kept (range 1 = 1, the run also holds a
// CDATA section so that it is not inline markup).
void BM_TextManyElements(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const bool keep = state.range(1) != 0;
  std::string words;
  std::string markup;
  for (size_t i = 0; i < count; ++i) {
    char word[32];
    std::snprintf(word, sizeof word, "w%07zu", i);
    markup += std::string("<bold>") + word + "</bold> ";
    words += std::string(word) + " ";
  }
  std::string doc = "<doclang><text>" + std::string(keep ? "<![CDATA[x]]>" : "") + markup + "</text></doclang>";
  const std::string value = keep ? words : markup;
  for (auto _ : state) {
    state.PauseTiming();
    korvel::LoadedDocument loaded;
    loaded.markup = doc;
    korvel::Session s = std::move(*korvel::Session::from_loaded(std::move(loaded)));
    const NodeId text = s.document().root().child(0).element().id();
    state.ResumeTiming();
    if (!s.apply(EditOp{EditOp::Text{text, value}})) state.SkipWithError("refused");
    s.undo();
    state.PauseTiming();
    { korvel::Session gone = std::move(s); }
    state.ResumeTiming();
  }
}

// Sizes in tenths of a megabyte.
BENCHMARK(BM_TextManyElements)->Args({10000, 0})->Args({80000, 0})->Args({10000, 1})->Args({80000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveUndo)->Arg(5)->Arg(50)->Arg(500);
BENCHMARK(BM_InsertUndo)->Arg(5)->Arg(50)->Arg(500);
BENCHMARK(BM_MoveUndo)->Arg(5)->Arg(50)->Arg(500);
BENCHMARK(BM_CorpusPattern)->Arg(5)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_UndoBytes)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
