// edit_tables FILE: the corpus self-test's edits on one document, and the
// size of each of the document's tables after them (to see where memory
// goes).
#include <cstdio>
#include <fstream>
#include <sstream>

#include "korvel/session/session.h"
#include "korvel/tree/internal/storage.h"

// Reads FILE whole, opens a session, applies the five edits to every element, then prints the
// storage tables' sizes and the process memory figures; it exits with 2 when not given exactly one
// argument.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  korvel::LoadedDocument loaded;
  loaded.markup = ss.str();
  korvel::Session s = std::move(*korvel::Session::from_loaded(std::move(loaded)));
  std::vector<korvel::NodeId> ids;
  korvel::Walk walk(s.document().root());
  while (auto e = walk.next()) {
    // Only enter events are kept, so each element appears once.
    if (e->enter) ids.push_back(e->element.id());
  }
  // Counts only the edits that succeeded, so refused edits do not enter the undo estimate.
  size_t applied = 0;
  using korvel::EditOp;
  for (korvel::NodeId n : ids) {
    applied += s.apply(EditOp{EditOp::Text{n, "edited"}}).has_value();
    applied += s.apply(EditOp{EditOp::Label{n, "edited"}}).has_value();
    applied += s.apply(EditOp{EditOp::Layer{n, "furniture"}}).has_value();
    applied += s.apply(EditOp{EditOp::Bounds{n, std::array<uint32_t, 4>{1, 2, 3, 4}}}).has_value();
    applied += s.apply(EditOp{EditOp::Attr{n, "class", "edited"}}).has_value();
  }
  const auto& t = s.document().storage();
  auto mb = [](size_t bytes) { return static_cast<double>(bytes) / 1e6; };
  std::printf("elements %zu, edits %zu, element_count %u\n", ids.size(), applied, t.element_count);
  // Sizes use the fixed widths 16 and 4 written here rather than sizeof; capacity shows what each
  // vector has reserved beyond its used size.
  std::printf("slots       %8.1f MB (capacity %8.1f)\n", mb(t.slots.size() * 16), mb(t.slots.capacity() * 16));
  std::printf("children    %8.1f MB (capacity %8.1f)\n", mb(t.children.size() * 4), mb(t.children.capacity() * 4));
  std::printf("attributes  %8.1f MB (capacity %8.1f)\n", mb(t.attributes.size() * sizeof(korvel::Attribute)),
              mb(t.attributes.capacity() * sizeof(korvel::Attribute)));
  std::printf("views       %8.1f MB (capacity %8.1f)\n", mb(t.views.size() * 16), mb(t.views.capacity() * 16));
  std::printf("blocks      %8.1f MB\n", mb(t.blocks.allocated()));
  std::printf("id_runs     %8.1f MB, sorted %zu, late %zu\n", mb(t.id_runs.capacity() * sizeof(korvel::internal::IdRun)),
              t.sorted_runs.size(), t.late_ids.size());
  std::printf("capacities  %8.1f MB\n", mb((t.child_capacity.capacity() + t.attr_capacity.capacity()) * 4));
  // An estimate of the entries alone: applied times sizeof(UndoEntry), not counting any heap
  // memory an entry holds.
  std::printf("undo entries %zu x %zu B = %8.1f MB\n", applied, sizeof(korvel::UndoEntry),
              mb(applied * sizeof(korvel::UndoEntry)));
  // On Linux, VmHWM is the peak resident set and VmRSS the current one.
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (std::string_view(line).starts_with("VmHWM") || std::string_view(line).starts_with("VmRSS")) std::fputs(line, stdout);
  }
}
