// Tail reader of the event log for the local log window: keeps the most
// recent lines in memory and hands out new ones as they are appended.
// Single-owner: its user calls every operation from one thread. No file
// handle is kept open between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core {

class LocalLogStream {
 public:
  static constexpr std::size_t kMaxLines = 500;
  static constexpr std::size_t kLineCap = 16'384;
  static constexpr std::uint64_t kInitialTail = 8'192'500;  // 500 lines of kLineCap + 1
  static constexpr std::uint64_t kPollBudget = 1'048'576;
  static constexpr std::size_t kReadChunk = 8'192;
  static constexpr std::string_view kTruncatedMarker = "[log line truncated: exceeded 16 KiB]";

  // Opens "<ProgramData>\Ostrel\agent.log", reads at most its last
  // kInitialTail bytes and fills the retained lines. Fails with "ProgramData
  // is unavailable" (kNotFound) without the variable or when it names no
  // drive path; a missing file and any
  // other I/O error are passed through.
  [[nodiscard]] static Result<LocalLogStream, platform::IoError> open_default();

  // Lines completed since the previous call (oldest first, at most kMaxLines),
  // reading at most kPollBudget bytes. A missing file gives no lines; a
  // truncated or replaced file starts over from its beginning.
  [[nodiscard]] Result<std::vector<std::string>, platform::IoError> poll();

  // The retained lines, oldest first.
  std::vector<std::string> snapshot() const;

  // Splits bytes into lines, updating the ring and appending to new_lines
  // (which keeps only its last kMaxLines entries).
  void consume(std::string_view bytes, std::vector<std::string>& new_lines);

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit LocalLogStream(std::filesystem::path path);

  std::filesystem::path path_;
  std::string partial_;
  std::deque<std::string> retained_;
  std::uint64_t read_position_ = 0;
  // Creation time of the file when last seen; the file id where the file
  // system keeps no creation time.
  std::optional<std::uint64_t> file_identity_;
  bool truncating_ = false;
  std::vector<char> buffer_;
};

}  // namespace ostrel::core
