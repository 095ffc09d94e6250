// The text a PowerShell run gives from one of its output streams. The run
// itself (program_runner) reads each stream on a thread of its own, keeping
// the first kKeptBytes and reading on past them so the child never blocks
// on a full pipe; this turns the kept bytes into the result's text. Pure.
#pragma once

#include <cstddef>
#include <string>

#include "ostrel/platform/process.hpp"

namespace ostrel::core::remote_command {

// Bytes kept of a stream, and the longest text it becomes.
inline constexpr std::size_t kKeptBytes = 65536;

struct BoundedText {
  std::string text;
  bool truncated = false;
};

// The kept bytes as UTF-8 text with one U+FFFD for each maximal ill-formed
// subpart; text longer than kKeptBytes is cut at the last character boundary
// at or before it. A read error ends a stream like its end and is dropped.
// `truncated`: a byte was dropped or the text was cut.
BoundedText bounded_text(const platform::CapturedOutput& stream);

}  // namespace ostrel::core::remote_command
