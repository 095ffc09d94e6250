// A host root with drive D: in its folder "d" (and C: as always) for the
// file-transfer tests, and the content helpers they share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "file_transfer/transfer_protocol.hpp"
#include "ostrel/platform/drive_files.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "temp_dir.hpp"
#include "trust/digest.hpp"

namespace ostrel::service::file_transfer::testing {

class TransferDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(d());
    // C: as on every Windows machine: ProgramData, where the event log goes, lies there.
    ASSERT_TRUE(platform::drives::set_drive_table({{'C', platform::drives::DriveType::kFixed, "drive_c"},
                                                   {'D', platform::drives::DriveType::kFixed, "d"}})
                    .ok());
  }
  void TearDown() override {
    platform::drive_files::testing::set_free_bytes_available(std::nullopt);
    platform::faults::clear();
  }

  std::filesystem::path d() const { return host_.root() / "d"; }
  std::vector<RemoteRoot> roots() const { return {{"D", "D:\\", "D:"}}; }

  // Whether the file at a drive path carries the hidden attribute.
  static bool hidden(const std::u16string& path) {
    auto h = platform::drive_files::create_file(path, platform::drive_files::kFileReadAttributes,
                                                platform::drive_files::kShareRead | platform::drive_files::kShareWrite |
                                                    platform::drive_files::kShareDelete,
                                                platform::drive_files::kOpenExisting, platform::drive_files::kFlagOpenReparsePoint);
    if (!h) return false;
    auto tag = platform::drive_files::get_attribute_tag_info(*h);
    return tag && (tag->file_attributes & platform::drive_files::kAttributeHidden) != 0;
  }

  ostrel::testing::ScopedHostRoot host_;
};

// Deterministic content from `seed`, produced piece by piece (the
// benchmarks write a gibibyte of it without holding it).
class ContentStream {
 public:
  explicit ContentStream(std::uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void next(std::vector<std::uint8_t>& out, std::size_t n) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i, ++at_) {
      if (at_ % 8 == 0) {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 7;
        x_ ^= x_ << 17;
      }
      out[i] = static_cast<std::uint8_t>(x_ >> (8 * (at_ % 8)));
    }
  }

 private:
  std::uint64_t x_;
  std::uint64_t at_ = 0;
};

// The first `size` bytes of the content of `seed`.
inline std::vector<std::uint8_t> content(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> out;
  ContentStream(seed).next(out, size);
  return out;
}

inline std::string digest(const std::vector<std::uint8_t>& bytes) { return core::sha256_hex(bytes); }

inline TransferChunk chunk_of(std::string file_id, const std::vector<std::uint8_t>& bytes, std::uint64_t offset,
                              std::size_t length) {
  TransferChunk c;
  c.file_id = std::move(file_id);
  c.offset = offset;
  c.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
  return c;
}

}  // namespace ostrel::service::file_transfer::testing
