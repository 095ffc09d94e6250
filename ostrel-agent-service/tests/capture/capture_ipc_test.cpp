#include "capture/capture_ipc.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "base/encoding.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/handles.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_info.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

using Kind = CaptureIpcErrorKind;
namespace handles = platform::handles;

// Laid out independently from the field tables of the two packets.
constexpr std::string_view kCpuHeaderHex =
    "4f5354524341503106000000000000000807060504030201020000000000000003000000000000000400000000000000"
    "05000000000000000600000080f8ffff0000000080070000380400000200000001000000080000000700000008000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "020000000100000000ca9a3b000000000a0000000000000014000000000000001e000000000000000900000000000000"
    "00000000000000000200000001000000";
constexpr std::string_view kLeaseHeaderHex =
    "4f5354524341503106000000010000000100000000000000020000000000000003000000000000000400000000000000"
    "050000000000000006000000000000000000000080070000380400008007000038040000001e00000700000000000000"
    "d4c3b2a1feffffff11000000000000000410000000000000921000000200000001000000000000000200000000000000"
    "010000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000008007000038040000";
constexpr std::string_view kDemandHex =
    "4f53545244454d310400000007000000000000000800000000000000010000001e000000090000000000000001000000"
    "0a0000000000000080f8ffff000000008007000038040000800700001c020000020200000000000080f8ffff00000000"
    "000000003804000000000000000000008007000038040000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000";

std::vector<std::uint8_t> unhex(std::string_view hex) { return core::encoding::hex_decode(hex).value(); }

