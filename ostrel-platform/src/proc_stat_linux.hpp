// Internal to the Linux stand-ins: the state and start time of a process from
// /proc/<pid>/stat. The start time (clock ticks after boot) tells a process
// from a later one that reuses its id.
#pragma once

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform::posix {

struct ProcStat {
  char state = '?';
  std::uint64_t start_ticks = 0;
};

// Nothing when the process does not exist (or its entry cannot be read).
inline std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and ")"; the fields start after the last ")".
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(close + 1);
  ProcStat stat;
  // Field 3 is the state, field 22 the start time.
  for (int index = 3; index <= 22; ++index) {
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const std::size_t end = rest.find_first_of(" \n");
    const std::string_view field = rest.substr(0, end);
    if (index == 3) stat.state = field.empty() ? '?' : field[0];
    if (index == 22) {
      const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), stat.start_ticks);
      if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (stat.start_ticks == 0) return std::nullopt;
  return stat;
}

// The process a thread belongs to (the Tgid of /proc/<tid>/status); nothing
// when no thread has the id.
inline std::optional<std::uint32_t> thread_process_id(std::uint32_t tid) {
  if (tid == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  std::string line;
  while (in && std::getline(in, line)) {
    constexpr std::string_view kTgid = "Tgid:";
    if (line.rfind(kTgid, 0) != 0) continue;
    const std::size_t begin = line.find_first_not_of(" \t", kTgid.size());
    if (begin == std::string::npos) return std::nullopt;
    std::uint32_t pid = 0;
    const auto [ptr, ec] = std::from_chars(line.data() + begin, line.data() + line.size(), pid);
    if (ec != std::errc() || ptr != line.data() + line.size() || pid == 0) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

// True while the process that had `start_ticks` still runs (a zombie has ended).
inline bool process_running(std::uint32_t pid, std::uint64_t start_ticks) {
  const auto stat = read_proc_stat(pid);
  return stat && stat->start_ticks == start_ticks && stat->state != 'Z' && stat->state != 'X';
}

}  // namespace ostrel::platform::posix
