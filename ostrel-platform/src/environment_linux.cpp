#include "ostrel/platform/environment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace ostrel::platform {
namespace {

// getenv and setenv are not safe against each other; every access through
// this facility is serialised.
std::mutex& env_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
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
  ::setenv(key.c_str(), text.c_str(), 1);
}

void unset_env(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
}

std::vector<std::string> environment_with(std::string_view name, std::string_view value) {
  std::vector<std::string> entries = environment_entries();
  const std::string prefix = std::string(name) + "=";
  std::erase_if(entries, [&](const std::string& e) { return e.starts_with(prefix); });
  entries.push_back(prefix + std::string(value));
  return entries;
}

char path_list_separator() { return ':'; }

}  // namespace ostrel::platform
