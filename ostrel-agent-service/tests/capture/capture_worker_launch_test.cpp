#include "capture/capture_worker_launch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "eventually.hpp"
#include "ostrel/platform/desktop.hpp"
#include "trust/digest.hpp"

namespace ostrel::service {
namespace {

TEST(CaptureWorkerEnvironment, TheTableInItsOrderOnlyWhatIsSet) {
  const std::map<std::string, std::string> set = {
      {"PATH", "C:\\Windows"}, {"OSTREL_DEVICE_ID", "dev-1"}, {"ProgramData", "C:\\ProgramData"},
      {"SystemRoot", "C:\\Windows"}, {"HOME", "not passed"}, {"OSTREL_HOST_ROOT", "not passed"}};
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = set.find(std::string(name));
    return it == set.end() ? std::nullopt : std::optional(it->second);
  };
  const EnvironmentEntries entries = capture_worker_environment(lookup);
  const EnvironmentEntries expected = {{"OSTREL_DEVICE_ID", "dev-1"},
                                       {"PATH", "C:\\Windows"},
                                       {"ProgramData", "C:\\ProgramData"},
                                       {"SystemRoot", "C:\\Windows"}};
  EXPECT_EQ(entries, expected);

  // Sorted by the upper-case form, a prefix first.
  for (std::size_t i = 1; i < kCaptureWorkerEnvironmentNames.size(); ++i) {
    auto upper = [](std::string_view n) {
      std::string u(n);
      for (char& c : u) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      return u;
    };
    EXPECT_LT(upper(kCaptureWorkerEnvironmentNames[i - 1]), upper(kCaptureWorkerEnvironmentNames[i]));
  }
}

TEST(CaptureWorkerEnvironment, TheBlockIsDoubleNulTerminatedUtf16) {
  EXPECT_EQ(capture_worker_environment_block({{"PATH", "C:\\W"}}), std::u16string(u"PATH=C:\\W\0\0", 11));
  EXPECT_EQ(capture_worker_environment_block({}), std::u16string(2, u'\0'));
  EXPECT_EQ(capture_worker_environment_block({{"TMP", "C:\\T\xC3\xA9"}, {"WINDIR", "C:\\W"}}),
            std::u16string(u"TMP=C:\\T\u00E9\0WINDIR=C:\\W\0\0", 23));
}

TEST(CaptureWorkerCommandLine, BuiltFromTheOneTableAndReadBackByMainsParser) {
  CaptureWorkerArguments values;
  values.desktop = "Default";
  values.helper_pid = 4321;
  values.generation = 9;
  values.sequence_floor = 18'446'744'073'709'551'615ull;
  values.cpu_safe = true;
  values.control_read_handle = 12;
  values.frame_write_handle = 11;
  const std::string line = capture_worker_command_line("C:\\Program Files\\Ostrel\\ostrel.exe", values);
  EXPECT_EQ(line,
            "\"C:\\Program Files\\Ostrel\\ostrel.exe\" --capture-worker 44656661756c74 4321 9 "
            "18446744073709551615 1 12 11");
  std::istringstream words(line.substr(line.rfind('"') + 2));
  std::vector<std::string> parts;
  for (std::string w; words >> w;) parts.push_back(w);
  ASSERT_EQ(parts.front(), "--capture-worker");
  auto parsed = parse_capture_worker_arguments(std::span(parts).subspan(1));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, values);

  EXPECT_EQ(capture_worker_desktop("Default"), u"winsta0\\Default");
  const auto path = platform::desktop::canonical_desktop_path(capture_worker_desktop("Default"));
  EXPECT_EQ(path.window_station, u"WinSta0");
  EXPECT_EQ(path.desktop, u"Default");
}

TEST(CaptureWorkerLaunch, RefusesWhatNoWorkerCouldServe) {
  CaptureWorkerLaunchRequest request;
  request.desktop_name = "Default";
  EXPECT_EQ(launch_desktop_capture_process(request, nullptr).error(), kInvalidCaptureSource) << "generation 0";
  request.generation = 1;
  for (const char* name : {"", "..", "a/b", "win\\sta"}) {
    request.desktop_name = name;
    EXPECT_EQ(launch_desktop_capture_process(request, nullptr).error(), kInvalidCaptureSource) << name;
  }
}

// --- The frame reader ----------------------------------------------------

