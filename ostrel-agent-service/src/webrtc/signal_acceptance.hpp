// Inbound signaling on a ready media signaling connection: the checks that
// turn one text frame into a verified message (or a "Rejected ..." line),
// the binding of the message to the primary or the observer route and its
// operator connection, and the form of every outbound signal of a route.
//
// accept_inbound_signal and outbound_signal_json are stateless. A
// SignalRoute's values are shared atomics: the signaling worker writes the
// operator connection id and the ready flag and clears session-live; the
// route's GStreamer side sets session-live. No ordering between them is
// relied on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "webrtc/signal_message.hpp"

namespace ostrel::service::webrtc {

inline constexpr std::string_view kRejectedMalformedEnvelope = "Rejected malformed encrypted WebRTC signaling envelope";
inline constexpr std::string_view kRejectedWrongContext = "Rejected WebRTC signaling with wrong HPKE key or context";
inline constexpr std::string_view kRejectedUnauthenticatedPrefix = "Rejected unauthenticated encrypted WebRTC signaling: ";
inline constexpr std::string_view kRejectedUnsignedPrefix =
    "Rejected unsigned or invalid Control WebRTC signaling message: ";
inline constexpr std::string_view kInvalidEncryptedSignedEnvelope = "invalid encrypted signed envelope";
inline constexpr std::string_view kOfferReceived = "WebRTC offer received";

// Checks one inbound text frame in order: the envelope's form, its key id,
// device and kind, opening for the route, the signed document, its
// signature (at `now_ms`; the replay ledger records it), and the payload.
// The error is the whole line to log.
[[nodiscard]] Result<VerifiedSignal, std::string> accept_inbound_signal(std::string_view text,
                                                                        const core::AgentCredentials& credentials,
                                                                        const core::AdminMessageVerifier& verifier,
                                                                        std::string_view device_id,
                                                                        std::string_view route_path,
                                                                        std::uint64_t now_ms);

// One route of the signaling connection: the primary peer's or the
// observer peer's.
struct SignalRoute {
  explicit SignalRoute(bool is_observer) : observer(is_observer) {}
  SignalRoute(const SignalRoute&) = delete;
  SignalRoute& operator=(const SignalRoute&) = delete;

  const bool observer;
  std::atomic<bool> signaling_ready{false};
  // Answers of the route go out only while set.
  std::atomic<bool> session_live{false};
  // The browser connection of the last accepted offer; 0 before any.
  std::atomic<std::uint64_t> operator_connection_id{0};
};

// The route an accepted message belongs to, or null when it is dropped
// (without a line): observer messages without an observer route, offers
// with operator connection 0, and other messages of another operator
// connection. An offer makes its id the route's and logs kOfferReceived; an
// accepted end clears the route's session-live flag.
SignalRoute* bind_inbound_signal(const VerifiedSignal& signal, SignalRoute& primary, SignalRoute* observer);

// The plaintext body of an outbound signal of `route`: the message's JSON
// with the route's operator_connection_id and observer members (replacing
// any of those names). Metadata is added when it is sealed.
core::json::Value outbound_signal_json(const SignalMessage& message, bool observer,
                                       std::uint64_t operator_connection_id);

}  // namespace ostrel::service::webrtc
