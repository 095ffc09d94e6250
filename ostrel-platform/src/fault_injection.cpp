#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "fault_points.hpp"
#include "ostrel/platform/fault_injection.hpp"

namespace ostrel::platform::faults {
namespace {

struct Armed {
  std::uint32_t code = 0;
  std::uint32_t remaining = 0;
};

struct Table {
  std::mutex mu;
  std::map<std::string, Armed, std::less<>> calls;
  std::set<std::uint32_t> unkillable;
  std::map<std::string, std::uint64_t, std::less<>> counts;
  // Lets every modeled call skip the lock while nothing is armed or counted.
  std::atomic<bool> any{false};
};

Table& table() {
  static Table* t = new Table;  // used until the process ends
  return *t;
}

}  // namespace

void inject(std::string_view call, std::uint32_t code, std::uint32_t times) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (times == 0) {
    if (auto it = t.calls.find(call); it != t.calls.end()) t.calls.erase(it);
  } else {
    t.calls[std::string(call)] = Armed{code, times};
  }
  t.any.store(!t.calls.empty() || !t.counts.empty());
}

void count(std::string_view call) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.counts[std::string(call)] = 0;
  t.any.store(true);
}

std::uint64_t counted(std::string_view call) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.counts.find(call);
  return it == t.counts.end() ? 0 : it->second;
}

void refuse_termination(std::uint32_t pid) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.unkillable.insert(pid);
}

bool termination_refused(std::uint32_t pid) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  return t.unkillable.count(pid) != 0;
}

void clear() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.calls.clear();
  t.unkillable.clear();
  t.counts.clear();
  t.any.store(false);
}

std::optional<std::uint32_t> take(std::string_view call) {
  Table& t = table();
  if (!t.any.load()) return std::nullopt;
  std::lock_guard lock(t.mu);
  if (auto counter = t.counts.find(call); counter != t.counts.end()) ++counter->second;
  auto it = t.calls.find(call);
  if (it == t.calls.end()) return std::nullopt;
  const std::uint32_t code = it->second.code;
  if (--it->second.remaining == 0) t.calls.erase(it);
  t.any.store(!t.calls.empty() || !t.counts.empty());
  return code;
}

}  // namespace ostrel::platform::faults