CaptureFrame cpu_frame() {
  CaptureFrame f;
  f.timing = CaptureTimingTag{1'000'000'000, 10, 20, 30};
  f.payload = RawBgraFrame::from_bgra(4, 2, 1, PixelBuffer{1, 2, 3, 4, 5, 6, 7, 8}).value();
  f.desktop_name = "Default";
  f.source_rect = {-1920, 0, 1920, 1080};
  f.session_id = 6;
  f.generation = 0x0102030405060708;
  f.view_revision = 9;
  f.desktop_bounds = {0, 0, 2, 1};
  f.epoch = 2;
  f.sequence = 4;
  f.capture_revision = 3;
  f.captured_at_us = 5;
  f.width = 2;
  f.height = 1;
  f.backend = CaptureBackend::kGdi;
  return f;
}

GpuSurfaceLeaseDescriptor plain_lease() {
  GpuSurfaceLeaseDescriptor l;
  l.lease_id = 0x11;
  l.handle_value = 0x1004;
  l.adapter_luid = {0xA1B2C3D4, -2};
  l.acquire_key = 1;
  l.release_key = 2;
  l.owner_pid = 4242;
  l.slot = 2;
  return l;
}

CaptureFrame lease_frame() {
  CaptureFrame f;
  f.payload = plain_lease();
  f.desktop_name = "Default";
  f.source_rect = {0, 0, 1920, 1080};
  f.session_id = 6;
  f.generation = 1;
  f.epoch = 2;
  f.capture_revision = 3;
  f.sequence = 4;
  f.captured_at_us = 5;
  f.desktop_bounds = {0, 0, 1920, 1080};
  f.width = 1920;
  f.height = 1080;
  f.backend = CaptureBackend::kDesktopDuplication;
  return f;
}

CaptureWorkerDemand composite_demand() {
  CaptureWorkerDemand d;
  d.generation = 7;
  d.epoch = 8;
  d.enabled = true;
  d.fps = 30;
  d.capture_revision = 9;
  d.gpu_output = true;
  d.view_revision = 10;
  d.region_present = true;
  d.region = {-1920, 0, 1920, 1080};
  d.region_output_width = 1920;
  d.region_output_height = 540;
  d.view_mode = kViewModeComposite;
  d.bounds_count = 2;
  d.bounds[0] = {-1920, 0, 0, 1080};
  d.bounds[1] = {0, 0, 1920, 1080};
  return d;
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) { std::memcpy(&b[at], &v, 8); }
void put_rect(std::vector<std::uint8_t>& b, std::size_t at, DesktopBounds r) {
  put32(b, at, static_cast<std::uint32_t>(r.left));
  put32(b, at + 4, static_cast<std::uint32_t>(r.top));
  put32(b, at + 8, static_cast<std::uint32_t>(r.right));
  put32(b, at + 12, static_cast<std::uint32_t>(r.bottom));
}

// ---------------------------------------------------------------------------

TEST(CaptureFramePacket, GoldenHeaders) {
  auto cpu = capture_header(cpu_frame());
  ASSERT_TRUE(cpu.ok()) << cpu.error().message();
  EXPECT_EQ(core::encoding::hex_lower(*cpu), kCpuHeaderHex);
  auto lease = capture_header(lease_frame());
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  EXPECT_EQ(core::encoding::hex_lower(*lease), kLeaseHeaderHex);
}

TEST(CaptureFramePacket, GoldenHeadersParseBack) {
  const auto bytes = unhex(kCpuHeaderHex);
  auto h = parse_header(std::span<const std::uint8_t, 208>(bytes.data(), 208));
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->payload_kind, kPayloadKindCpu);
  EXPECT_EQ(h->generation, 0x0102030405060708u);
  EXPECT_EQ(h->source_rect, (DesktopBounds{-1920, 0, 1920, 1080}));
  EXPECT_EQ(h->desktop_name_len, 7u);
  EXPECT_EQ(h->payload_len, 8u);
  EXPECT_EQ(h->backend, CaptureBackend::kGdi);
  EXPECT_EQ(h->timing, (CaptureTimingTag{1'000'000'000, 10, 20, 30}));
  EXPECT_EQ(h->view_revision, 9u);
  EXPECT_FALSE(h->lease);

  const auto lease_bytes = unhex(kLeaseHeaderHex);
  auto l = parse_header(std::span<const std::uint8_t, 208>(lease_bytes.data(), 208));
  ASSERT_TRUE(l.ok()) << l.error().message();
  ASSERT_TRUE(l->lease);
  // The received lease owns the value, which names nothing here: detach it.
  EXPECT_EQ(l->lease->helper_handle_value(), 0x1004u);
  l->lease->owner.reset();
  EXPECT_EQ(l->lease->adapter_luid, (platform::dxgi::Luid{0xA1B2C3D4, -2}));
  EXPECT_EQ(l->lease->owner_pid, 4242u);
  EXPECT_EQ(l->lease->slot, 2u);
  EXPECT_EQ(l->payload_len, 0u);
  EXPECT_FALSE(l->timing);
}

TEST(CaptureFramePacket, ReaderReportsTheFirstFailingRule) {
  using Mutation = std::function<void(std::vector<std::uint8_t>&)>;
  struct Case {
    const char* name;
    bool lease;
    Mutation mutate;
    std::optional<Kind> kind;
  };
  const auto width = [](std::vector<std::uint8_t>& b, std::uint32_t w) {
    put32(b, 76, w);
    put32(b, 84, 4 * w);
  };
  const Case cases[] = {
      {"golden", false, [](auto&) {}, std::nullopt},
      {"1x1 with 4 bytes", false,
       [&](auto& b) {
         width(b, 1);
         put32(b, 92, 4);
         put_rect(b, 192, {0, 0, 1, 1});
       },
       std::nullopt},
      {"magic", false, [](auto& b) { b[7] = '2'; }, Kind::kUnsupportedVersion},
      {"version 5", false, [](auto& b) { put32(b, 8, 5); }, Kind::kUnsupportedVersion},
      {"version before payload kind", false, [](auto& b) { put32(b, 8, 7); put32(b, 12, 2); }, Kind::kUnsupportedVersion},
      {"payload kind 2", false, [](auto& b) { put32(b, 12, 2); }, Kind::kInvalidOutputMode},
      {"payload kind before generation", false, [](auto& b) { put32(b, 12, 2); put64(b, 16, 0); }, Kind::kInvalidOutputMode},
      {"generation 0", false, [](auto& b) { put64(b, 16, 0); }, Kind::kZeroGeneration},
      {"epoch 0", false, [](auto& b) { put64(b, 24, 0); }, Kind::kZeroGeneration},
      {"generation before dimensions", false, [](auto& b) { put64(b, 16, 0); put32(b, 80, 0); }, Kind::kZeroGeneration},
      {"stride 4w+4", false, [](auto& b) { put32(b, 84, 12); }, Kind::kInvalidDimensions},
      {"width 1921", false, [&](auto& b) { width(b, 1921); }, Kind::kInvalidDimensions},
      {"width 0x40000000", false, [&](auto& b) { put32(b, 76, 0x40000000); put32(b, 84, 0); }, Kind::kInvalidDimensions},
      {"height 1081", false, [](auto& b) { put32(b, 80, 1081); }, Kind::kInvalidDimensions},
      {"height 0", false, [](auto& b) { put32(b, 80, 0); }, Kind::kInvalidDimensions},
      {"desktop bounds too large", false, [](auto& b) { put_rect(b, 192, {0, 0, 15361, 1}); }, Kind::kInvalidDimensions},
      {"source too large", false, [](auto& b) { put_rect(b, 60, {0, 0, 15361, 1}); }, Kind::kInvalidDimensions},
      {"bounds one pixel outside", false, [](auto& b) { put_rect(b, 192, {-1921, 0, 0, 1}); }, Kind::kContextMismatch},
      {"width checked before containment", false,
       [&](auto& b) {
         width(b, 1921);
         put_rect(b, 192, {-1921, 0, 0, 1});
       },
       Kind::kInvalidDimensions},
      {"containment before payload length", false,
       [](auto& b) {
         put_rect(b, 192, {1900, 0, 1921, 1});
         put32(b, 92, 9);
       },
       Kind::kContextMismatch},
      {"cpu payload length", false, [](auto& b) { put32(b, 92, 9); }, Kind::kPayloadLengthMismatch},
      {"payload length before lease bytes", false, [](auto& b) { put32(b, 92, 0); b[100] = 1; }, Kind::kPayloadLengthMismatch},
      {"name length 0", false, [](auto& b) { put32(b, 88, 0); }, Kind::kInvalidDesktopName},
      {"name length 4097", false, [](auto& b) { put32(b, 88, 4097); }, Kind::kInvalidDesktopName},
      {"cpu with a lease byte", false, [](auto& b) { b[143] = 1; }, Kind::kInvalidGpuLease},
      {"backend 0", false, [](auto& b) { put32(b, 144, 0); }, Kind::kInvalidOutputMode},
      {"backend 3", false, [](auto& b) { put32(b, 144, 3); }, Kind::kInvalidOutputMode},
      {"backend before timing", false, [](auto& b) { put32(b, 144, 3); put32(b, 148, 2); }, Kind::kInvalidOutputMode},
      {"timing flag 2", false, [](auto& b) { put32(b, 148, 2); }, Kind::kUnsupportedVersion},
      {"no tag but a tag byte", false, [](auto& b) { put32(b, 148, 0); }, Kind::kUnsupportedVersion},
      {"tag start after ready", false, [](auto& b) { put64(b, 168, 31); }, Kind::kUnsupportedVersion},
      {"tag scheduled 0", false, [](auto& b) { put64(b, 160, 0); }, Kind::kUnsupportedVersion},
      {"tag qpf 0", false, [](auto& b) { put64(b, 152, 0); }, Kind::kUnsupportedVersion},
      {"no tag, all zero", false,
       [](auto& b) { std::fill(b.begin() + 148, b.begin() + 184, 0); }, std::nullopt},
      {"lease golden", true, [](auto&) {}, std::nullopt},
      {"lease with pixels", true, [](auto& b) { put32(b, 92, 4 * 1920 * 1080); }, Kind::kPayloadLengthMismatch},
      {"lease slot 3", true, [](auto& b) { put32(b, 124, 3); }, Kind::kInvalidGpuLease},
      {"lease equal keys", true, [](auto& b) { put64(b, 136, 1); }, Kind::kInvalidGpuLease},
      {"lease LUID 0", true, [](auto& b) { put32(b, 96, 0); put32(b, 100, 0); }, Kind::kInvalidGpuLease},
      {"lease LUID high only", true, [](auto& b) { put32(b, 96, 0); }, std::nullopt},
      {"lease owner 0", true, [](auto& b) { put32(b, 120, 0); }, Kind::kInvalidGpuLease},
      {"lease handle 0", true, [](auto& b) { put64(b, 112, 0); }, Kind::kInvalidGpuLease},
      {"lease id 0", true, [](auto& b) { put64(b, 104, 0); }, Kind::kInvalidGpuLease},
      {"lease rule before backend", true, [](auto& b) { put64(b, 104, 0); put32(b, 144, 0); }, Kind::kInvalidGpuLease},
  };
  for (const Case& c : cases) {
    auto bytes = unhex(c.lease ? kLeaseHeaderHex : kCpuHeaderHex);
    c.mutate(bytes);
    auto r = parse_header(std::span<const std::uint8_t, 208>(bytes.data(), 208));
    if (r.ok() && r->lease) r->lease->owner.reset();  // values that name nothing here
    if (!c.kind) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, *c.kind) << c.name << ": " << r.error().message();
    }
  }
}

TEST(CaptureFramePacket, WriterReportsTheFirstFailingRule) {
  using Mutation = std::function<void(CaptureFrame&)>;
  struct Case {
    const char* name;
    bool lease;
    Mutation mutate;
    Kind kind;
  };
  const auto lease_of = [](CaptureFrame& f) -> GpuSurfaceLeaseDescriptor& {
    return std::get<GpuSurfaceLeaseDescriptor>(f.payload);
  };
  const Case cases[] = {
      {"generation 0", false, [](auto& f) { f.generation = 0; }, Kind::kZeroGeneration},
      {"epoch 0 before name", false, [](auto& f) { f.epoch = 0; f.desktop_name.clear(); }, Kind::kZeroGeneration},
      {"empty name", false, [](auto& f) { f.desktop_name.clear(); }, Kind::kInvalidDesktopName},
      {"name with NUL", false, [](auto& f) { f.desktop_name = std::string("De\0fault", 8); }, Kind::kInvalidDesktopName},
      {"name of 4097 bytes", false, [](auto& f) { f.desktop_name.assign(4097, 'd'); }, Kind::kInvalidDesktopName},
      // The reader checks dimensions before the name; the writer the other way round.
      {"name before dimensions", false, [](auto& f) { f.desktop_name.clear(); f.desktop_bounds = {0, 0, 0, 0}; },
       Kind::kInvalidDesktopName},
      {"desktop bounds too large", false, [](auto& f) { f.desktop_bounds = {0, 0, 15361, 1}; }, Kind::kInvalidDimensions},
      {"source too large", false, [](auto& f) { f.source_rect = {0, 0, 15361, 1}; }, Kind::kInvalidDimensions},
      {"bounds one pixel outside", false, [](auto& f) { f.desktop_bounds = {-1921, 0, 0, 1}; }, Kind::kContextMismatch},
      // The reader reports the width first here.
      {"containment before width", false,
       [](auto& f) {
         f.desktop_bounds = {-1921, 0, 0, 1};
         f.width = 1921;
       },
       Kind::kContextMismatch},
      {"width 1921", false, [](auto& f) { f.width = 1921; }, Kind::kInvalidDimensions},
      {"height 1081", false, [](auto& f) { f.height = 1081; }, Kind::kInvalidDimensions},
      {"frame of another sequence", false, [](auto& f) { f.sequence = 5; }, Kind::kInvalidDimensions},
      {"frame of another size", false,
       [](auto& f) {
         f.width = 1;
         f.height = 2;
       },
       Kind::kInvalidDimensions},
      {"timing start after ready", false, [](auto& f) { f.timing->capture_start_qpc = 31; }, Kind::kUnsupportedVersion},
      {"timing qpf 0", false, [](auto& f) { f.timing->qpf = 0; }, Kind::kUnsupportedVersion},
      {"backend 3", false, [](auto& f) { f.backend = static_cast<CaptureBackend>(3); }, Kind::kInvalidOutputMode},
      {"lease slot 3", true, [&](auto& f) { lease_of(f).slot = 3; }, Kind::kInvalidGpuLease},
      {"lease equal keys", true, [&](auto& f) { lease_of(f).release_key = 1; }, Kind::kInvalidGpuLease},
      {"lease rule before timing", true,
       [&](auto& f) {
         lease_of(f).lease_id = 0;
         f.timing = CaptureTimingTag{0, 0, 0, 0};
       },
       Kind::kInvalidGpuLease},
  };
  for (const Case& c : cases) {
    CaptureFrame f = c.lease ? lease_frame() : cpu_frame();
    c.mutate(f);
    auto r = capture_header(f);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
  }
}

TEST(CaptureFramePacket, WrittenHeadersAlwaysParse) {
  CaptureFrame f = cpu_frame();
  f.timing.reset();
  f.width = 1;
  f.height = 1;
  f.sequence = 77;
  f.desktop_bounds = {5, 5, 6, 6};
  f.payload = RawBgraFrame::from_bgra(77, 1, 1, PixelBuffer(4, 9)).value();
  auto bytes = capture_header(f);
  ASSERT_TRUE(bytes.ok());
  auto h = parse_header(*bytes);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->sequence, 77u);
  EXPECT_EQ(h->payload_len, 4u);
  EXPECT_FALSE(h->timing);
}

