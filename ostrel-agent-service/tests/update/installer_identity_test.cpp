#include "update/installer_identity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/json_reader.hpp"

namespace ostrel::service {
namespace {

namespace json = core::json;
namespace au = core::agent_update;

const std::string kSha = std::string(64, 'a');
const std::string kShaUpper = std::string(64, 'A');
const std::string kThumb = std::string(40, 'b');

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

void set(json::Value& object, std::string_view key, json::Value value) {
  if (json::Value* m = object.find(key)) {
    *m = std::move(value);
  } else {
    object.as_object().push_back({std::string(key), std::move(value)});
  }
}
void erase(json::Value& object, std::string_view key) {
  std::erase_if(object.as_object(), [&](const json::Member& m) { return m.key == key; });
}

au::UpdateManifest manifest() {
  au::UpdateManifest m;
  m.job_id = "job-1";
  m.release_id = "rel.1";
  m.version = "0.3.0";
  m.platform = "windows-x86_64";
  m.channel = "stable";
  m.artifact.sha256 = kSha;
  m.artifact.signer_thumbprint = kThumb;
  return m;
}

// A gate as create_installer_launch_gate writes it for manifest().
json::Value gate() {
  return parse(R"({"artifact_sha256":")" + kSha + R"(","channel":"stable","force_downgrade":false,"job_id":"job-1",)"
               R"("launch_gate_version":1,"platform":"windows-x86_64","release_id":"rel.1","signer_thumbprint":")" +
               kThumb + R"(","status":"launching","version":"0.3.0"})");
}

json::Value result() {
  return parse(R"({"job_id":"job-1","version":"0.3.0","release_id":"rel.1","platform":"windows-x86_64",)"
               R"("channel":"stable","force_downgrade":false,"status":"installing","artifact_sha256":")" +
               kShaUpper + R"(","signer_thumbprint":")" + std::string(40, 'B') + R"("})");
}

// A ZIP launch's gate (no signer) and the script's result for it.
json::Value zip_gate() {
  json::Value g = gate();
  set(g, "signer_thumbprint", nullptr);
  set(g, "status", "child_exited");
  return g;
}
json::Value zip_result() {
  return parse(R"({"job_id":"job-1","release_id":"rel.1","version":"0.3.0","platform":"windows-x86_64",)"
               R"("channel":"stable","force_downgrade":false,"status":"succeeded","error":"",)"
               R"("artifact_binding_sha256":")" + kSha + R"(","artifact_binding_signer_thumbprint":""})");
}

au::UpdateJournal journal() {
  au::UpdateJournal j;
  j.job_id = "job-1";
  j.release_id = "rel.1";
  j.new_version = "0.3.0";
  j.artifact_sha256 = kShaUpper;
  j.phase = "committed";
  return j;
}

// One row: a change to the gate, the result and the journal, and what each
// rule says about the triple.
struct Row {
  const char* name;
  std::function<void(json::Value& gate, json::Value& result, au::UpdateJournal& journal)> change;
  bool gate_matches_result;
  bool journal_matches_gate;
};

