#include "base/polling.hpp"

#include <algorithm>
#include <limits>

#include "base/clock.hpp"

namespace ostrel::core {
namespace {

using Duration = AdaptivePoll::Duration;
using namespace std::chrono_literals;

constexpr std::uint64_t kFnvOffset = 0xCBF29CE484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;
constexpr std::uint64_t kFirstDrawStep = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kSecondDrawStep = 0xD6E8FEB86659FD93ULL;
constexpr std::uint32_t kMaxExponent = 31;
constexpr Duration kMinimumDelay = 1ms;
constexpr Duration kWaitSlice = 100ms;

void fnv1a(std::uint64_t& h, std::string_view bytes) {
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
}

// The 0xFF separator cannot occur in UTF-8, so ("ab", "c") and ("a", "bc")
// hash apart.
std::uint64_t name_hash(std::string_view first, std::string_view second) {
  std::uint64_t h = kFnvOffset;
  fnv1a(h, first);
  h ^= 0xFFu;
  h *= kFnvPrime;
  fnv1a(h, second);
  return h;
}

std::uint64_t mix(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z;
}

// Modulus width + 1, kept inside 64 bits.
std::uint64_t modulus(std::uint64_t width) {
  return width == std::numeric_limits<std::uint64_t>::max() ? width : width + 1;
}

// Both operands are non-negative here.
Duration saturating_add(Duration a, Duration b) {
  if (a > Duration::max() - b) return Duration::max();
  return a + b;
}

std::uint64_t whole_ms(Duration d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d / 1ms);
}

// n whole milliseconds with n not above a duration already in range.
Duration ms(std::uint64_t n) { return std::chrono::milliseconds(static_cast<std::int64_t>(n)); }

}  // namespace

AdaptivePoll::AdaptivePoll(std::string_view first_name_part, std::string_view second_name_part,
                           Duration idle_minimum, Duration idle_maximum, Duration failure_minimum,
                           Duration failure_maximum, Duration jitter)
    : idle_minimum_(std::max(idle_minimum, kMinimumDelay)),
      idle_maximum_(std::max(idle_maximum, idle_minimum_)),
      failure_minimum_(std::max(failure_minimum, kMinimumDelay)),
      failure_maximum_(std::max(failure_maximum, failure_minimum_)),
      jitter_(std::max(jitter, Duration::zero())),
      seed_(name_hash(first_name_part, second_name_part)) {}

AdaptivePoll AdaptivePoll::input_commands(std::string_view first_name_part, std::string_view second_name_part) {
  return AdaptivePoll(first_name_part, second_name_part, 100ms, 2s, 1s, 30s, 250ms);
}

AdaptivePoll AdaptivePoll::background_control(std::string_view first_name_part,
                                              std::string_view second_name_part) {
  return AdaptivePoll(first_name_part, second_name_part, 250ms, 5s, 1s, 30s, 250ms);
}

AdaptivePoll AdaptivePoll::long_poll(std::string_view first_name_part, std::string_view second_name_part) {
  return AdaptivePoll(first_name_part, second_name_part, 250ms, 750ms, 1s, 30s, 500ms);
}

AdaptivePoll AdaptivePoll::reconnect(std::string_view first_name_part, std::string_view second_name_part) {
  return AdaptivePoll(first_name_part, second_name_part, 1s, 30s, 1s, 30s, 1s);
}

Duration AdaptivePoll::record(PollOutcome outcome) {
  switch (outcome) {
    case PollOutcome::Work:
      idle_streak_ = 0;
      failure_streak_ = 0;
      return Duration::zero();
    case PollOutcome::Idle:
      failure_streak_ = 0;
      return backoff(idle_streak_, idle_minimum_, idle_maximum_);
    case PollOutcome::Failure:
      idle_streak_ = 0;
      return backoff(failure_streak_, failure_minimum_, failure_maximum_);
  }
  return Duration::zero();
}

Duration AdaptivePoll::backoff(std::uint32_t& streak, Duration minimum, Duration maximum) {
  const std::uint32_t k = std::min(streak, kMaxExponent);
  // minimum × 2^k, falling back to the cap where the product leaves the range.
  Duration base = minimum.count() > (Duration::max().count() >> k) ? maximum : minimum * (std::int64_t{1} << k);
  base = std::min(base, maximum);
  if (streak != std::numeric_limits<std::uint32_t>::max()) ++streak;
  return jittered(base);
}

// The jitter comes on top of the capped delay, never out of it: a loop at its
// cap waits at least the cap, as a server's rate limits expect.
Duration AdaptivePoll::jittered(Duration base) {
  const std::uint64_t jitter_ms = whole_ms(jitter_);
  if (jitter_ms == 0) return base;

  const std::uint64_t n = draws_;
  ++draws_;

  const std::uint64_t r1 = mix(n * kFirstDrawStep ^ seed_) % modulus(jitter_ms);
  const Duration d = saturating_add(base, ms(r1));
  if (d <= base) return base;

  const std::uint64_t span_ms = whole_ms(d - base);
  const std::uint64_t r2 = mix((n + 1) * kSecondDrawStep ^ seed_) % modulus(span_ms);
  return saturating_add(base, ms(r2));
}

Duration AdaptivePoll::phase(std::string_view first_name_part, std::string_view second_name_part,
                             Duration maximum) {
  const std::uint64_t maximum_ms = whole_ms(maximum);
  if (maximum_ms == 0) return Duration::zero();
  return ms(name_hash(first_name_part, second_name_part) % modulus(maximum_ms));
}

void wait_interruptible(const std::atomic<bool>& stop, std::chrono::nanoseconds duration) {
  wait_interruptible(stop, duration, *system_clocks().sleeper);
}

void wait_interruptible(const std::atomic<bool>& stop, std::chrono::nanoseconds duration, Sleeper& sleeper) {
  (void)sleeper.sleep_watching(stop, duration, kWaitSlice);
}

}  // namespace ostrel::core