TEST(CaptureIpcError, Texts) {
  EXPECT_EQ(CaptureIpcError(Kind::kTruncated).message(), "capture IPC packet is truncated");
  EXPECT_EQ(CaptureIpcError(Kind::kInvalidDemand).message(), "capture demand enabled flag is invalid");
  EXPECT_EQ(CaptureIpcError(Kind::kInvalidGpuLease).message(),
            "GPU surface lease metadata is invalid or exceeds the bounded pool");
  EXPECT_EQ(CaptureIpcError(Kind::kContextMismatch).message(),
            "capture frame belongs to a different desktop or console session");
  EXPECT_EQ(CaptureIpcError::io("Broken pipe").message(), "capture IPC I/O failed: Broken pipe");
}

// ---------------------------------------------------------------------------

TEST(CaptureDemandPacket, GoldenBytesBothWays) {
  auto bytes = encode_capture_worker_demand(composite_demand());
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(core::encoding::hex_lower(*bytes), kDemandHex);
  auto back = decode_capture_worker_demand(unhex(kDemandHex));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, composite_demand());

  CaptureWorkerDemand primary;
  primary.generation = 1;
  primary.epoch = 1;
  primary.fps = 1;
  auto p = encode_capture_worker_demand(primary);
  ASSERT_TRUE(p.ok());
  auto p_back = decode_capture_worker_demand(*p);
  ASSERT_TRUE(p_back.ok());
  EXPECT_EQ(*p_back, primary);
}