CaptureFrame frame(std::uint64_t sequence, std::string desktop = "Default", std::uint32_t session = 1,
                   std::uint64_t generation = 7) {
  CaptureFrame f;
  f.payload = RawBgraFrame::from_bgra(sequence, 2, 1, PixelBuffer{1, 2, 3, 4, 5, 6, 7, 8}).value();
  f.desktop_name = std::move(desktop);
  f.source_rect = {0, 0, 2, 1};
  f.desktop_bounds = {0, 0, 2, 1};
  f.session_id = session;
  f.generation = generation;
  f.epoch = 1;
  f.capture_revision = 1;
  f.sequence = sequence;
  f.width = 2;
  f.height = 1;
  f.backend = CaptureBackend::kGdi;
  return f;
}

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pipe = platform::create_pipe();
    ASSERT_TRUE(pipe.ok());
    writer_ = std::move(pipe->write);
    CaptureReaderContext context;
    context.desktop_name = "Default";
    context.generation = 7;
    context.session_id = 1;
    context.sequence_floor = 5;
    auto counts = counts_;
    thread_ = std::thread([this, context, counts, read = std::make_shared<platform::PipeHandle>(std::move(pipe->read))] {
      run_capture_frame_reader(std::move(*read), context, latest_, [counts] {
        std::lock_guard lock(counts->mu);
        ++counts->offers;
        if (counts->waiting) return WakeOffer::kCoalesced;
        counts->waiting = true;
        return WakeOffer::kTaken;
      });
    });
  }
  void TearDown() override {
    writer_.close();
    if (thread_.joinable()) thread_.join();
  }
  void write(const CaptureFrame& f) { ASSERT_TRUE(write_capture_frame(writer_, f).ok()); }
  // Writes a marker frame and waits until the reader has taken it.
  void settle(std::uint64_t marker) {
    write(frame(marker));
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(counts_->mu);
        if (counts_->offers > 0 && last_seen_ == marker) return;
      }
      if (auto f = latest_->take()) {
        seen_.push_back(f->sequence);
        last_seen_ = f->sequence;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the reader never took frame " << marker;
  }
  // The reader stores a frame before it offers the wake-up, so a frame can
  // be taken a moment before its offer is counted.
  bool offers_reach(int expected) {
    const auto count = [&] {
      std::lock_guard lock(counts_->mu);
      return counts_->offers;
    };
    ostrel::testing::eventually([&] { return count() >= expected; }, std::chrono::seconds(5));
    return count() == expected;
  }
  bool ended() {
    thread_.join();
    return true;
  }

  struct Counts {
    std::mutex mu;
    int offers = 0;
    bool waiting = false;
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  std::shared_ptr<LatestCaptureFrame> latest_ = std::make_shared<LatestCaptureFrame>();
  platform::PipeHandle writer_;
  std::thread thread_;
  std::vector<std::uint64_t> seen_;
  std::uint64_t last_seen_ = 0;
};

TEST_F(Reader, SequencesMustGrowAboveTheFloorAndBurstsCoalesce) {
  write(frame(5));   // the floor itself
  write(frame(10));
  write(frame(10));  // not greater: dropped
  write(frame(11));
  write(frame(12));
  settle(20);
  // Three frames before anyone took one: the newest waits, one wake-up was
  // taken and the others coalesced.
  EXPECT_TRUE(offers_reach(4)) << "10, 11, 12 and 20";
  EXPECT_FALSE(latest_->take());
  EXPECT_TRUE(std::find(seen_.begin(), seen_.end(), 5u) == seen_.end());
  EXPECT_EQ(seen_.back(), 20u);
}

TEST_F(Reader, ADesktopNameInAnotherCaseIsTheSameDesktop) {
  write(frame(30, "DEFAULT"));
  settle(31);
  EXPECT_TRUE(offers_reach(2)) << "accepted, and the reader went on";
}

TEST_F(Reader, AFrameOfAnotherContextEndsTheReader) {
  write(frame(40, "Winlogon"));
  EXPECT_TRUE(ended());
  EXPECT_FALSE(latest_->take());
}

TEST_F(Reader, AFrameOfAnotherSessionEndsItAfterTheFramesBefore) {
  write(frame(41));
  write(frame(42, "Default", 2));
  EXPECT_TRUE(ended());
  auto only = latest_->take();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->sequence, 41u);
  EXPECT_EQ(std::get<SharedFrame>(only->payload)->bgra().size(), 8u);
}

TEST_F(Reader, AFrameOfAnotherGenerationEndsIt) {
  write(frame(50, "Default", 1, 8));
  EXPECT_TRUE(ended());
  EXPECT_FALSE(latest_->take());
}

TEST_F(Reader, AGarbledPacketEndsIt) {
  ASSERT_TRUE(writer_.write_all(std::string(208, 'x')).ok());
  EXPECT_TRUE(ended());
}

// A full-size packet that trickles in, in pieces of every size: the frame is
// the whole picture and its digest that of exactly those pixels; cut short
// in the pixels it is the orderly end.
TEST(ReadCapturePacket, PixelsInPiecesGiveTheDigestOfTheWholePicture) {
  PixelBuffer pixels(kMaxFrameBytes);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  const std::string expected = core::sha256_hex(pixels);
  CaptureFrame f = frame(60);
  f.payload = RawBgraFrame::from_bgra(60, kMaxFrameWidth, kMaxFrameHeight, pixels).value();
  f.width = kMaxFrameWidth;
  f.height = kMaxFrameHeight;
  f.source_rect = {0, 0, 1920, 1080};
  f.desktop_bounds = f.source_rect;
  auto header = capture_header(f);
  ASSERT_TRUE(header.ok());
  std::string packet(reinterpret_cast<const char*>(header->data()), header->size());
  packet += f.desktop_name;
  packet.append(reinterpret_cast<const char*>(pixels.data()), pixels.size());

  for (const std::size_t cut : {std::size_t{0}, std::size_t{4096}}) {
    auto pipe = platform::create_pipe(kCaptureFramePipeBytes);
    ASSERT_TRUE(pipe.ok());
    const std::string_view sent = std::string_view(packet).substr(0, packet.size() - cut);
    std::thread writer([&sent, w = std::make_shared<platform::PipeHandle>(std::move(pipe->write))] {
      std::size_t piece = 1;
      for (std::size_t at = 0; at < sent.size(); at += piece, piece = piece * 3 % 200'003 + 1) {
        if (!w->write_all(sent.substr(at, piece)).ok()) return;
      }
    });
    auto read = read_capture_packet(pipe->read);
    writer.join();
    if (cut != 0) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().kind, CaptureIpcErrorKind::kTruncated);
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().message();
    const SharedFrame& got = std::get<SharedFrame>(read->payload);
    EXPECT_EQ(got->sha256(), expected);
    EXPECT_TRUE(std::equal(got->bgra().begin(), got->bgra().end(), pixels.begin(), pixels.end()));
    EXPECT_EQ(got->sequence(), 60u);
  }
}

}  // namespace
}  // namespace ostrel::service
