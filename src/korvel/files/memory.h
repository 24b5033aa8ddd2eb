// Whether what a document needs fits in the memory the process can still
// take, asked before a large structure is built rather than learnt from
// the out-of-memory killer afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace korvel {

// The least of what the system can still hand out without swapping
// (MemAvailable), what the memory limit of the process's control group
// leaves, and what its address-space limit leaves. None when none of them
// can be read.
std::optional<uint64_t> available_memory();

// Caps the process's address space at what it has mapped now, plus what
// the system can still hand out (available memory and free swap), plus a
// little room. Memory that runs out then shows up as a failed allocation
// (std::bad_alloc), which the program can report, rather than as the
// out-of-memory killer. Does nothing when nothing can be read, and never
// raises a limit already set.
void cap_address_space();

// Lifts the cap of cap_address_space for as long as it lives, back to the
// limit the process was started with. A child process inherits the limit,
// and the memory another program reserves is not this one's to budget: a
// runtime that reserves more address space than it touches would not start.
class AddressSpaceUncapped {
 public:
  AddressSpaceUncapped();
  ~AddressSpaceUncapped();
  AddressSpaceUncapped(const AddressSpaceUncapped&) = delete;
  AddressSpaceUncapped& operator=(const AddressSpaceUncapped&) = delete;

 private:
  std::optional<uint64_t> cap_;
};

struct MemoryShortfall {
  uint64_t needed = 0;     // bytes
  uint64_t available = 0;  // bytes

  // "not enough memory for this document ({} MB needed, {} MB available)",
  // in mebibytes, the need rounded up and the supply down.
  std::string message() const;
};

// Refuses a need larger than the memory available; with nothing known
// about the memory, everything fits.
std::expected<void, MemoryShortfall> check_memory(uint64_t needed);

}  // namespace korvel
