#include "ostrel/platform/environment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "name_case.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::platform {
namespace {

// getenv and setenv are not safe against each other; every access through
// this facility is serialised.
std::mutex& env_mutex() {
  static std::mutex mu;
  return mu;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=', 1)); }

// Windows compares variable names ignoring case (ordinal, upper-case
// mapping per UTF-16 unit), so "Path" and "PATH" are one variable.
bool same_name(std::string_view a, std::string_view b) {
  return name_case::upper(utf16::from_utf8_lossy(a)) == name_case::upper(utf16::from_utf8_lossy(b));
}

// The names under which `name` is set here, in environ's order. Caller holds env_mutex.
std::vector<std::string> spellings_locked(std::string_view name) {
  std::vector<std::string> found;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry_name = name_of(*e);
    if (same_name(entry_name, name)) found.emplace_back(entry_name);
  }
  return found;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) {
    const auto spellings = spellings_locked(name);
    if (spellings.empty()) return std::nullopt;
    value = std::getenv(spellings.front().c_str());
    if (value == nullptr) return std::nullopt;
  }
  return std::string(value);
}

std::vector<std::string> environment_entries() {
  std::lock_guard lock(env_mutex());
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

void set_env(std::string_view name, std::string_view value) {
  const std::string key(name);
  const std::string text(value);
  std::lock_guard lock(env_mutex());
  // As SetEnvironmentVariableW: the variable keeps one entry, under the
  // spelling of this call.
  for (const std::string& other : spellings_locked(name)) {
    if (other != key) ::unsetenv(other.c_str());
  }
  ::setenv(key.c_str(), text.c_str(), 1);
}

void unset_env(std::string_view name) {
  std::lock_guard lock(env_mutex());
  for (const std::string& spelling : spellings_locked(name)) ::unsetenv(spelling.c_str());
}

std::vector<std::string> environment_with(std::string_view name, std::string_view value) {
  std::vector<std::string> entries = environment_entries();
  std::erase_if(entries, [&](const std::string& e) { return same_name(name_of(e), name); });
  entries.push_back(std::string(name) + "=" + std::string(value));
  return entries;
}

char path_list_separator() { return ':'; }

}  // namespace ostrel::platform