TEST(CaptureDemandPacket, DecoderReportsTheFirstFailingRule) {
  using Mutation = std::function<void(std::vector<std::uint8_t>&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    std::optional<Kind> kind;
  };
  const auto entries = [](std::vector<std::uint8_t>& b, std::vector<DesktopBounds> list) {
    std::fill(b.begin() + 88, b.end(), 0);
    for (std::size_t i = 0; i < list.size(); ++i) put_rect(b, 88 + 16 * i, list[i]);
    b[81] = static_cast<std::uint8_t>(list.size());
  };
  const Case cases[] = {
      {"golden", [](auto&) {}, std::nullopt},
      {"215 bytes", [](auto& b) { b.pop_back(); }, Kind::kUnsupportedVersion},
      {"217 bytes", [](auto& b) { b.push_back(0); }, Kind::kUnsupportedVersion},
      {"version 3", [](auto& b) { put32(b, 8, 3); }, Kind::kUnsupportedVersion},
      {"magic", [](auto& b) { b[0] = 'o'; }, Kind::kUnsupportedVersion},
      {"generation 0", [](auto& b) { put64(b, 12, 0); }, Kind::kZeroGeneration},
      {"epoch 0", [](auto& b) { put64(b, 20, 0); }, Kind::kZeroGeneration},
      {"enabled 2", [](auto& b) { put32(b, 28, 2); }, Kind::kInvalidDemand},
      {"enabled before fps", [](auto& b) { put32(b, 28, 2); put32(b, 32, 0); }, Kind::kInvalidDemand},
      {"fps 0", [](auto& b) { put32(b, 32, 0); }, Kind::kDemandFpsOutOfRange},
      {"fps 61", [](auto& b) { put32(b, 32, 61); }, Kind::kDemandFpsOutOfRange},
      {"fps 60", [](auto& b) { put32(b, 32, 60); }, std::nullopt},
      {"fps before gpu flag", [](auto& b) { put32(b, 32, 0); put32(b, 44, 2); }, Kind::kDemandFpsOutOfRange},
      {"gpu output 2", [](auto& b) { put32(b, 44, 2); }, Kind::kInvalidOutputMode},
      {"bounds count 9", [](auto& b) { b[81] = 9; }, Kind::kInvalidDemand},
      {"view mode 3", [](auto& b) { b[80] = 3; }, Kind::kInvalidDemand},
      {"reserved byte", [](auto& b) { b[87] = 1; }, Kind::kInvalidDemand},
      {"view revision 0 in composite mode", [](auto& b) { put64(b, 48, 0); }, Kind::kInvalidDemand},
      {"entry of 3841 x 1", [&](auto& b) { put_rect(b, 88, {0, 0, 3841, 1}); }, Kind::kInvalidDimensions},
      {"entry past the count", [](auto& b) { put_rect(b, 88 + 32, {0, 0, 1, 1}); }, Kind::kInvalidDemand},
      {"entry rule before region", [](auto& b) { put_rect(b, 88, {0, 0, 3841, 1}); put32(b, 72, 0); },
       Kind::kInvalidDimensions},
      {"region output width 0", [](auto& b) { put32(b, 72, 0); }, Kind::kInvalidDimensions},
      {"region output height 1081", [](auto& b) { put32(b, 76, 1081); }, Kind::kInvalidDimensions},
      {"region too large", [](auto& b) { put_rect(b, 56, {0, 0, 15361, 1}); }, Kind::kInvalidDimensions},
      {"union is not the region", [](auto& b) { put_rect(b, 56, {-1920, 0, 1921, 1080}); }, Kind::kInvalidDemand},
      {"four entries", [&](auto& b) {
         entries(b, {{-1920, 0, -960, 1080}, {-960, 0, 0, 1080}, {0, 0, 960, 1080}, {960, 0, 1920, 1080}});
       }, std::nullopt},
      {"five entries", [&](auto& b) {
         entries(b, {{-1920, 0, -960, 1080}, {-960, 0, 0, 1080}, {0, 0, 960, 1080}, {960, 0, 1920, 540},
                     {960, 540, 1920, 1080}});
       }, Kind::kInvalidDemand},
      {"single mode with two entries", [](auto& b) { b[80] = 1; }, Kind::kInvalidDemand},
      {"single mode with one entry", [&](auto& b) {
         b[80] = 1;
         entries(b, {{0, 0, 1920, 1080}});
         put_rect(b, 56, {0, 0, 1920, 1080});
       }, std::nullopt},
      {"single entry not the region", [&](auto& b) {
         b[80] = 1;
         entries(b, {{0, 0, 1920, 1080}});
       }, Kind::kInvalidDemand},
      {"a view without a region while enabled", [&](auto& b) {
         entries(b, {});
         std::fill(b.begin() + 56, b.begin() + 80, 0);
       }, Kind::kInvalidDemand},
      {"a view without a region, disabled", [&](auto& b) {
         entries(b, {});
         std::fill(b.begin() + 56, b.begin() + 80, 0);
         put32(b, 28, 0);
       }, std::nullopt},
      {"no region but output size", [&](auto& b) {
         entries(b, {});
         std::fill(b.begin() + 56, b.begin() + 72, 0);
         put32(b, 28, 0);
       }, Kind::kInvalidDemand},
      {"no region but entries", [](auto& b) {
         std::fill(b.begin() + 56, b.begin() + 80, 0);
         put32(b, 28, 0);
       }, Kind::kInvalidDemand},
  };
  for (const Case& c : cases) {
    auto bytes = unhex(kDemandHex);
    c.mutate(bytes);
    auto r = decode_capture_worker_demand(bytes);
    if (!c.kind) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, *c.kind) << c.name << ": " << r.error().message();
    }
  }
}

