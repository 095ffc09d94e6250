#include "process_end.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

struct Stat {
  std::uint32_t pid = 0;
  std::string name;
  char state = '?';
  std::uint32_t parent = 0;
  std::uint32_t group = 0;
  std::uint32_t session = 0;
  std::uint64_t start_ticks = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session ... starttime" (the
// 22nd field); the name may hold spaces and parentheses.
std::optional<Stat> read_stat(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Stat s;
  s.pid = pid;
  s.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  rest >> s.state >> s.parent >> s.group >> s.session;
  std::string skipped;
  for (int field = 7; field < 22 && rest; ++field) rest >> skipped;
  rest >> s.start_ticks;
  if (!rest) return std::nullopt;
  return s;
}

std::vector<Stat> all_processes() {
  std::vector<Stat> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (auto s = read_stat(static_cast<std::uint32_t>(std::stoul(name)))) out.push_back(*s);
  }
  return out;
}

bool running(const SeenProcess& p) {
  auto s = read_stat(p.pid);
  return s && s->start_ticks == p.start_ticks && s->state != 'Z' && s->state != 'X';
}

std::string listed(const std::vector<SeenProcess>& processes) {
  std::string out;
  for (const auto& p : processes) out += " " + std::to_string(p.pid) + " (" + p.name + ")";
  return out;
}

}  // namespace

std::vector<SeenProcess> process_tree(std::uint32_t root) {
  const auto head = read_stat(root);
  if (root == 0 || !head || head->state == 'Z') return {};
  const std::vector<Stat> all = all_processes();
  std::map<std::uint32_t, const Stat*> by_pid;
  for (const Stat& s : all) by_pid[s.pid] = &s;
  auto led = [&](const Stat& s) {
    if (s.pid == root || s.session == root || s.group == root) return true;
    for (std::uint32_t up = s.parent, hops = 0; up > 1 && hops < 64; ++hops) {
      if (up == root) return true;
      auto it = by_pid.find(up);
      if (it == by_pid.end()) return false;
      up = it->second->parent;
    }
    return false;
  };
  std::vector<SeenProcess> out;
  for (const Stat& s : all) {
    if (s.state != 'Z' && led(s)) out.push_back(SeenProcess{s.pid, s.start_ticks, s.name});
  }
  return out;
}

std::vector<SeenProcess> host_root_processes(const std::filesystem::path& root) {
  const std::string wanted = "OSTREL_HOST_ROOT=" + root.string();
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<SeenProcess> out;
  for (const Stat& s : all_processes()) {
    if (s.pid == self || s.state == 'Z') continue;
    std::ifstream in("/proc/" + std::to_string(s.pid) + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0')) {
      if (entry == wanted) {
        out.push_back(SeenProcess{s.pid, s.start_ticks, s.name});
        break;
      }
    }
  }
  return out;
}

std::vector<SeenProcess> still_running(const std::vector<SeenProcess>& seen, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<SeenProcess> alive;
    std::copy_if(seen.begin(), seen.end(), std::back_inserter(alive), running);
    if (alive.empty() || std::chrono::steady_clock::now() >= deadline) return alive;
    std::this_thread::sleep_for(50ms);
  }
}

std::vector<std::string> sanitizer_reports(std::string_view output) {
  static constexpr std::array<std::string_view, 4> kMarkers = {
      "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"};
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = std::min(output.find('\n', at), output.size());
    const std::string_view line = output.substr(at, end - at);
    for (std::string_view marker : kMarkers) {
      if (line.find(marker) != std::string_view::npos) {
        out.emplace_back(line);
        break;
      }
    }
    at = end + 1;
  }
  return out;
}

void expect_processes_ended(const std::vector<SeenProcess>& seen, std::string_view what, const std::string& context,
                            std::chrono::milliseconds limit) {
  const std::vector<SeenProcess> alive = still_running(seen, limit);
  if (alive.empty()) return;
  ADD_FAILURE() << what << " still running " << limit.count() << " ms after its stop:" << listed(alive) << "\n"
                << context;
  for (const auto& p : alive) {
    if (running(p)) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
  }
}

void expect_no_sanitizer_report(std::string_view output, std::string_view what) {
  const std::vector<std::string> reports = sanitizer_reports(output);
  if (reports.empty()) return;
  std::string lines;
  for (const auto& r : reports) lines += "\n  " + r;
  ADD_FAILURE() << what << "'s output holds a sanitizer report:" << lines << "\n" << output;
}

}  // namespace ostrel::testing