TEST(InstallerIdentityTest, GateResultAndJournalRulesAsOneTable) {
  const Row rows[] = {
      {"as written", [](auto&, auto&, auto&) {}, true, true},
      {"digest differs only in case", [](auto& g, auto&, auto&) { set(g, "artifact_sha256", kShaUpper); }, true, true},
      {"result for another job", [](auto&, auto& r, auto&) { set(r, "job_id", "job-2"); }, false, true},
      {"result for another version", [](auto&, auto& r, auto&) { set(r, "version", "0.3.1"); }, false, true},
      {"result status outside the four", [](auto&, auto& r, auto&) { set(r, "status", "done"); }, false, true},
      {"result without release", [](auto&, auto& r, auto&) { erase(r, "release_id"); }, false, true},
      {"result with another platform", [](auto&, auto& r, auto&) { set(r, "platform", "x"); }, false, true},
      {"result without channel", [](auto&, auto& r, auto&) { erase(r, "channel"); }, false, true},
      {"force flags differ", [](auto&, auto& r, auto&) { set(r, "force_downgrade", true); }, false, true},
      {"force flag on neither side",
       [](auto& g, auto& r, auto&) {
         erase(g, "force_downgrade");
         erase(r, "force_downgrade");
       },
       true, true},
      {"force flag only on the gate", [](auto&, auto& r, auto&) { erase(r, "force_downgrade"); }, false, true},
      {"result digest differs", [](auto&, auto& r, auto&) { set(r, "artifact_sha256", std::string(64, 'c')); }, false,
       true},
      {"result binds its artifact under the binding names",
       [](auto&, auto& r, auto&) {
         erase(r, "artifact_sha256");
         erase(r, "signer_thumbprint");
         set(r, "artifact_binding_sha256", kSha);
         set(r, "artifact_binding_signer_thumbprint", kThumb);
       },
       true, true},
      {"result without signer", [](auto&, auto& r, auto&) { erase(r, "signer_thumbprint"); }, false, true},
      {"result signer one digit short",
       [](auto&, auto& r, auto&) { set(r, "signer_thumbprint", std::string(39, 'b')); }, false, true},
      {"gate without signer, result signer empty",
       [](auto& g, auto& r, auto&) {
         set(g, "signer_thumbprint", nullptr);
         set(r, "signer_thumbprint", "");
       },
       true, true},
      {"gate without signer, result without one",
       [](auto& g, auto& r, auto&) {
         set(g, "signer_thumbprint", nullptr);
         erase(r, "signer_thumbprint");
       },
       true, true},
      {"gate without signer, result with one", [](auto& g, auto&, auto&) { set(g, "signer_thumbprint", nullptr); },
       false, true},
      {"gate in child_exited", [](auto& g, auto&, auto&) { set(g, "status", "child_exited"); }, true, true},
      {"gate in acknowledged", [](auto& g, auto&, auto&) { set(g, "status", "acknowledged"); }, true, true},
      {"gate in an unknown status", [](auto& g, auto&, auto&) { set(g, "status", "done"); }, false, true},
      {"gate of version 2", [](auto& g, auto&, auto&) { set(g, "launch_gate_version", 2); }, false, true},
      {"gate version as a fraction", [](auto& g, auto&, auto&) { set(g, "launch_gate_version", 1.5); }, false, true},
      {"journal for another release", [](auto&, auto&, auto& j) { j.release_id = "rel.2"; }, true, false},
      {"journal for another version", [](auto&, auto&, auto& j) { j.new_version = "0.3.1"; }, true, false},
      {"journal without digest", [](auto&, auto&, auto& j) { j.artifact_sha256.reset(); }, true, true},
      {"journal with another digest", [](auto&, auto&, auto& j) { j.artifact_sha256 = std::string(64, 'c'); }, true,
       false},
      {"gate without release, journal release empty",
       [](auto& g, auto&, auto& j) {
         erase(g, "release_id");
         j.release_id = "";
       },
       false, true},
  };
  for (const Row& row : rows) {
    json::Value g = gate();
    json::Value r = result();
    au::UpdateJournal j = journal();
    row.change(g, r, j);
    EXPECT_EQ(installer_launch_gate_matches_result(g, r), row.gate_matches_result) << row.name;
    EXPECT_EQ(au::installer_journal_matches_launch_gate(j, g), row.journal_matches_gate) << row.name;
  }
}

TEST(InstallerIdentityTest, ManifestAndOwnershipRules) {
  const au::UpdateManifest m = manifest();
  EXPECT_TRUE(installer_launch_gate_matches_manifest(gate(), m));
  EXPECT_TRUE(installer_launch_gate_owned_by(gate(), installer_identity(m)));
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    bool matches_manifest;
    bool owned;
  };
  const Case cases[] = {
      {"digest in other case", [](auto& g) { set(g, "artifact_sha256", kShaUpper); }, true, false},
      {"child already bound", [](auto& g) { set(g, "child_pid", 7); }, false, true},
      {"child pid null", [](auto& g) { set(g, "child_pid", nullptr); }, false, true},
      {"creation time present", [](auto& g) { set(g, "child_creation_filetime", 1); }, false, true},
      {"thumbprint case differs", [](auto& g) { set(g, "signer_thumbprint", std::string(40, 'B')); }, false, false},
      {"no thumbprint", [](auto& g) { set(g, "signer_thumbprint", nullptr); }, false, false},
      {"force flag differs", [](auto& g) { set(g, "force_downgrade", true); }, false, false},
      {"force flag as text", [](auto& g) { set(g, "force_downgrade", "false"); }, false, false},
      {"status child_exited", [](auto& g) { set(g, "status", "child_exited"); }, false, false},
      {"another channel", [](auto& g) { set(g, "channel", "beta"); }, false, false},
      {"version 1 as text", [](auto& g) { set(g, "launch_gate_version", "1"); }, false, false},
  };
  for (const Case& c : cases) {
    json::Value g = gate();
    c.change(g);
    EXPECT_EQ(installer_launch_gate_matches_manifest(g, m), c.matches_manifest) << c.name;
    EXPECT_EQ(installer_launch_gate_owned_by(g, installer_identity(m)), c.owned) << c.name;
  }
  EXPECT_FALSE(installer_launch_gate_matches_manifest(json::Value("x"), m));
}