TEST(CaptureDemandPacket, EncoderOrderDiffersFromTheDecoder) {
  CaptureWorkerDemand d = composite_demand();
  d.view_mode = kViewModeSingle;
  d.view_revision = 0;
  auto encoded = encode_capture_worker_demand(d);
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.error().kind, Kind::kZeroGeneration);
  // The same values as bytes.
  auto bytes = unhex(kDemandHex);
  bytes[80] = kViewModeSingle;
  put64(bytes, 48, 0);
  EXPECT_EQ(decode_capture_worker_demand(bytes).error().kind, Kind::kInvalidDemand);

  struct Case {
    const char* name;
    std::function<void(CaptureWorkerDemand&)> mutate;
    Kind kind;
  };
  const Case cases[] = {
      {"generation 0 before fps", [](auto& x) { x.generation = 0; x.fps = 0; }, Kind::kZeroGeneration},
      {"nine bounds", [](auto& x) { x.bounds_count = 9; }, Kind::kZeroGeneration},
      {"view mode 3", [](auto& x) { x.view_mode = 3; }, Kind::kZeroGeneration},
      {"fps 61", [](auto& x) { x.fps = 61; }, Kind::kDemandFpsOutOfRange},
      {"refused by the decoder", [](auto& x) { x.view_mode = kViewModeSingle; }, Kind::kInvalidDemand},
      {"region without view revision", [](auto& x) {
         x.view_mode = kViewModePrimary;
         x.view_revision = 0;
       }, Kind::kInvalidDemand},
  };
  for (const Case& c : cases) {
    CaptureWorkerDemand x = composite_demand();
    c.mutate(x);
    auto r = encode_capture_worker_demand(x);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
}

