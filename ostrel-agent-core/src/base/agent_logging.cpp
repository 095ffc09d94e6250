#include "base/agent_logging.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/clock.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/file_system.hpp"

namespace ostrel::core {
namespace {

namespace pf = platform;

std::mutex& event_log_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::optional<std::filesystem::path> program_data_from_environment() {
  const auto value = pf::get_env("ProgramData");
  if (!value) return std::nullopt;
  return pf::drives::host_path_of(*value);
}

void log_agent_event(std::string_view message) {
  const auto program_data = program_data_from_environment();
  if (!program_data) return;

  // The folder is opened without following a link at its name, and the file
  // below it handle-relative the same way: a link planted at either drops
  // the line instead of redirecting a privileged writer. Any other reparse
  // point in their place (a placeholder a provider may redirect) drops it
  // too. The folders are made only when the folder is missing: every line
  // of every process comes here.
  const std::filesystem::path program_data_path(*program_data);
  auto folder = pf::open_directory(program_data_path / "Ostrel", /*follow_final_link=*/false);
  if (!folder && folder.error().kind == pf::IoErrorKind::kNotFound) {
    if (!pf::create_directories(program_data_path)) return;
    folder = pf::create_directories_below(program_data_path, "Ostrel");
  }
  if (!folder) return;
  if (auto info = folder->info(); !info || info->has_reparse_attribute()) return;

  std::lock_guard lock(event_log_mutex());
  auto file = folder->open_file("agent.log", {pf::FileAccess::kAppend, pf::FileDisposition::kOpenAlways});
  if (!file) return;
  if (auto info = file->info(); !info || info->has_reparse_attribute()) return;

  const std::uint64_t ms = unix_ms_saturating(system_clocks().wall->now());
  std::string line = std::to_string(ms);
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';
  (void)file->write_all(line);
  (void)file->close();
}

bool RepeatedLine::due(std::chrono::steady_clock::time_point now, std::string_view text) {
  if (last_ && text == text_ && now - *last_ < every_) return false;
  text_ = std::string(text);
  last_ = now;
  return true;
}

}  // namespace ostrel::core
