// What both kinds of WebRTC session share about their ICE servers: the
// bounded fresh fetch that runs just before a peer is built, and the
// percent-encoding of TURN user names and passwords.
//
// fetch_fresh_session_ice runs on its session's thread and blocks it for at
// most two attempts of 5 s and one pause of 250 ms, all cut short by the
// deadline; an attempt in flight is not interrupted, the cancellation is
// looked at between the steps.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::file_transfer {

inline constexpr std::string_view kIceRequestCancelled = "ICE configuration request cancelled";
inline constexpr std::string_view kIceAuthorizationExpired = "ICE configuration authorization expired";
inline constexpr std::chrono::milliseconds kMaxIceAttemptTimeout{5000};
inline constexpr std::chrono::milliseconds kMaxIcePause{250};

// A user name or password for a TURN URL: ASCII letters, digits, "-", ".",
// "_" and "~" stay, every other byte is "%" and two upper-case hex digits.
std::string encode_turn_userinfo(std::string_view text);

// One instance's parts: its deadline (Unix ms), when it counts as
// cancelled, one attempt with a time-out, its clock and its pause.
template <typename Servers>
struct FreshIceFetch {
  std::uint64_t deadline_ms = 0;
  std::function<bool()> cancelled;
  std::function<Result<Servers, std::string>(std::chrono::milliseconds timeout)> attempt;
  std::function<std::uint64_t()> now_ms;
  std::function<void(std::chrono::milliseconds)> pause;
};

// At most two attempts before the deadline; a result that arrives when the
// session was cancelled or the deadline has passed is dropped.
template <typename Servers>
[[nodiscard]] Result<Servers, std::string> fetch_fresh_session_ice(const FreshIceFetch<Servers>& fetch) {
  using std::chrono::milliseconds;
  auto left = [&]() -> std::uint64_t {
    const std::uint64_t now = fetch.now_ms();
    return now >= fetch.deadline_ms ? 0 : fetch.deadline_ms - now;
  };
  // The checks after every step: cancelled first, then the deadline.
  auto interrupted = [&]() -> std::optional<std::string> {
    if (fetch.cancelled()) return std::string(kIceRequestCancelled);
    if (left() == 0) return std::string(kIceAuthorizationExpired);
    return std::nullopt;
  };
  auto bounded = [](std::uint64_t remaining, milliseconds cap) {
    return milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(remaining, cap.count())));
  };
  if (auto stop = interrupted()) return fail(std::move(*stop));
  auto first = fetch.attempt(bounded(left(), kMaxIceAttemptTimeout));
  if (auto stop = interrupted()) return fail(std::move(*stop));
  if (first) return first;
  fetch.pause(bounded(left(), kMaxIcePause));
  if (auto stop = interrupted()) return fail(std::move(*stop));
  auto second = fetch.attempt(bounded(left(), kMaxIceAttemptTimeout));
  if (auto stop = interrupted()) return fail(std::move(*stop));
  return second;
}

}  // namespace ostrel::service::file_transfer
