// The value types in which a captured desktop image travels, and the error
// type of the frame path.
//
// Pixels are 8-bit BGRA, rows top-down, exactly 4 x width bytes a row. Every
// value that exists keeps the limits: 1 <= width <= 1920, 1 <= height <= 1080
// and 4 x width x height bytes. Values are immutable after construction and
// safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::service {

inline constexpr std::uint32_t kMaxFrameWidth = 1920;
inline constexpr std::uint32_t kMaxFrameHeight = 1080;
inline constexpr std::uint32_t kMaxFrameBytes = 4 * kMaxFrameWidth * kMaxFrameHeight;

using PixelBuffer = std::vector<std::uint8_t>;

enum class FrameErrorKind : std::uint8_t {
  kDimensionsOutOfRange,
  kPixelLengthMismatch,
  kSequenceNotIncreasing,
  kEndpointNotHttps,
  kEmptyDeviceId,
  kInvalidDeviceId,
  kInvalidStreamProfile,
  kJpegEncoding,   // every encoder failure, whatever the codec
  kHttpTransport,  // a frame transport failure
};

struct FrameError {
  FrameErrorKind kind = FrameErrorKind::kDimensionsOutOfRange;
  std::uint64_t sequence = 0;       // kSequenceNotIncreasing
  std::uint64_t last_accepted = 0;  // kSequenceNotIncreasing
  std::string detail;               // kJpegEncoding, kHttpTransport

  static FrameError sequence_not_increasing(std::uint64_t sequence, std::uint64_t last_accepted);
  static FrameError jpeg_encoding(std::string message);
  static FrameError http_transport(std::string message);

  std::string message() const;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// The check of every constructor: dimensions first (kDimensionsOutOfRange),
// then the byte length (kPixelLengthMismatch).
[[nodiscard]] Status<FrameError> check_frame_layout(std::uint32_t width, std::uint32_t height, std::size_t bytes);

// The capture worker's frame: no digest; copies share one pixel buffer.
class RawBgraFrame {
 public:
  // Moves `pixels` into the shared buffer without copying; on failure the
  // buffer is released.
  static Result<RawBgraFrame, FrameError> from_bgra(std::uint64_t sequence, std::uint32_t width,
                                                    std::uint32_t height, PixelBuffer pixels);

  // Same width, height and bytes; the sequence is not compared.
  bool same_pixels(const RawBgraFrame& other) const;

  std::uint64_t sequence() const { return sequence_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::span<const std::uint8_t> pixels() const { return *pixels_; }
  const std::shared_ptr<const PixelBuffer>& shared_pixels() const { return pixels_; }

 private:
  RawBgraFrame(std::uint64_t sequence, std::uint32_t width, std::uint32_t height,
               std::shared_ptr<const PixelBuffer> pixels)
      : pixels_(std::move(pixels)), sequence_(sequence), width_(width), height_(height) {}
  std::shared_ptr<const PixelBuffer> pixels_;
  std::uint64_t sequence_;
  std::uint32_t width_;
  std::uint32_t height_;
};

// A frame with the lowercase hexadecimal SHA-256 of its pixels.
class Frame {
 public:
  // Hashes the pixels and records the time taken as stage "raw_hash".
  static Result<Frame, FrameError> from_bgra(std::uint64_t sequence, std::uint32_t width, std::uint32_t height,
                                             PixelBuffer bgra);

  const std::string& sha256() const { return sha256_; }
  std::uint64_t sequence() const { return sequence_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::span<const std::uint8_t> bgra() const { return bgra_; }

 private:
  friend class IncomingPixels;
  Frame() = default;
  std::string sha256_;
  std::uint64_t sequence_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  PixelBuffer bgra_;
};

// Spare pixel buffers for the frames one reader builds: a frame's buffer
// comes back when its last reference goes, so a stream of frames of one size
// neither zero-fills nor faults in a fresh 8 MB buffer for each. Keeps at
// most `keep` spares, of the size last asked for. Any thread; the frames that
// will give their buffers back hold the pool.
class PixelBufferPool {
 public:
  explicit PixelBufferPool(std::size_t keep = 2) : keep_(keep) {}
  // A buffer of exactly `bytes` bytes whose contents are unspecified.
  PixelBuffer take(std::size_t bytes);
  void give_back(PixelBuffer buffer);
  // Frees the spares; buffers given back later are kept again.
  void release_spares();
  std::size_t spares() const;

 private:
  mutable std::mutex mu_;
  std::size_t keep_;
  std::size_t size_ = 0;
  std::vector<PixelBuffer> spares_;
};

// The pixels of one frame as they arrive piece by piece (the capture pipe's
// reader): each piece is hashed as soon as it is filled in, so the digest is
// ready with the last byte and the buffer is not read a second time. The
// finished frame equals Frame::from_bgra of the same bytes. With a pool, the
// buffer is taken from it and goes back to it with the finished frame's last
// reference (or at once when no frame is made). One thread.
class SharedFrame;

class IncomingPixels {
 public:
  explicit IncomingPixels(std::size_t bytes, std::shared_ptr<PixelBufferPool> pool = nullptr);
  IncomingPixels(IncomingPixels&&) noexcept;
  IncomingPixels& operator=(IncomingPixels&&) noexcept;
  ~IncomingPixels();

  // Where the next bytes go; empty once every byte is in.
  std::span<std::uint8_t> unfilled();
  // The first `count` bytes of unfilled() now hold pixels.
  void filled(std::size_t count);
  // The frame, its digest over every byte; records the hashing time as
  // stage "raw_hash". A buffer not filled to the end is kPixelLengthMismatch.
  Result<SharedFrame, FrameError> finish(std::uint64_t sequence, std::uint32_t width, std::uint32_t height) &&;

 private:
  struct Digest;
  std::shared_ptr<PixelBufferPool> pool_;
  PixelBuffer bytes_;
  std::size_t filled_ = 0;
  std::unique_ptr<Digest> digest_;
};

// A shared reference to one immutable Frame; freed with its last copy.
class SharedFrame {
 public:
  static Result<SharedFrame, FrameError> from_bgra(std::uint64_t sequence, std::uint32_t width,
                                                   std::uint32_t height, PixelBuffer bgra);

  const Frame& operator*() const { return *frame_; }
  const Frame* operator->() const { return frame_.get(); }
  const Frame& frame() const { return *frame_; }
  // Holders of this frame (tests).
  long use_count() const { return frame_.use_count(); }

 private:
  friend class IncomingPixels;
  explicit SharedFrame(std::shared_ptr<const Frame> frame) : frame_(std::move(frame)) {}
  std::shared_ptr<const Frame> frame_;
};

}  // namespace ostrel::service
