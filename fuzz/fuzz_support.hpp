// Shared bits of the fuzz targets: an invariant check that stops the run
// with a message libFuzzer reports as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace ostrel::fuzz {

[[noreturn]] inline void invariant_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz invariant failed at %s:%d: %s\n", file, line, what);
  __builtin_trap();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ostrel::fuzz

#define OSTREL_FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::ostrel::fuzz::invariant_failed(#cond, __FILE__, __LINE__))
