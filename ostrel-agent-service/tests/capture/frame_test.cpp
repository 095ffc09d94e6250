#include "capture/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "capture/frame_diagnostics.hpp"

namespace ostrel::service {
namespace {

PixelBuffer bytes(std::size_t n, std::uint8_t fill = 0) { return PixelBuffer(n, fill); }

TEST(FrameValues, ConstructorsKeepTheLimitsDimensionsFirst) {
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes;
    std::optional<FrameErrorKind> error;
  };
  const Case cases[] = {
      {1920, 1080, 8'294'400, std::nullopt},
      {1, 1, 4, std::nullopt},
      {1921, 1080, 8'298'720, FrameErrorKind::kDimensionsOutOfRange},
      {1920, 1081, 8'302'080, FrameErrorKind::kDimensionsOutOfRange},
      {0, 5, 0, FrameErrorKind::kDimensionsOutOfRange},
      {5, 0, 0, FrameErrorKind::kDimensionsOutOfRange},
      {0, 5, 3, FrameErrorKind::kDimensionsOutOfRange},  // both wrong: dimensions win
      {2, 2, 15, FrameErrorKind::kPixelLengthMismatch},
      {2, 2, 17, FrameErrorKind::kPixelLengthMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.bytes));
    auto raw = RawBgraFrame::from_bgra(7, c.width, c.height, bytes(c.bytes));
    auto frame = Frame::from_bgra(7, c.width, c.height, bytes(c.bytes));
    auto shared = SharedFrame::from_bgra(7, c.width, c.height, bytes(c.bytes));
    IncomingPixels incoming(c.bytes);
    incoming.filled(c.bytes);
    auto received = std::move(incoming).finish(7, c.width, c.height);
    if (!c.error) {
      EXPECT_TRUE(raw.ok() && frame.ok() && shared.ok() && received.ok());
      continue;
    }
    ASSERT_FALSE(raw.ok());
    ASSERT_FALSE(frame.ok());
    ASSERT_FALSE(shared.ok());
    ASSERT_FALSE(received.ok());
    EXPECT_EQ(raw.error().kind, *c.error);
    EXPECT_EQ(frame.error(), raw.error());
    EXPECT_EQ(shared.error(), raw.error());
    EXPECT_EQ(received.error(), raw.error());
  }
}

// Pixels that arrive in pieces make the frame from_bgra makes of the whole
// buffer; a buffer not filled to its end makes none.
TEST(FrameValues, PixelsFilledInPiecesMakeTheSameFrame) {
  PixelBuffer pixels(4 * 640 * 360);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  auto whole = Frame::from_bgra(9, 640, 360, pixels);
  ASSERT_TRUE(whole.ok());
  IncomingPixels incoming(pixels.size());
  std::size_t piece = 1;
  for (auto room = incoming.unfilled(); !room.empty(); room = incoming.unfilled(), piece = piece * 5 % 65'537 + 3) {
    const std::size_t n = std::min(piece, room.size());
    std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(pixels.size() - room.size()), n, room.begin());
    incoming.filled(n);
  }
  auto received = std::move(incoming).finish(9, 640, 360);
  ASSERT_TRUE(received.ok());
  EXPECT_EQ((*received)->sha256(), whole->sha256());
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), (*received)->bgra().begin(), (*received)->bgra().end()));

  IncomingPixels short_of_one(16);
  short_of_one.filled(15);
  EXPECT_EQ(std::move(short_of_one).finish(1, 2, 2).error().kind, FrameErrorKind::kPixelLengthMismatch);
}

// A pooled buffer goes back with the frame's last reference and serves the
// next frame of that size, whose pixels and digest are its own; the pool
// keeps no more spares than asked and drops them when the size changes.
TEST(FrameValues, PooledBuffersComeBackWithTheLastReference) {
  auto pool = std::make_shared<PixelBufferPool>(1);
  const auto receive = [&](std::uint8_t value, std::uint32_t width, std::uint32_t height) {
    IncomingPixels incoming(std::size_t{4} * width * height, pool);
    auto room = incoming.unfilled();
    std::fill(room.begin(), room.end(), value);
    incoming.filled(room.size());
    auto frame = std::move(incoming).finish(value, width, height);
    EXPECT_TRUE(frame.ok());
    return std::move(frame).value();
  };
  const std::uint8_t* first_pixels = nullptr;
  {
    SharedFrame first = receive(1, 64, 32);
    first_pixels = first->bgra().data();
    SharedFrame copy = first;
    EXPECT_EQ(pool->spares(), 0u);
  }
  EXPECT_EQ(pool->spares(), 1u);
  SharedFrame second = receive(2, 64, 32);
  EXPECT_EQ(second->bgra().data(), first_pixels) << "the spare is reused";
  EXPECT_EQ(second->sha256(), Frame::from_bgra(2, 64, 32, PixelBuffer(4 * 64 * 32, 2))->sha256());
  EXPECT_EQ(pool->spares(), 0u);
  {
    SharedFrame a = receive(3, 64, 32);
    SharedFrame b = receive(4, 64, 32);
  }
  EXPECT_EQ(pool->spares(), 1u) << "at most one spare";
  SharedFrame other_size = receive(5, 32, 32);
  EXPECT_EQ(pool->spares(), 0u);
  second = other_size;
  EXPECT_EQ(pool->spares(), 0u) << "a buffer of the old size is not kept";

  {
    IncomingPixels abandoned(std::size_t{4} * 32 * 32, pool);
    abandoned.filled(4);
    EXPECT_FALSE(std::move(abandoned).finish(6, 32, 32).ok());
  }
  EXPECT_EQ(pool->spares(), 1u) << "a frame that was never made gives its buffer back";
  pool->release_spares();
  EXPECT_EQ(pool->spares(), 0u);
}

