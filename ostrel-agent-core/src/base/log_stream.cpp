#include "base/log_stream.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "base/agent_logging.hpp"
#include "base/saturating.hpp"
#include "ostrel/platform/file_system.hpp"

namespace ostrel::core {
namespace {

namespace pf = platform;
using platform::IoError;
using platform::IoErrorKind;

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// UTF-8 with every invalid sequence (its maximal valid prefix, or one byte)
// replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      std::size_t end = i + 1;
      while (end < n && static_cast<unsigned char>(in[end]) < 0x80) ++end;
      out.append(in.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (width == 0) {
      out += kReplacementCharacter;
      ++i;
      continue;
    }
    std::size_t len = 1;
    bool complete = false;
    if (i + 1 < n) {
      const auto c1 = static_cast<unsigned char>(in[i + 1]);
      if (c1 >= lo && c1 <= hi) {
        len = 2;
        while (len < width && i + len < n && is_continuation(static_cast<unsigned char>(in[i + len]))) ++len;
        complete = len == width;
      }
    }
    if (complete) {
      out.append(in.substr(i, width));
    } else {
      out += kReplacementCharacter;
    }
    i += len;
  }
  return out;
}

// Keeps the last `bound` entries. The list may hold up to twice that while a
// call runs; trim_to() at the end of each consume restores the bound, which
// is all a caller can observe.
void push_bounded(std::vector<std::string>& list, std::string line, std::size_t bound) {
  if (list.size() >= 2 * bound) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - bound));
  list.push_back(std::move(line));
}

void trim_to(std::vector<std::string>& list, std::size_t bound) {
  if (list.size() > bound) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - bound));
}

Result<std::filesystem::path, IoError> default_log_path() {
  const auto program_data = program_data_from_environment();
  if (!program_data) return fail(IoError::make(IoErrorKind::kNotFound, "ProgramData is unavailable"));
  return *program_data / "Ostrel" / "agent.log";
}

// The reader opens the file as it is named: only the writer refuses links.
Result<pf::File, IoError> open_log(const std::filesystem::path& path) {
  return pf::open_file(path, {pf::FileAccess::kRead, pf::FileDisposition::kOpenExisting, /*follow_final_link=*/true});
}

std::uint64_t identity_of(const pf::EntryInfo& info) {
  return info.has_creation_time ? info.creation_time : info.file_id;
}

}  // namespace

LocalLogStream::LocalLogStream(std::filesystem::path path) : path_(std::move(path)), buffer_(kReadChunk) {}

Result<LocalLogStream, IoError> LocalLogStream::open_default() {
  auto path = default_log_path();
  if (!path) return fail(std::move(path).error());
  auto file = open_log(*path);
  if (!file) return fail(std::move(file).error());
  auto info = file->info();
  if (!info) return fail(std::move(info).error());
  const std::uint64_t size = info->size;
  const std::uint64_t start = size > kInitialTail ? size - kInitialTail : 0;
  if (auto st = file->seek(start); !st) return fail(std::move(st).error());

  std::string tail;
  tail.reserve(static_cast<std::size_t>(size - start));
  std::vector<std::uint8_t> chunk(kReadChunk);
  while (tail.size() < size - start) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - start - tail.size()));
    auto got = file->read(std::span(chunk.data(), want));
    if (!got) return fail(std::move(got).error());
    if (*got == 0) break;
    tail.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }

  std::string_view rest = tail;
  if (size > kInitialTail) {
    // The tail begins inside a line (or exactly at one; it cannot tell).
    const std::size_t lf = rest.find('\n');
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  }

  LocalLogStream stream(std::move(path).value());
  stream.read_position_ = size;
  stream.file_identity_ = identity_of(*info);
  std::vector<std::string> scratch;
  stream.consume(rest, scratch);
  return stream;
}

Result<std::vector<std::string>, IoError> LocalLogStream::poll() {
  std::vector<std::string> lines;
  auto file = open_log(path_);
  if (!file) {
    if (file.error().kind == IoErrorKind::kNotFound) return lines;
    return fail(std::move(file).error());
  }
  auto info = file->info();
  if (!info) return fail(std::move(info).error());
  const std::uint64_t identity = identity_of(*info);
  if (info->size < read_position_ || (file_identity_ && *file_identity_ != identity)) {
    retained_.clear();
    partial_.clear();
    truncating_ = false;
    read_position_ = 0;
    file_identity_ = identity;
  }
  if (auto st = file->seek(read_position_); !st) return fail(std::move(st).error());

  const std::uint64_t budget_end = saturating_add(read_position_, kPollBudget);
  const std::uint64_t limit = std::min(budget_end, info->size);
  while (read_position_ < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, limit - read_position_));
    auto got = file->read(std::span(reinterpret_cast<std::uint8_t*>(buffer_.data()), want));
    if (!got) return fail(std::move(got).error());
    if (*got == 0) break;
    read_position_ += *got;
    consume(std::string_view(buffer_.data(), *got), lines);
  }
  return lines;
}

std::vector<std::string> LocalLogStream::snapshot() const { return {retained_.begin(), retained_.end()}; }

void LocalLogStream::consume(std::string_view bytes, std::vector<std::string>& new_lines) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view segment = bytes.substr(0, lf);
    // A run of non-line-feed bytes: kept while the partial line stays within
    // the cap; the first byte beyond it empties the line and starts skipping.
    if (!truncating_) {
      if (partial_.size() + segment.size() <= kLineCap) {
        partial_.append(segment);
      } else {
        partial_.clear();
        truncating_ = true;
      }
    }
    if (lf == std::string_view::npos) break;
    std::string line;
    if (truncating_) {
      line = std::string(kTruncatedMarker);
    } else {
      std::string_view text = partial_;
      while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      line = decode_utf8_lossy(text);
    }
    partial_.clear();
    truncating_ = false;
    if (retained_.size() >= kMaxLines) retained_.pop_front();
    retained_.push_back(line);
    push_bounded(new_lines, std::move(line), kMaxLines);
    bytes.remove_prefix(lf + 1);
  }
  trim_to(new_lines, kMaxLines);
}

}  // namespace ostrel::core
