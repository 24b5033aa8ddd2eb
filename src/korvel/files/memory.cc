#include "korvel/files/memory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "korvel/text/text.h"

namespace korvel {

namespace {

constexpr uint64_t mebibyte = 1024 * 1024;

// The soft address-space limit from before cap_address_space lowered it;
// none while no cap is in force.
std::optional<rlim_t> limit_before_cap;

// The files asked are a few lines long; this reads them plainly, since
// the readers in io.h ask this file how much memory there is.
std::optional<std::string> small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(16 * 1024, '\0');
  size_t have = 0;
  while (have < out.size()) {
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

std::optional<uint64_t> number_in(std::string_view text) {
  auto n = read_u64(trim_white_space(text));
  if (!n) return std::nullopt;
  return *n;
}

// The value of a "Name:   1234 kB" line of /proc/meminfo, in bytes.
std::optional<uint64_t> meminfo_value(std::string_view meminfo, std::string_view name) {
  for (size_t at = 0; at < meminfo.size();) {
    size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    std::string_view value = trim_white_space(line.substr(name.size() + 1));
    uint64_t unit = 1;
    if (value.ends_with(" kB")) {
      value.remove_suffix(3);
      unit = 1024;
    }
    auto n = number_in(value);
    if (!n || *n > UINT64_MAX / unit) return std::nullopt;
    return *n * unit;
  }
  return std::nullopt;
}

// The value of a "name 1234" line of a control group's memory.stat.
std::optional<uint64_t> stat_value(std::string_view stat, std::string_view name) {
  for (size_t at = 0; at < stat.size();) {
    size_t end = stat.find('\n', at);
    if (end == std::string_view::npos) end = stat.size();
    std::string_view line = stat.substr(at, end - at);
    at = end + 1;
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ')
      return number_in(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

// Whether a comma-separated list of controllers holds "memory".
bool names_memory(std::string_view controllers) {
  for (size_t at = 0; at <= controllers.size();) {
    size_t end = controllers.find(',', at);
    if (end == std::string_view::npos) end = controllers.size();
    if (controllers.substr(at, end - at) == "memory") return true;
    at = end + 1;
  }
  return false;
}

// What a control group's limit leaves: limit less usage. Version 2 names
// its files memory.max and memory.current; version 1, under its memory
// hierarchy, memory.limit_in_bytes and memory.usage_in_bytes. A group
// whose own folder is not visible (a container shows only its root) is
// looked up at the root of the hierarchy.
std::optional<uint64_t> cgroup_room() {
  auto groups = small_file("/proc/self/cgroup");
  if (!groups) return std::nullopt;
  std::optional<uint64_t> room;
  // Usage counts the group's file cache too, which the kernel gives back
  // when asked: the inactive part of it is counted as room.
  auto consider = [&](const std::string& dir, const char* limit_name, const char* usage_name,
                      std::string_view inactive_name) {
    auto limit_text = small_file(dir + "/" + limit_name);
    auto usage_text = small_file(dir + "/" + usage_name);
    if (!limit_text || !usage_text) return false;
    auto limit = number_in(*limit_text);  // "max" reads as none: no limit
    auto usage = number_in(*usage_text);
    if (limit && usage) {
      uint64_t inactive = 0;
      if (auto stat = small_file(dir + "/memory.stat")) inactive = stat_value(*stat, inactive_name).value_or(0);
      uint64_t used = *usage > inactive ? *usage - inactive : 0;
      uint64_t left = *limit > used ? *limit - used : 0;
      room = room ? std::min(*room, left) : left;
    }
    return true;
  };
  std::string_view text = *groups;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // "hierarchy-id:controllers:path"
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    if (path == "/") path.clear();
    if (controllers.empty()) {
      if (!consider("/sys/fs/cgroup" + path, "memory.max", "memory.current", "inactive_file"))
        consider("/sys/fs/cgroup", "memory.max", "memory.current", "inactive_file");
    } else if (names_memory(controllers)) {
      if (!consider("/sys/fs/cgroup/memory" + path, "memory.limit_in_bytes", "memory.usage_in_bytes",
                    "total_inactive_file"))
        consider("/sys/fs/cgroup/memory", "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file");
    }
  }
  return room;
}

// The bytes of address space the process has mapped.
std::optional<uint64_t> mapped_bytes() {
  auto statm = small_file("/proc/self/statm");
  if (!statm) return std::nullopt;
  std::string_view text = *statm;
  auto pages = number_in(text.substr(0, text.find(' ')));
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (!pages || page_size <= 0) return std::nullopt;
  return *pages * static_cast<uint64_t>(page_size);
}

// What the address-space limit leaves beyond what the process has mapped.
std::optional<uint64_t> address_space_room() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  auto mapped = mapped_bytes();
  if (!mapped) return std::nullopt;
  uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
  return cap > *mapped ? cap - *mapped : 0;
}

}  // namespace

std::optional<uint64_t> available_memory() {
  std::optional<uint64_t> least;
  auto take = [&](std::optional<uint64_t> v) {
    if (v) least = least ? std::min(*least, *v) : *v;
  };
  if (auto meminfo = small_file("/proc/meminfo")) take(meminfo_value(*meminfo, "MemAvailable"));
  take(cgroup_room());
  take(address_space_room());
  return least;
}

void cap_address_space() {
  auto meminfo = small_file("/proc/meminfo");
  auto mapped = mapped_bytes();
  if (!meminfo || !mapped) return;
  auto available = meminfo_value(*meminfo, "MemAvailable");
  if (!available) return;
  uint64_t room = *available + meminfo_value(*meminfo, "SwapFree").value_or(0);
  if (auto group = cgroup_room()) room = std::min(room, *group);
  // Libraries map some more as they are first used, and a little of the
  // promised memory is better used than refused.
  constexpr uint64_t slack = 256 * mebibyte;
  uint64_t cap = *mapped + room + slack;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= cap) return;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < cap) cap = limit.rlim_max;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = static_cast<rlim_t>(cap);
  if (::setrlimit(RLIMIT_AS, &limit) == 0 && !limit_before_cap) limit_before_cap = before;
}

AddressSpaceUncapped::AddressSpaceUncapped() {
  struct rlimit limit;
  if (!limit_before_cap || ::getrlimit(RLIMIT_AS, &limit) != 0) return;
  const rlim_t cap = limit.rlim_cur;
  limit.rlim_cur = *limit_before_cap;
  if (::setrlimit(RLIMIT_AS, &limit) == 0) cap_ = cap;
}

AddressSpaceUncapped::~AddressSpaceUncapped() {
  struct rlimit limit;
  if (!cap_ || ::getrlimit(RLIMIT_AS, &limit) != 0) return;
  limit.rlim_cur = *cap_;
  ::setrlimit(RLIMIT_AS, &limit);
}

std::string MemoryShortfall::message() const {
  uint64_t needed_mb = needed / mebibyte + (needed % mebibyte != 0 ? 1 : 0);
  return "not enough memory for this document (" + std::to_string(needed_mb) + " MB needed, " +
         std::to_string(available / mebibyte) + " MB available)";
}

std::expected<void, MemoryShortfall> check_memory(uint64_t needed) {
  auto available = available_memory();
  if (available && needed > *available) return std::unexpected(MemoryShortfall{needed, *available});
  return {};
}

}  // namespace korvel
