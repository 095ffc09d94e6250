// Process environment variables set for a test's lifetime.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testing {

// Sets (value) or unsets (nullopt) variables for its lifetime, then restores them.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> previous_;
};

}  // namespace ostrel::testing