TEST(FrameValues, ErrorTextsAreExact) {
  EXPECT_EQ(FrameError{FrameErrorKind::kDimensionsOutOfRange}.message(),
            "frame dimensions exceed the supported BGRA8 limits");
  EXPECT_EQ(FrameError{FrameErrorKind::kPixelLengthMismatch}.message(),
            "frame pixel payload length does not match its dimensions");
  EXPECT_EQ(FrameError::sequence_not_increasing(5, 18446744073709551615u).message(),
            "frame sequence 5 is not greater than last accepted sequence 18446744073709551615");
  EXPECT_EQ(FrameError{FrameErrorKind::kEndpointNotHttps}.message(), "frame endpoint must be an https URL");
  EXPECT_EQ(FrameError{FrameErrorKind::kEmptyDeviceId}.message(), "frame device id must not be empty");
  EXPECT_EQ(FrameError{FrameErrorKind::kInvalidDeviceId}.message(), "frame device id contains unsupported characters");
  EXPECT_EQ(FrameError{FrameErrorKind::kInvalidStreamProfile}.message(),
            "stream profile dimensions or FPS are outside supported limits");
  EXPECT_EQ(FrameError::jpeg_encoding("codec said no").message(), "JPEG frame encoding failed: codec said no");
  EXPECT_EQ(FrameError::http_transport("peer gone").message(), "frame HTTP transport failed: peer gone");
}

TEST(FrameValues, DigestIsSha256OfExactlyThePixelsAndEachHashIsTimed) {
  (void)frame_diagnostics::take_summary();
  // SHA-256 of "abcd" repeated: a pixel of bytes 61 62 63 64.
  auto one = Frame::from_bgra(1, 1, 1, PixelBuffer{'a', 'b', 'c', 'd'});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->sha256(), "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589");
  auto again = SharedFrame::from_bgra(99, 1, 1, PixelBuffer{'a', 'b', 'c', 'd'});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->sha256(), one->sha256());
  EXPECT_EQ((*again)->sequence(), 99u);
  EXPECT_NE(frame_diagnostics::take_summary().find("raw_hash n=2 "), std::string::npos);
}

TEST(FrameValues, SamePixelsComparesSizeAndBytesNotSequence) {
  auto a = RawBgraFrame::from_bgra(1, 2, 1, bytes(8, 3));
  auto b = RawBgraFrame::from_bgra(2, 2, 1, bytes(8, 3));
  auto tall = RawBgraFrame::from_bgra(3, 1, 2, bytes(8, 3));
  PixelBuffer changed = bytes(8, 3);
  changed[7] = 4;
  auto c = RawBgraFrame::from_bgra(4, 2, 1, std::move(changed));
  ASSERT_TRUE(a.ok() && b.ok() && tall.ok() && c.ok());
  EXPECT_TRUE(a->same_pixels(*b));
  EXPECT_FALSE(a->same_pixels(*tall));
  EXPECT_FALSE(a->same_pixels(*c));
}

TEST(FrameValues, PixelsMoveWithoutCopyAndSharedCopiesShareOneFrame) {
  PixelBuffer pixels = bytes(16, 1);
  const std::uint8_t* before = pixels.data();
  auto raw = RawBgraFrame::from_bgra(1, 2, 2, std::move(pixels));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->pixels().data(), before);
  const RawBgraFrame copy = *raw;
  EXPECT_EQ(copy.pixels().data(), before);

  auto shared = SharedFrame::from_bgra(1, 2, 2, bytes(16, 1));
  ASSERT_TRUE(shared.ok());
  {
    SharedFrame second = *shared;
    EXPECT_EQ(&second.frame(), &shared->frame());
    EXPECT_EQ(shared->use_count(), 2);
  }
  EXPECT_EQ(shared->use_count(), 1);
}

}  // namespace
}  // namespace ostrel::service
