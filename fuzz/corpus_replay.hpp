// The corpus replay program's view of the fuzz targets: each target's name
// and entry points, as fuzz/CMakeLists.txt generates the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::fuzz {

struct ReplayTarget {
  const char* name;
  int (*test_one_input)(const std::uint8_t* data, std::size_t size);
  int (*initialize)(int* argc, char*** argv);  // null when the target has none
};

std::span<const ReplayTarget> replay_targets();

}  // namespace ostrel::fuzz
