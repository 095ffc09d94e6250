// The server retirement protocol of the heartbeat module: the signed status
// or retire request, the acknowledgement receipt and the acknowledgement.
// Called on the caller's thread (agent loop or provisioning tool); no lock of
// its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "identity/heartbeat_error.hpp"
#include "identity/heartbeat_transport.hpp"
#include "identity/identity.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/credentials.hpp"

namespace ostrel::core {

// retirement-ack.json: what the acknowledgement needs once cleanup is done.
struct RetirementAckReceipt {
  std::string operation_id;
  std::string ack_capability;
  std::uint64_t ack_expires_at_ms = 0;
  std::string server_origin;
  friend bool operator==(const RetirementAckReceipt&, const RetirementAckReceipt&) = default;
};

inline constexpr std::string_view kRetirementAckReceiptItem = "struct RetirementAckReceipt";
inline constexpr std::string_view kRetirementResponseItem = "struct RetirementResponse";
inline constexpr std::string_view kRetirementAckPath = "/api/v2/retirements/ack";
// The longest window a server may give the acknowledgement capability.
inline constexpr std::uint64_t kMaxRetirementAckWindowMs = 86'400'000;

// The opened and signed answer to a retirement status or request.
struct RetirementResponse {
  std::string status;
  std::string request_id;
  std::optional<std::string> entity_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> wire_device_id;
  std::optional<std::string> operation_id;
  std::optional<std::string> ack_capability;
  std::optional<std::uint64_t> ack_expires_at_ms;
  friend bool operator==(const RetirementResponse&, const RetirementResponse&) = default;
};
// Strict: "status" and "request_id" required, unknown members refused
// ("struct RetirementResponse"). Reads only; request_retirement checks.
[[nodiscard]] Result<RetirementResponse, json::Error> read_retirement_response(const json::Value& value);
[[nodiscard]] Result<RetirementResponse, json::Error> parse_retirement_response(std::string_view text);

// 1 to 128 of A-Z, a-z, 0-9, "-", "." and "_".
bool valid_opaque_identifier(std::string_view text);
// 32 to 512 of the same set.
bool valid_opaque_capability(std::string_view text);

// The receipt file's text: pretty, members in declaration order.
[[nodiscard]] Result<std::string, json::Error> serialize_retirement_receipt(const RetirementAckReceipt& receipt);
// Strict: every member required, unknown ones refused. Does not validate.
[[nodiscard]] Result<RetirementAckReceipt, json::Error> parse_retirement_receipt(std::string_view text);

// The three writes of a verified retirement, in the order they are made.
enum class RetirementWrite : std::uint8_t { kReceipt, kPendingRecord, kTombstone };
// Told after each of them has reached the disk (tests end the process there
// to see what a crash leaves).
using RetirementWriteObserver = std::function<void(RetirementWrite)>;

// Asks the server ("status") or requests ("retire") this installation's
// retirement. A verified retirement stores the receipt, marks the record
// "retirement_pending" and writes the tombstone, in that order, and returns
// the receipt; nothing means the server reports the installation active.
// The answer is opened with the given keys and a verifier without ledger for
// this call alone: the credentials' configured key and verifier stay as
// they were. Files go to the credentials' data directory.
[[nodiscard]] Result<std::optional<RetirementAckReceipt>, HeartbeatError> request_retirement(
    const AgentCredentials& credentials, std::string_view server_origin,
    const identity::AgentIdentityRecord& record, std::string_view admin_signing_key_id,
    std::string_view admin_signing_public_key, std::string_view admin_hpke_key_id,
    std::string_view admin_hpke_public_key, std::string_view action, HeartbeatTransport& transport);
// The same on an injected wall clock (the expiry window), and with an
// observer of the writes when one is given.
[[nodiscard]] Result<std::optional<RetirementAckReceipt>, HeartbeatError> request_retirement(
    const AgentCredentials& credentials, std::string_view server_origin,
    const identity::AgentIdentityRecord& record, std::string_view admin_signing_key_id,
    std::string_view admin_signing_public_key, std::string_view admin_hpke_key_id,
    std::string_view admin_hpke_public_key, std::string_view action, HeartbeatTransport& transport,
    const WallClock& clock, const RetirementWriteObserver& after_write = {});

[[nodiscard]] Status<HeartbeatError> persist_retirement_receipt(const std::filesystem::path& data_directory,
                                                               const RetirementAckReceipt& receipt);

// True once the server confirmed and the receipt is deleted; false when
// there is no receipt.
[[nodiscard]] Result<bool, std::string> acknowledge_retirement(const std::filesystem::path& data_directory);

// One plain JSON POST (URL, body): the reply below status 400, or an error
// text. The default is the shared client's request_with_timeout.
using RetirementAckPost =
    std::function<Result<HeartbeatReply, std::string>(std::string_view url, std::string_view body)>;
// The same with the POST and the wall clock injected.
[[nodiscard]] Result<bool, std::string> acknowledge_retirement(const std::filesystem::path& data_directory,
                                                               const RetirementAckPost& post,
                                                               const WallClock& clock);

}  // namespace ostrel::core
