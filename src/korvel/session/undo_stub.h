// TEMPORARY STUB, to be deleted when the edits branch is merged: minimal
// definitions of the edit types that Session's destructor and moves need
// complete. session.cc then includes the edits' own header instead.
#pragma once

#include "korvel/session/edit.h"

namespace korvel {

struct EditError {};
struct UndoRecord {};
struct UndoEntry {
  EditOp edit;
  UndoRecord record;
  NodeId target;
};

}  // namespace korvel
