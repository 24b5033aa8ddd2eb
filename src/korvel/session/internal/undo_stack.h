// The session's undo stack. A self-test pushes an entry for every edit of
// every element, millions for a large document, so an entry is kept as the
// few bytes that say it (numbers as variable-length integers, texts as
// their bytes) rather than as the EditOp and UndoRecord it stands for, and
// is rebuilt from them when it is undone. Entries are only ever taken off
// the top, so they lie end to end in fixed chunks that are never moved as
// the stack grows; no growth needs the old and the new array at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "korvel/session/edit.h"

namespace korvel::internal {

class UndoStack {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  void push(const EditOp& edit, const UndoRecord& record, NodeId target);
  // The last entry pushed, taken off; none when the stack is empty. A
  // record's groups come back flattened: members of nested groups become
  // members of the outer one, in the order they are reverted.
  std::optional<UndoEntry> pop();
  // The same for the record alone, for an undo that hands no edit back.
  std::optional<UndoRecord> pop_record();

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t used = 0;
  };
  static constexpr size_t chunk_size = 64 * 1024;

  // The bytes of the last entry, its length included; the stack is not
  // empty.
  std::string_view top() const;
  // Takes the last entry, of that many bytes, off.
  void drop(size_t length);

  std::vector<Chunk> chunks_;  // every one holds at least one entry
  Chunk spare_;                // an emptied chunk kept for the next push
  size_t count_ = 0;
};

}  // namespace korvel::internal
