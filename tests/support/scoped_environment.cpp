#include "scoped_environment.hpp"

#include "ostrel/platform/environment.hpp"

namespace ostrel::testing {

ScopedEnvironment::ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
  for (auto& [name, value] : values) {
    previous_.emplace_back(name, platform::get_env(name));
    if (value) {
      platform::set_env(name, *value);
    } else {
      platform::unset_env(name);
    }
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  for (auto it = previous_.rbegin(); it != previous_.rend(); ++it) {
    if (it->second) {
      platform::set_env(it->first, *it->second);
    } else {
      platform::unset_env(it->first);
    }
  }
}

}  // namespace ostrel::testing