TEST(InstallerIdentityTest, WellFormedIdentity) {
  struct Case {
    const char* name;
    std::function<void(InstallerIdentity&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"as made", [](auto&) {}, true},
      {"upper-case digest", [](auto& i) { i.artifact_sha256 = kShaUpper; }, true},
      {"job id of 128", [](auto& i) { i.job_id = std::string(128, 'j'); }, true},
      {"job id of 129", [](auto& i) { i.job_id = std::string(129, 'j'); }, false},
      {"empty release", [](auto& i) { i.release_id = ""; }, false},
      {"channel of 65", [](auto& i) { i.channel = std::string(65, 'c'); }, false},
      {"slash in platform", [](auto& i) { i.platform = "windows/x86"; }, false},
      {"digest of 63", [](auto& i) { i.artifact_sha256 = std::string(63, 'a'); }, false},
      {"thumbprint of 39", [](auto& i) { i.signer_thumbprint = std::string(39, 'b'); }, false},
      {"thumbprint of 41", [](auto& i) { i.signer_thumbprint = std::string(41, 'b'); }, false},
      {"no thumbprint", [](auto& i) { i.signer_thumbprint.reset(); }, true},
      {"version is not checked", [](auto& i) { i.version = "any text / at all"; }, true},
  };
  for (const Case& c : cases) {
    InstallerIdentity identity = installer_identity(manifest());
    c.change(identity);
    EXPECT_EQ(installer_identity_well_formed(identity), c.ok) << c.name;
  }
}

TEST(InstallerIdentityTest, ZipJournalBelongsToChildExitedGate) {
  using State = InstallerResultFile::State;
  const InstallerResultFile absent{State::kAbsent, {}};
  const InstallerResultFile parsed{State::kParsed, zip_result()};
  const InstallerResultFile unusable{State::kUnusable, {}};
  au::UpdateJournal j = journal();
  EXPECT_TRUE(installer_zip_journal_matches_child_exited_gate(j, zip_gate(), absent));
  EXPECT_TRUE(installer_zip_journal_matches_child_exited_gate(j, zip_gate(), parsed));
  EXPECT_FALSE(installer_zip_journal_matches_child_exited_gate(j, zip_gate(), unusable));

  json::Value launching = zip_gate();
  set(launching, "status", "launching");
  EXPECT_FALSE(installer_zip_journal_matches_child_exited_gate(j, launching, absent)) << "only after the exit";
  json::Value msi_gate = gate();
  set(msi_gate, "status", "child_exited");
  EXPECT_FALSE(installer_zip_journal_matches_child_exited_gate(j, msi_gate, absent)) << "a signer: not a ZIP gate";
  json::Value forced = zip_gate();
  set(forced, "force_downgrade", true);
  EXPECT_FALSE(installer_zip_journal_matches_child_exited_gate(j, forced, absent));
  au::UpdateJournal no_digest = j;
  no_digest.artifact_sha256.reset();
  EXPECT_FALSE(installer_zip_journal_matches_child_exited_gate(no_digest, zip_gate(), absent))
      << "unlike the recovery rule, this one needs the journal's digest";
  au::UpdateJournal other = j;
  other.new_version = "9";
  EXPECT_FALSE(installer_zip_journal_matches_child_exited_gate(other, zip_gate(), parsed));
}

TEST(InstallerIdentityTest, ResultNamesJob) {
  EXPECT_TRUE(installer_result_names_job(result(), "job-1"));
  EXPECT_FALSE(installer_result_names_job(result(), "job-2"));
  json::Value r = result();
  set(r, "status", "rolled_back");
  EXPECT_FALSE(installer_result_names_job(r, "job-1"));
  set(r, "status", 1);
  EXPECT_FALSE(installer_result_names_job(r, "job-1"));
}

}  // namespace
}  // namespace ostrel::service
