// Moving the agent to a Gateway and pinning the Admin identity it offers:
// the typed URL checked, the Gateway's health, the Admin identity bundle
// fetched and checked in itself, the offered key's fingerprint typed back by
// the administrator when it differs from the pinned one, a last Yes/No, then
// the service's Environment value and ostrel-agent.json rewritten, the
// service restarted and a connected heartbeat awaited; without one both are
// put back byte for byte and the service restarted again.
//
// apply_url blocks for minutes and runs on a worker thread; the rest is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::admin_ui {

inline constexpr std::string_view kUrlUnparsable = "Enter a valid HTTPS Agent Gateway URL.";
inline constexpr std::string_view kUrlNotOrigin =
    "Enter an HTTPS Agent Gateway URL without user information, query, or fragment.";
inline constexpr std::string_view kBoundInstallation =
    "This installation's identity record is bound to another Gateway origin or Admin key; the Admin identity was "
    "not changed.";
inline constexpr std::string_view kIdentityRecordUnreadable =
    "The installation's identity record could not be read; the Admin identity was not changed.";
inline constexpr std::string_view kTrustChangeCancelled = "Admin trust change cancelled.";

// The typed Gateway URL: white space around it and every trailing "/"
// removed, then read by the URL rules. kUrlUnparsable for a text that is no
// URL at all (no scheme, an empty or malformed host, a bad port);
// kUrlNotOrigin for any other URL that is not a public HTTPS origin
// (another scheme, user information, a path, query or fragment), which makes
// it exactly as strict as valid_public_origin. The result is the text.
[[nodiscard]] Result<std::string, std::string_view> parse_gateway_url(std::string_view typed);

// "ed25519-" and the unpadded base64url of the first 12 bytes of the key's
// SHA-256.
std::string signing_key_id(std::span<const std::uint8_t> key);
// Every ASCII hex digit of the text, a-f raised to A-F; the rest dropped.
std::string normalize_fingerprint(std::string_view typed);
// Unchanged key and nothing typed, or the typed text naming the offered key.
bool identity_confirmation_satisfied(bool key_changed, std::string_view offered_fingerprint, std::string_view typed);

// The confirmation question; true only for Yes.
using ConfirmQuestion = std::function<bool(std::string_view text)>;

// The whole change; success or the one sentence the window shows.
[[nodiscard]] Status<std::string> apply_url(std::string_view url_text, std::string_view typed_fingerprint);
[[nodiscard]] Status<std::string> apply_url(std::string_view url_text, std::string_view typed_fingerprint,
                                            const ConfirmQuestion& ask, const core::Clocks& clocks);

}  // namespace ostrel::admin_ui
