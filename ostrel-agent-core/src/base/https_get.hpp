// One plain HTTPS request on a connection of its own: no pooling, no
// redirect followed, no header of ours but a POST's content type, the same
// trust as the agent's other clients (curl_client.hpp). For the
// unauthenticated reads that a later check pins (Gateway health, the
// installer's Admin identity bundle) and for posts whose answer is judged by
// its own seal and signature, status and body alike (the installer's
// enrollment claim).
//
// Blocks the calling thread for at most the time-out; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::core {

struct HttpsGetOptions {
  // The whole request; also the limit for connecting and for a stall.
  std::chrono::milliseconds timeout{10000};
  // A longer body aborts the transfer (kBodyTooLarge).
  std::size_t max_body_bytes = 64u * 1024u;
};

// Whatever status the server answered; the caller judges it. A 3xx is an
// answer like any other: its Location is never followed.
struct HttpsGetReply {
  long status = 0;
  std::string body;
};

enum class HttpsGetError : std::uint8_t {
  kInvalidUrl,     // not an https URL (or holds a NUL)
  kTransport,      // connect, TLS, time-out or transfer failure
  kBodyTooLarge,
};
std::string_view message(HttpsGetError error);

[[nodiscard]] Result<HttpsGetReply, HttpsGetError> https_get(std::string_view url, const HttpsGetOptions& options);

// POST of `body` with "Content-Type: application/json" (and no Accept or
// Expect header); the answer of any status with its body, as for a GET.
[[nodiscard]] Result<HttpsGetReply, HttpsGetError> https_post_json(std::string_view url, std::string_view body,
                                                                   const HttpsGetOptions& options);

}  // namespace ostrel::core