// ---------------------------------------------------------------------------

CaptureWorkerDemand cpu_demand_for(const CaptureFrame& f) {
  CaptureWorkerDemand d;
  d.generation = f.generation;
  d.epoch = f.epoch;
  d.capture_revision = f.capture_revision;
  d.view_revision = f.view_revision;
  d.view_mode = kViewModeSingle;
  d.enabled = true;
  d.fps = 30;
  d.region_present = true;
  d.region = f.desktop_bounds;
  d.region_output_width = f.width;
  d.region_output_height = f.height;
  d.bounds_count = 1;
  d.bounds[0] = f.desktop_bounds;
  return d;
}

TEST(CaptureFrameAcceptance, ChecksInOrder) {
  using Mutation = std::function<void(CaptureFrame&, CaptureWorkerDemand&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {"matching", [](auto&, auto&) {}, std::nullopt},
      {"desktop name in other case", [](auto& f, auto&) { f.desktop_name = "DEFAULT"; }, std::nullopt},
      {"disabled demand", [](auto&, auto& d) { d.enabled = false; }, Kind::kDemandMismatch},
      {"older epoch", [](auto& f, auto&) { f.epoch = 1; }, Kind::kDemandMismatch},
      {"other generation", [](auto& f, auto&) { f.generation = 2; }, Kind::kDemandMismatch},
      {"other view revision", [](auto& f, auto&) { f.view_revision = 8; }, Kind::kDemandMismatch},
      {"bounds not the region", [](auto&, auto& d) { d.region = {0, 0, 3, 1}; }, Kind::kDemandMismatch},
      {"other capture revision", [](auto& f, auto&) { f.capture_revision = 4; }, Kind::kDemandMismatch},
      {"demand before context", [](auto& f, auto& d) { d.enabled = false; f.session_id = 1; }, Kind::kDemandMismatch},
      {"other session", [](auto& f, auto&) { f.session_id = 1; }, Kind::kContextMismatch},
      {"other desktop", [](auto& f, auto&) { f.desktop_name = "Winlogon"; }, Kind::kContextMismatch},
      {"source too large", [](auto& f, auto&) { f.source_rect = {0, 0, 15361, 1}; }, Kind::kInvalidDimensions},
      {"bounds outside the source", [](auto& f, auto& d) {
         f.source_rect = {1, 0, 1920, 1080};
         (void)d;
       }, Kind::kContextMismatch},
      {"cpu frame for gpu output", [](auto&, auto& d) { d.gpu_output = true; }, Kind::kInvalidOutputMode},
      {"cpu frame of another sequence", [](auto& f, auto&) { f.sequence = 9; }, Kind::kInvalidOutputMode},
  };
  for (const Case& c : cases) {
    CaptureFrame f = cpu_frame();
    f.payload = SharedFrame::from_bgra(4, 2, 1, PixelBuffer(8, 1)).value();
    CaptureWorkerDemand d = cpu_demand_for(f);
    c.mutate(f, d);
    auto r = validate_capture_frame_context(f, d, 6, "Default");
    if (!c.kind) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, *c.kind) << c.name << ": " << r.error().message();
    }
  }
}

TEST(CaptureFrameAcceptance, LeasesNeedGpuOutputAndTheLeaseRule) {
  CaptureFrame f = lease_frame();
  CaptureWorkerDemand d = cpu_demand_for(f);
  d.region_present = false;
  d.view_revision = 0;
  d.view_mode = kViewModePrimary;
  d.bounds_count = 0;
  EXPECT_EQ(validate_capture_frame_context(f, d, 6, "default").error().kind, Kind::kInvalidOutputMode);
  d.gpu_output = true;
  EXPECT_TRUE(validate_capture_frame_context(f, d, 6, "default").ok());
  std::get<GpuSurfaceLeaseDescriptor>(f.payload).slot = 3;
  EXPECT_EQ(validate_capture_frame_context(f, d, 6, "default").error().kind, Kind::kInvalidGpuLease);
  // Without a region the frame must cover its whole source.
  f = lease_frame();
  f.desktop_bounds = {0, 0, 1280, 720};
  EXPECT_EQ(validate_capture_frame_context(f, d, 6, "default").error().kind, Kind::kDemandMismatch);
}

