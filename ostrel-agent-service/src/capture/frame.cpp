#include "capture/frame.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "capture/frame_diagnostics.hpp"
#include "trust/digest.hpp"

namespace ostrel::service {

FrameError FrameError::sequence_not_increasing(std::uint64_t sequence, std::uint64_t last_accepted) {
  FrameError e;
  e.kind = FrameErrorKind::kSequenceNotIncreasing;
  e.sequence = sequence;
  e.last_accepted = last_accepted;
  return e;
}

FrameError FrameError::jpeg_encoding(std::string message) {
  FrameError e;
  e.kind = FrameErrorKind::kJpegEncoding;
  e.detail = std::move(message);
  return e;
}

FrameError FrameError::http_transport(std::string message) {
  FrameError e;
  e.kind = FrameErrorKind::kHttpTransport;
  e.detail = std::move(message);
  return e;
}

std::string FrameError::message() const {
  switch (kind) {
    case FrameErrorKind::kDimensionsOutOfRange: return "frame dimensions exceed the supported BGRA8 limits";
    case FrameErrorKind::kPixelLengthMismatch: return "frame pixel payload length does not match its dimensions";
    case FrameErrorKind::kSequenceNotIncreasing:
      return "frame sequence " + std::to_string(sequence) + " is not greater than last accepted sequence " +
             std::to_string(last_accepted);
    case FrameErrorKind::kEndpointNotHttps: return "frame endpoint must be an https URL";
    case FrameErrorKind::kEmptyDeviceId: return "frame device id must not be empty";
    case FrameErrorKind::kInvalidDeviceId: return "frame device id contains unsupported characters";
    case FrameErrorKind::kInvalidStreamProfile: return "stream profile dimensions or FPS are outside supported limits";
    case FrameErrorKind::kJpegEncoding: return "JPEG frame encoding failed: " + detail;
    case FrameErrorKind::kHttpTransport: return "frame HTTP transport failed: " + detail;
  }
  return {};
}

Status<FrameError> check_frame_layout(std::uint32_t width, std::uint32_t height, std::size_t bytes) {
  if (height < 1 || height > kMaxFrameHeight || width < 1 || width > kMaxFrameWidth) {
    return fail(FrameError{FrameErrorKind::kDimensionsOutOfRange});
  }
  if (bytes != std::size_t{4} * width * height) return fail(FrameError{FrameErrorKind::kPixelLengthMismatch});
  return {};
}

Result<RawBgraFrame, FrameError> RawBgraFrame::from_bgra(std::uint64_t sequence, std::uint32_t width,
                                                         std::uint32_t height, PixelBuffer pixels) {
  if (auto s = check_frame_layout(width, height, pixels.size()); !s) return fail(s.error());
  return RawBgraFrame(sequence, width, height, std::make_shared<const PixelBuffer>(std::move(pixels)));
}

bool RawBgraFrame::same_pixels(const RawBgraFrame& other) const {
  if (width_ != other.width_ || height_ != other.height_ || pixels_->size() != other.pixels_->size()) return false;
  return pixels_ == other.pixels_ || std::memcmp(pixels_->data(), other.pixels_->data(), pixels_->size()) == 0;
}

Result<Frame, FrameError> Frame::from_bgra(std::uint64_t sequence, std::uint32_t width, std::uint32_t height,
                                           PixelBuffer bgra) {
  if (auto s = check_frame_layout(width, height, bgra.size()); !s) return fail(s.error());
  Frame frame;
  const auto started = std::chrono::steady_clock::now();
  frame.sha256_ = core::sha256_hex(bgra);
  frame_diagnostics::record(frame_diagnostics::Stage::kRawHash, std::chrono::steady_clock::now() - started);
  frame.sequence_ = sequence;
  frame.width_ = width;
  frame.height_ = height;
  frame.bgra_ = std::move(bgra);
  return frame;
}

struct IncomingPixels::Digest {
  core::Sha256Stream stream;
  std::chrono::steady_clock::duration spent{};
};

PixelBuffer PixelBufferPool::take(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    if (bytes != size_) {
      spares_.clear();
      size_ = bytes;
    } else if (!spares_.empty()) {
      PixelBuffer spare = std::move(spares_.back());
      spares_.pop_back();
      return spare;
    }
  }
  return PixelBuffer(bytes);
}

void PixelBufferPool::give_back(PixelBuffer buffer) {
  std::lock_guard lock(mu_);
  if (buffer.size() == size_ && spares_.size() < keep_) spares_.push_back(std::move(buffer));
}

void PixelBufferPool::release_spares() {
  std::vector<PixelBuffer> spares;
  {
    std::lock_guard lock(mu_);
    spares.swap(spares_);
  }
}

std::size_t PixelBufferPool::spares() const {
  std::lock_guard lock(mu_);
  return spares_.size();
}

IncomingPixels::IncomingPixels(std::size_t bytes, std::shared_ptr<PixelBufferPool> pool)
    : pool_(std::move(pool)), bytes_(pool_ ? pool_->take(bytes) : PixelBuffer(bytes)), digest_(std::make_unique<Digest>()) {}
IncomingPixels::IncomingPixels(IncomingPixels&&) noexcept = default;
IncomingPixels& IncomingPixels::operator=(IncomingPixels&&) noexcept = default;
IncomingPixels::~IncomingPixels() {
  if (pool_ && !bytes_.empty()) pool_->give_back(std::move(bytes_));
}

std::span<std::uint8_t> IncomingPixels::unfilled() {
  return std::span<std::uint8_t>(bytes_).subspan(filled_);
}

void IncomingPixels::filled(std::size_t count) {
  count = std::min(count, bytes_.size() - filled_);
  const auto started = std::chrono::steady_clock::now();
  // A digest that cannot be computed leaves it empty, as from_bgra does.
  (void)digest_->stream.update(std::span<const std::uint8_t>(bytes_.data() + filled_, count));
  digest_->spent += std::chrono::steady_clock::now() - started;
  filled_ += count;
}

Result<SharedFrame, FrameError> IncomingPixels::finish(std::uint64_t sequence, std::uint32_t width,
                                                      std::uint32_t height) && {
  if (auto s = check_frame_layout(width, height, bytes_.size()); !s) return fail(s.error());
  if (filled_ != bytes_.size()) return fail(FrameError{FrameErrorKind::kPixelLengthMismatch});
  Frame frame;
  const auto started = std::chrono::steady_clock::now();
  frame.sha256_ = digest_->stream.finish_hex();
  frame_diagnostics::record(frame_diagnostics::Stage::kRawHash,
                            digest_->spent + (std::chrono::steady_clock::now() - started));
  frame.sequence_ = sequence;
  frame.width_ = width;
  frame.height_ = height;
  frame.bgra_ = std::move(bytes_);
  if (!pool_) return SharedFrame(std::make_shared<const Frame>(std::move(frame)));
  auto* made = new Frame(std::move(frame));
  return SharedFrame(std::shared_ptr<const Frame>(made, [pool = std::move(pool_)](const Frame* done) {
    std::unique_ptr<Frame> owned(const_cast<Frame*>(done));
    pool->give_back(std::move(owned->bgra_));
  }));
}

Result<SharedFrame, FrameError> SharedFrame::from_bgra(std::uint64_t sequence, std::uint32_t width,
                                                       std::uint32_t height, PixelBuffer bgra) {
  auto frame = Frame::from_bgra(sequence, width, height, std::move(bgra));
  if (!frame) return fail(std::move(frame).error());
  return SharedFrame(std::make_shared<const Frame>(std::move(frame).value()));
}

}  // namespace ostrel::service
