// The identity rules of one installer launch: which launch gate, installer
// result and transaction journal describe the same update. The gate
// operations, the installer child monitor and the outcome settlement all
// decide through these rules, so they can never disagree about which files
// belong together. The rules differ on purpose in a few places (the digest
// is compared exactly only when a launch removes its own gate; the signer
// of a gate without one matches an absent or empty signer only; the result
// must carry release, platform and channel, the journal need not).
//
// Pure functions of parsed JSON values; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "update/agent_update/journal.hpp"
#include "update/agent_update/manifest.hpp"

namespace ostrel::service {

// 1 to `bound` bytes, each an ASCII letter, a digit, ".", "-" or "_".
bool installer_identifier(std::string_view text, std::size_t bound);

// The update a launch gate is created for.
struct InstallerIdentity {
  std::string job_id;
  std::string release_id;
  std::string version;
  std::string platform;
  std::string channel;
  bool force_downgrade = false;
  std::string artifact_sha256;
  std::optional<std::string> signer_thumbprint;
};

InstallerIdentity installer_identity(const core::agent_update::UpdateManifest& manifest);

// Job and release ids within 128 bytes, platform and channel within 64 of
// the identifier set, a 64-digit SHA-256 and, when given, a 40-digit
// thumbprint; the version is not checked.
bool installer_identity_well_formed(const InstallerIdentity& identity);

// The gate still describes this manifest and has no child bound yet.
bool installer_launch_gate_matches_manifest(const core::json::Value& gate,
                                            const core::agent_update::UpdateManifest& manifest);

// The gate is still the "launching" gate this launch created (digest
// compared exactly; child keys not looked at).
bool installer_launch_gate_owned_by(const core::json::Value& gate, const InstallerIdentity& identity);

// The result reports the update the gate pins.
bool installer_launch_gate_matches_result(const core::json::Value& gate, const core::json::Value& result);

// The result names the exited child's job with one of the four result
// statuses.
bool installer_result_names_job(const core::json::Value& result, std::string_view job_id);

// What looking at installer-result.json found, for the journal rule.
struct InstallerResultFile {
  enum class State { kAbsent, kParsed, kUnusable };
  State state = State::kAbsent;
  core::json::Value value;  // kParsed only
};

// A ZIP journal belongs to a "child_exited" gate: same job, release and
// version, the journal's digest equal to the gate's; and either a result
// that matches the gate, or no result at all and a gate shaped as a ZIP
// launch of this journal (no signer, no forced downgrade).
bool installer_zip_journal_matches_child_exited_gate(const core::agent_update::UpdateJournal& journal,
                                                     const core::json::Value& gate,
                                                     const InstallerResultFile& result);

// The member readers of the installer records.
using core::json::string_member;
using core::json::unsigned_member;

}  // namespace ostrel::service
