#include "frame_relay/h264/selection.hpp"

#include <gtest/gtest.h>

#include "scoped_environment.hpp"

namespace ostrel::service {
namespace {

using ostrel::testing::ScopedEnvironment;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

TEST(EncoderPreference, ReadsTrimmedCaseFoldedValues) {
  struct Case {
    std::string text;
    std::optional<EncoderPreference> want;
    std::string error;
  } cases[] = {
      {"auto", EncoderPreference::kAuto, ""},
      {"CPU", EncoderPreference::kCpu, ""},
      {" \tHardware-Required\n", EncoderPreference::kHardwareRequired, ""},
      {"\u3000cpu\u00a0", EncoderPreference::kCpu, ""},
      {"", std::nullopt, "OSTREL_H264_ENCODER must be auto, cpu, or hardware-required; got \"\""},
      {"  ", std::nullopt, "OSTREL_H264_ENCODER must be auto, cpu, or hardware-required; got \"  \""},
      {"gpu", std::nullopt, "OSTREL_H264_ENCODER must be auto, cpu, or hardware-required; got \"gpu\""},
      {"say \"q\\\n", std::nullopt,
       "OSTREL_H264_ENCODER must be auto, cpu, or hardware-required; got \"say \\\"q\\\\\\n\""},
      {"hardware_required", std::nullopt,
       "OSTREL_H264_ENCODER must be auto, cpu, or hardware-required; got \"hardware_required\""},
  };
  for (const Case& c : cases) {
    auto p = encoder_preference_from_str(c.text);
    if (c.want) {
      ASSERT_TRUE(p.ok()) << c.text << ": " << p.error();
      EXPECT_EQ(*p, *c.want) << c.text;
    } else {
      ASSERT_FALSE(p.ok()) << c.text;
      EXPECT_EQ(p.error(), c.error);
    }
  }
}

TEST(EncoderPreference, FromEnvironment) {
  {
    ScopedEnvironment env(Env{{"OSTREL_H264_ENCODER", std::nullopt}});
    EXPECT_EQ(encoder_preference_from_environment().value(), EncoderPreference::kAuto);
  }
  {
    ScopedEnvironment env(Env{{"OSTREL_H264_ENCODER", "hardware-required"}});
    EXPECT_EQ(encoder_preference_from_environment().value(), EncoderPreference::kHardwareRequired);
  }
  {
    ScopedEnvironment env(Env{{"OSTREL_H264_ENCODER", std::string("c\xffpu")}});
    auto p = encoder_preference_from_environment();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "OSTREL_H264_ENCODER is not valid Unicode");
  }
}

TEST(DiagnosticFaults, ReadOnlyWithDiagnosticsOnAndPerPreference) {
  const std::string fail_range = "OSTREL_H264_DIAGNOSTIC_FAIL_AFTER_FRAMES must be an integer from 1 to 10000";
  const std::string hang_range = "OSTREL_H264_DIAGNOSTIC_HANG_AFTER_FRAMES must be an integer from 1 to 10000";
  struct Case {
    const char* name;
    std::optional<std::string> diagnostics, fail_after, fail_init, hang_after;
    EncoderPreference preference;
    std::optional<std::uint32_t> want_fail_after;
    bool want_fail_init;
    std::optional<std::uint32_t> want_hang;
    std::string error;
  } cases[] = {
      {"diagnostics off reads nothing", "0", "oops", "oops", "oops", EncoderPreference::kAuto, {}, false, {}, ""},
      {"unset diagnostics", std::nullopt, "3", "1", "3", EncoderPreference::kAuto, {}, false, {}, ""},
      {"all three in auto", "1", "3", "1", "10000", EncoderPreference::kAuto, 3, true, 10000, ""},
      {"hardware-required reads only the failure count", "1", "7", "bad", "bad",
       EncoderPreference::kHardwareRequired, 7, false, {}, ""},
      {"zero frames", "1", "0", {}, {}, EncoderPreference::kAuto, {}, false, {}, fail_range},
      {"too many frames", "1", "10001", {}, {}, EncoderPreference::kAuto, {}, false, {}, fail_range},
      {"a plus sign", "1", "+5", {}, {}, EncoderPreference::kAuto, {}, false, {}, fail_range},
      {"empty count", "1", "", {}, {}, EncoderPreference::kAuto, {}, false, {}, fail_range},
      {"fail-init other than 0 or 1", "1", {}, "true", {}, EncoderPreference::kAuto, {}, false, {},
       "OSTREL_H264_DIAGNOSTIC_FAIL_INIT must be exactly 0 or 1"},
      {"fail-init 0", "1", {}, "0", {}, EncoderPreference::kAuto, {}, false, {}, ""},
      {"hang count blank", "1", {}, {}, " 5", EncoderPreference::kAuto, {}, false, {}, hang_range},
      {"not valid Unicode", "1", std::string("\xc3("), {}, {}, EncoderPreference::kAuto, {}, false, {},
       "OSTREL_H264_DIAGNOSTIC_FAIL_AFTER_FRAMES must be valid Unicode"},
      {"hang not valid Unicode", "1", {}, {}, std::string("\xc3("), EncoderPreference::kAuto, {}, false, {},
       "OSTREL_H264_DIAGNOSTIC_HANG_AFTER_FRAMES must be valid Unicode"},
  };
  for (const Case& c : cases) {
    ScopedEnvironment env(Env{{"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", c.diagnostics},
                              {"OSTREL_H264_DIAGNOSTIC_FAIL_AFTER_FRAMES", c.fail_after},
                              {"OSTREL_H264_DIAGNOSTIC_FAIL_INIT", c.fail_init},
                              {"OSTREL_H264_DIAGNOSTIC_HANG_AFTER_FRAMES", c.hang_after}});
    auto faults = read_diagnostic_faults(c.preference);
    if (!c.error.empty()) {
      ASSERT_FALSE(faults.ok()) << c.name;
      EXPECT_EQ(faults.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(faults.ok()) << c.name << ": " << faults.error();
    EXPECT_EQ(faults->hardware.fail_after_frames, c.want_fail_after) << c.name;
    EXPECT_EQ(faults->watchdog.fail_init, c.want_fail_init) << c.name;
    EXPECT_EQ(faults->watchdog.hang_after_frames, c.want_hang) << c.name;
  }
}

TEST(DiagnosticFaults, CpuPreferenceReadsNothing) {
  ScopedEnvironment env(Env{{"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", "1"}, {"OSTREL_H264_DIAGNOSTIC_FAIL_AFTER_FRAMES", "x"}});
  EXPECT_TRUE(read_diagnostic_faults(EncoderPreference::kCpu).ok());
}

TEST(EncoderSettings, TransferAndDiagnosticsSwitchesAreExact) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } transfer[] = {{"cpu", true}, {"CPU", false}, {" cpu", false}, {std::nullopt, false}};
  for (const Case& c : transfer) {
    ScopedEnvironment env(Env{{"OSTREL_H264_TRANSFER", c.value}});
    EXPECT_EQ(h264_transfer_forced_to_cpu(), c.want) << c.value.value_or("<unset>");
  }
  ScopedEnvironment on(Env{{"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", "1"}});
  EXPECT_TRUE(media_diagnostics_requested());
  ScopedEnvironment off(Env{{"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", "1 "}});
  EXPECT_FALSE(media_diagnostics_requested());
}

}  // namespace
}  // namespace ostrel::service
