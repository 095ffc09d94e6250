// The computer-use worker's side of its JSON lines with the service: the
// start and continue lines it reads, the authorize and result lines it
// writes, and the two standard streams they travel on. One compact JSON
// object per line, ended by one line feed; readers refuse members they do
// not declare and members given twice; writers put members in ascending
// order of their names.
//
// Readers and writers are plain functions. A LineInput or LineOutput belongs
// to the worker's request thread (the output is locked all the same, so a
// line is never interleaved).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "computer_use/desktop_cua.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::cua_driver {

// Longest start or continue line the worker reads, its line feed counted.
inline constexpr std::size_t kWorkerLineLimit = 131'072;
// The buffer in front of standard input.
inline constexpr std::size_t kWorkerReadBuffer = 8'192;

// The service's first line: "control_epoch" may be absent (read as null),
// which the worker then refuses; "kind" is any string here.
struct StartMessage {
  std::optional<std::uint64_t> control_epoch;
  std::string kind;
  core::desktop_cua::DesktopCuaRequest request;
};
[[nodiscard]] Result<StartMessage, core::json::Error> read_start_message(std::string_view line);

// The service's answer to one authorize line.
struct ContinueMessage {
  bool allowed = false;
  std::uint64_t expires_at_ms = 0;
  std::string kind;
  std::uint64_t sequence = 0;
};
[[nodiscard]] Result<ContinueMessage, core::json::Error> read_continue_message(std::string_view line);

// {"kind":"authorize","mutating":...,"sequence":...} and its line feed.
std::string authorize_line(std::uint64_t sequence, bool mutating);
// {"kind":"result","result":{...}} of the bounded result, and its line feed.
[[nodiscard]] Result<std::string, core::json::Error> result_line(core::desktop_cua::DesktopCuaResult result);

// Milliseconds since 1970-01-01T00:00:00Z of the clock: 0 before it, the
// largest value when it does not fit.
std::uint64_t unix_ms(const core::WallClock& clock);

// Lines read from a stream through a buffer of kWorkerReadBuffer bytes
// (set up before the stream is first read). Does not own the stream.
class LineInput {
 public:
  explicit LineInput(std::FILE* stream);
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;

  // The bytes up to the first line feed (not included), when the line with
  // its line feed is at most `limit` bytes; a last line without one is read
  // as well. Nothing on a read error, at end of input before any byte, or
  // for a longer line (then its first `limit` bytes are consumed). Blocks
  // until the line is complete: the service ends a worker it no longer
  // answers.
  std::optional<std::string> read_line(std::size_t limit = kWorkerLineLimit);

 private:
  std::FILE* stream_;
};

// Whole lines to a stream, each written and flushed under one lock. Does
// not own the stream.
class LineOutput {
 public:
  explicit LineOutput(std::FILE* stream) : stream_(stream) {}
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // False when the write or the flush failed.
  bool write_line(std::string_view line);

 private:
  std::mutex mu_;
  std::FILE* stream_;
};

}  // namespace ostrel::service::cua_driver
