// Resolving a provisioning document into one checked ProvisioningConfig:
// a signed file verified against the build-pinned Admin signing key, or a
// plain setup record whose Admin identity is fetched from the server and
// accepted by its fingerprint.
//
// resolve_config reads no file and writes nothing; the plain path makes one
// HTTPS request (the Admin identity fetch). Single-threaded tool.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "ostrel/platform/result.hpp"
#include "provisioning_records.hpp"
#include "trust/admin_identity.hpp"

namespace ostrel::provision {

// The signed message is this prefix (35 bytes and a line feed) followed by
// the canonical payload.
inline constexpr std::string_view kProvisioningSignaturePrefix = "ostrel-agent-provisioning-config-v1\n";
inline constexpr std::uint32_t kMinimumProtocolVersion = 2;

// The Ed25519 public key this build pins for signed provisioning files, as
// unpadded URL-safe Base64 (a build setting).
std::string_view build_pinned_admin_signing_key();

// The payload's canonical bytes: its document form (the last of a repeated
// key) written compact with the keys of every object in ascending byte
// order, strings escaped only where JSON must (lower-case \u00xx), integers in
// plain decimal and other numbers in the shortest text that reads back to
// the same double, as ECMAScript writes it (1.50 -> 1.5).
[[nodiscard]] Result<std::string, json::Error> canonical_payload(const json::Value& payload);

// Fetches the live Admin identity for (origin, device label, fingerprint).
using AdminIdentityFetch = std::function<Result<core::admin_identity::AdminIdentity, std::string>(
    std::string_view origin, std::string_view device_label, std::string_view expected_fingerprint)>;

struct ResolveContext {
  std::string pinned_admin_signing_key;
  AdminIdentityFetch fetch_admin_identity;
  const core::WallClock* clock = nullptr;
};

// A fetched Admin identity as a configuration's "security" (protocol 2).
Security security_from_identity(core::admin_identity::AdminIdentity identity);

// The build's key, the network fetch and the system clock.
ResolveContext default_resolve_context();

// Signed path (an object with "payload" or "signature"): the wrapper in the
// text form, the pinned key id, the signature over the canonical payload,
// then the payload as a ProvisioningConfig in the document form, the
// fingerprint taken from its signing key, its own settings rules, the common
// settings check, and its descriptor verified for its device. Plain path:
// BootstrapConfig in the text form, the common settings check, an upper-case
// fingerprint, and the live Admin identity fetched under "claim-" + nonce or
// the device id. Returns the configuration or the first failure's sentence.
[[nodiscard]] Result<ProvisioningConfig, std::string> resolve_config(std::string_view document);
[[nodiscard]] Result<ProvisioningConfig, std::string> resolve_config(std::string_view document,
                                                                     const ResolveContext& context);

}  // namespace ostrel::provision
