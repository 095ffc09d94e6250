// An agent's credentials in a temp folder and the Admin across from it: the
// Admin HPKE key and signer, the credentials configured to trust them, and
// the replies the Admin seals. The base of the test-side Gateways of the
// polling channels. Used from any thread once built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "support/admin_signing.hpp"
#include "temp_dir.hpp"
#include "trust/credentials.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::testing {

class AdminSide {
 public:
  // Credentials for `device_id` with an agent token, the Admin HPKE key
  // pinned and a reply verifier for `signing_key_id`. `clock` outlives this.
  AdminSide(core::FakeClock& clock, std::string device_id, std::string signing_key_id);
  ~AdminSide();

  const core::AgentCredentials& credentials() const { return *creds_; }
  const AdminSigner& signer() const { return signer_; }
  const std::string& signing_key_id() const { return signing_key_id_; }
  std::filesystem::path data_directory() const { return data_.path() / "data"; }
  std::filesystem::path scratch() const { return data_.path(); }

  // The compact SignedEnvelope over the payload text, as the Admin signs it.
  std::string signed_text(std::string_view payload) const;
  // A sealed "http_response" for POST `path` whose signed body carries
  // `status` and `body`, valid for a minute from the clock's now.
  std::string sealed_reply(std::string_view path, std::uint16_t status, std::string_view body,
                           std::string_view message_id) const;
  // Opens a sealed request of the agent (POST `path`): the plaintext bytes.
  core::Bytes open_request(std::string_view path, std::string_view body) const;

 private:
  core::FakeClock& clock_;
  std::string device_id_;
  std::string signing_key_id_;
  TempDir data_;
  TempDir admin_dir_;
  AdminSigner signer_;
  std::unique_ptr<core::AgentE2eKey> admin_;
  std::unique_ptr<core::AgentCredentials> creds_;
};

}  // namespace ostrel::testing