TEST(CaptureFrameAcceptance, LegacyPrimary) {
  CaptureFrame f = lease_frame();
  f.source_rect = {-1920, 0, 1920, 1080};
  f.desktop_bounds = {0, 0, 1920, 1080};
  CaptureWorkerDemand d;
  d.generation = f.generation;
  d.epoch = f.epoch;
  d.capture_revision = f.capture_revision;
  d.enabled = true;
  d.gpu_output = true;
  d.fps = 30;
  const DesktopBounds primary{0, 0, 1920, 1080};
  const DesktopBounds screen{-1920, 0, 1920, 1080};
  EXPECT_TRUE(validate_capture_frame_context_for_legacy_primary(f, d, primary, screen, 6, "Default").ok());
  EXPECT_EQ(validate_capture_frame_context_for_legacy_primary(f, d, primary, {0, 0, 1920, 1080}, 6, "Default")
                .error()
                .kind,
            Kind::kContextMismatch);
  EXPECT_EQ(validate_capture_frame_context_for_legacy_primary(f, d, {0, 0, 0, 0}, screen, 6, "Default").error().kind,
            Kind::kInvalidDimensions);
  // A demand with a view is not a legacy demand, whatever else is wrong.
  CaptureWorkerDemand view = d;
  view.view_revision = 1;
  view.view_mode = kViewModeSingle;
  EXPECT_EQ(validate_capture_frame_context_for_legacy_primary(f, view, {0, 0, 0, 0}, screen, 1, "x").error().kind,
            Kind::kInvalidDemand);
  // The common checks run between the two.
  EXPECT_EQ(validate_capture_frame_context_for_legacy_primary(f, d, primary, {0, 0, 1, 1}, 1, "Default").error().kind,
            Kind::kContextMismatch);
  EXPECT_EQ(validate_capture_frame_context_for_legacy_primary(f, d, {1, 0, 1920, 1080}, screen, 6, "Default")
                .error()
                .kind,
            Kind::kDemandMismatch);
}

// ---------------------------------------------------------------------------

TEST(CapturePipe, ReadExactAcrossWritesAndTruncation) {
  auto pipe = platform::create_pipe();
  ASSERT_TRUE(pipe.ok());
  ASSERT_TRUE(pipe->write.write_all("abc").ok());
  ASSERT_TRUE(pipe->write.write_all("defg").ok());
  std::uint8_t buffer[8] = {};
  ASSERT_TRUE(read_exact(pipe->read, buffer, 5).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "abcde");
  pipe->write.close();
  auto r = read_exact(pipe->read, buffer, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::kTruncated);
}

TEST(CapturePipe, CpuFrameRoundTripAndFailedWrite) {
  auto pipe = platform::create_pipe();
  ASSERT_TRUE(pipe.ok());
  const CaptureFrame f = cpu_frame();
  (void)frame_diagnostics::take_summary();
  ASSERT_TRUE(write_capture_frame(pipe->write, f).ok());
  EXPECT_NE(frame_diagnostics::take_summary().find("capture_ipc_write n=1 "), std::string::npos);
  CaptureFrameHeaderBytes header{};
  ASSERT_TRUE(read_exact(pipe->read, header.data(), header.size()).ok());
  auto h = parse_header(header);
  ASSERT_TRUE(h.ok());
  std::vector<std::uint8_t> rest(h->desktop_name_len + h->payload_len);
  ASSERT_TRUE(read_exact(pipe->read, rest.data(), rest.size()).ok());
  EXPECT_EQ(std::string(rest.begin(), rest.begin() + 7), "Default");
  EXPECT_EQ(std::vector<std::uint8_t>(rest.begin() + 7, rest.end()), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  auto demand_pipe = platform::create_pipe();
  ASSERT_TRUE(demand_pipe.ok());
  ASSERT_TRUE(write_capture_worker_demand(demand_pipe->write, composite_demand()).ok());
  std::vector<std::uint8_t> demand(kCaptureDemandBytes);
  ASSERT_TRUE(read_exact(demand_pipe->read, demand.data(), demand.size()).ok());
  EXPECT_EQ(decode_capture_worker_demand(demand).value(), composite_demand());

  pipe->read.close();
  auto failed = write_capture_frame(pipe->write, f);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, Kind::kIo);
}

// ---------------------------------------------------------------------------
// The lease hand-over closes handles in this process and in another one.

class LeaseHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ProcessOptions options;
    options.executable = "/bin/sleep";
    options.arguments = {"30"};
    auto started = platform::start_process(options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    child_.emplace(std::move(started).value());
    auto process = handles::open_process(handles::kProcessDupHandle, child_->process.id());
    ASSERT_TRUE(process.ok());
    child_handle_ = *process;
  }
  void TearDown() override {
    if (child_) {
      (void)child_->process.terminate(1);
      child_->process.wait();
    }
  }

  // A handle valid in the child, to the process object of the child itself.
  handles::HandleValue handle_in_child() {
    auto h = handles::duplicate_handle(handles::kCurrentProcess, child_handle_, child_handle_, 0, false,
                                       handles::kDuplicateSameAccess);
    EXPECT_TRUE(h.ok());
    return h.value_or(0);
  }
  std::size_t child_handles() { return handles::open_handle_values(child_->process.id()).size(); }
  std::size_t own_handles() { return handles::open_handle_values(platform::current_process_id()).size(); }

  testing::ScopedHostRoot root_;
  std::optional<platform::StartedProcess> child_;
  handles::HandleValue child_handle_ = 0;
};

TEST_F(LeaseHandOver, SentLeaseLeavesTheHandleWithTheHelper) {
  const handles::HandleValue remote = handle_in_child();
  const std::size_t own_before = own_handles();
  auto pipe = platform::create_pipe();
  ASSERT_TRUE(pipe.ok());
  {
    auto lease = GpuSurfaceLeaseDescriptor::for_transfer_owned(9, remote, child_->process.id(), child_handle_, 1,
                                                               {5, 0}, 3, 4);
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    EXPECT_EQ(own_handles(), own_before + 1);  // the retained process handle
    CaptureFrame f = lease_frame();
    f.payload = *lease;
    ASSERT_TRUE(write_capture_frame(pipe->write, f).ok());
  }
  EXPECT_EQ(child_handles(), 1u);
  EXPECT_EQ(own_handles(), own_before);
  CaptureFrameHeaderBytes header{};
  ASSERT_TRUE(read_exact(pipe->read, header.data(), header.size()).ok());
  std::uint64_t written = 0;
  std::memcpy(&written, header.data() + 112, 8);
  EXPECT_EQ(written, remote);
}

TEST_F(LeaseHandOver, FailedWriteClosesTheHandleInsideTheHelper) {
  const handles::HandleValue remote = handle_in_child();
  auto lease = GpuSurfaceLeaseDescriptor::for_transfer_owned(9, remote, child_->process.id(), child_handle_, 1,
                                                             {5, 0}, 3, 4);
  ASSERT_TRUE(lease.ok());
  CaptureFrame f = lease_frame();
  f.payload = *lease;
  auto pipe = platform::create_pipe();
  ASSERT_TRUE(pipe.ok());
  pipe->read.close();
  EXPECT_EQ(write_capture_frame(pipe->write, f).error().kind, Kind::kIo);
  EXPECT_EQ(child_handles(), 0u);
}

TEST_F(LeaseHandOver, RefusedDescriptorClosesTheHandleInsideTheHelper) {
  const handles::HandleValue remote = handle_in_child();
  auto own_owner = GpuSurfaceLeaseDescriptor::for_transfer_owned(9, remote, platform::current_process_id(),
                                                                 child_handle_, 1, {5, 0}, 3, 4);
  ASSERT_FALSE(own_owner.ok());
  EXPECT_EQ(own_owner.error().kind, Kind::kInvalidGpuLease);
  EXPECT_EQ(child_handles(), 0u);

  const handles::HandleValue second = handle_in_child();
  auto bad_slot =
      GpuSurfaceLeaseDescriptor::for_transfer_owned(9, second, child_->process.id(), child_handle_, 3, {5, 0}, 3, 4);
  ASSERT_FALSE(bad_slot.ok());
  EXPECT_EQ(child_handles(), 0u);
}

TEST_F(LeaseHandOver, UnretainableProcessHandleStillClosesTheHelpersCopy) {
  const handles::HandleValue remote = handle_in_child();
  platform::faults::inject("DuplicateHandle", handles::kErrorAccessDenied);
  auto lease = GpuSurfaceLeaseDescriptor::for_transfer_owned(9, remote, child_->process.id(), child_handle_, 1,
                                                             {5, 0}, 3, 4);
  platform::faults::clear();
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error().message(), "capture IPC I/O failed: could not retain helper process handle");
  EXPECT_EQ(child_handles(), 0u);
}

TEST_F(LeaseHandOver, ReceivedHandleClosesOnceAndNeverZeroOrAllOnes) {
  auto local = handles::open_process(handles::kProcessDupHandle, child_->process.id());
  ASSERT_TRUE(local.ok());
  const std::size_t before = own_handles();
  auto received = GpuSurfaceLeaseDescriptor::received(1, *local, {5, 0}, 1, 2, 3, 0);
  const GpuSurfaceLeaseDescriptor copy = received;
  EXPECT_EQ(copy.helper_handle_value(), *local);
  received.close_received_handle();
  EXPECT_EQ(copy.helper_handle_value(), 0u);
  EXPECT_EQ(own_handles(), before - 1);
  // Owners of 0 and all-ones close nothing.
  { auto none = RemoteHandleOwner::local(0); }
  { auto all = RemoteHandleOwner::local(handles::kInvalidHandleValue); }
  EXPECT_EQ(own_handles(), before - 1);
}

}  // namespace
}  // namespace ostrel::service
