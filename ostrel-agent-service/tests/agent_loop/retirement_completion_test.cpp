#include "agent_loop/retirement_completion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/owned_environment.hpp"
#include "identity/heartbeat_retirement.hpp"
#include "identity/identity.hpp"
#include "identity/retirement.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/utf16.hpp"
#include "provisioned_install.hpp"
#include "temp_dir.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::service {
namespace {

namespace stdfs = std::filesystem;
namespace reg = ostrel::platform::registry;
using namespace std::literals;
using testing::ScopedHostRoot;
using testing::write_file;

constexpr std::string_view kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent";

std::vector<std::uint8_t> bytes_of(std::u16string_view units) { return platform::utf16::le_bytes(units); }

TEST(WithoutOwnedEnvironmentEntries, GoldenBytes) {
  struct Case {
    const char* label;
    std::u16string_view in;
    std::vector<std::uint8_t> out;
  };
  const std::vector<Case> cases = {
      {"keeps Path only", u"Path=C:\\W\0ostrel_device_id=d\0OSTREL_CAPTURE_BACKEND=gdi\0\0"sv,
       {'P', 0, 'a', 0, 't', 0, 'h', 0, '=', 0, 'C', 0, ':', 0, '\\', 0, 'W', 0, 0, 0, 0, 0}},
      {"owned name without = goes, longer name stays", u"OSTREL_DEVICE_ID\0OSTREL_DEVICE_IDX\0\0"sv,
       bytes_of(u"OSTREL_DEVICE_IDX\0\0"sv)},
      {"foreign entry without = stays in place", u"A=1\0NOEQ\0B=2\0\0"sv, bytes_of(u"A=1\0NOEQ\0B=2\0\0"sv)},
      {"empty pieces dropped", u"\0\0A=1\0\0\0B=2\0\0"sv, bytes_of(u"A=1\0B=2\0\0"sv)},
      {"missing terminator repaired", u"A=1"sv, bytes_of(u"A=1\0\0"sv)},
      {"nothing kept is two NULs", u"OSTREL_AGENT_ID=a\0Ostrel_Data_Directory=C:\\d\0\0"sv, {0, 0, 0, 0}},
      {"empty input is two NULs", u""sv, {0, 0, 0, 0}},
      {"unpaired surrogate kept unchanged", u"X=\xD800\0\0"sv, bytes_of(u"X=\xD800\0\0"sv)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(without_owned_environment_entries(c.in), c.out) << c.label;
  }
}

class EnvironmentEdit : public ::testing::Test {
 protected:
  static void seed(std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(reg::seed::value(reg::RootKey::kLocalMachine, kServiceKey, "Environment", type, bytes));
  }
  static Result<reg::Value, reg::RegError> stored() {
    auto key = reg::open_key(reg::local_machine(), core::kServiceKeyPath, 0, reg::kKeyQueryValue);
    if (!key) return fail(key.error());
    return reg::read_value(*key, u"Environment");
  }

  ScopedHostRoot host_;
};

TEST_F(EnvironmentEdit, RemovesOwnedEntriesAndKeepsTheRest) {
  seed(reg::kRegMultiSz, reg::multi_sz_bytes({"Path=C:\\Windows", "ostrel_device_id=dev-1",
                                              "OSTREL_CAPTURE_BACKEND=gdi", "TEMP=C:\\Temp"}));
  ASSERT_TRUE(clear_owned_environment_entries());
  auto value = stored();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, reg::kRegMultiSz);
  EXPECT_EQ(value->data, reg::multi_sz_bytes({"Path=C:\\Windows", "TEMP=C:\\Temp"}));
  // Idempotent.
  ASSERT_TRUE(clear_owned_environment_entries());
  EXPECT_EQ(stored()->data, reg::multi_sz_bytes({"Path=C:\\Windows", "TEMP=C:\\Temp"}));
}

TEST_F(EnvironmentEdit, AllOwnedLeavesAnEmptyList) {
  std::vector<std::string> entries;
  for (std::string_view name : core::kOwnedEnvironmentNames) entries.push_back(std::string(name) + "=v");
  seed(reg::kRegMultiSz, reg::multi_sz_bytes(entries));
  ASSERT_TRUE(clear_owned_environment_entries());
  EXPECT_EQ(stored()->data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST_F(EnvironmentEdit, MissingOrForeignTypedValueIsLeftAlone) {
  // No service key: nothing to edit.
  ASSERT_TRUE(clear_owned_environment_entries());
  ASSERT_FALSE(reg::open_key(reg::local_machine(), core::kServiceKeyPath, 0, reg::kKeyQueryValue));

  ASSERT_TRUE(reg::seed::key(reg::RootKey::kLocalMachine, kServiceKey));
  ASSERT_TRUE(clear_owned_environment_entries());
  auto value = stored();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), reg::RegError::kFileNotFound);

  const std::vector<std::uint8_t> sz = reg::sz_bytes("OSTREL_DEVICE_ID=dev-1");
  seed(reg::kRegSz, sz);
  ASSERT_TRUE(clear_owned_environment_entries());
  EXPECT_EQ(stored()->type, reg::kRegSz);
  EXPECT_EQ(stored()->data, sz);
}

TEST_F(EnvironmentEdit, EmptyValueBecomesAnEmptyList) {
  seed(reg::kRegMultiSz, {});
  ASSERT_TRUE(clear_owned_environment_entries());
  EXPECT_EQ(stored()->data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

// No whole REG_MULTI_SZ: no entry can be read from it, so it stays as it is,
// owned text in it or not (the completeness check looks for that).
TEST_F(EnvironmentEdit, ValueThatIsNoWholeListIsLeftAlone) {
  std::vector<std::uint8_t> big(core::kMaxEnvironmentValueBytes + 2, 0x41);
  big.insert(big.end(), {0, 0, 0, 0});
  std::vector<std::uint8_t> owned_odd = reg::multi_sz_bytes({"OSTREL_DEVICE_ID=dev-1"});
  owned_odd.push_back(0);
  for (const auto& bytes : {std::vector<std::uint8_t>{'A', 0, 0, 0, 0}, big, owned_odd}) {
    seed(reg::kRegMultiSz, bytes);
    ASSERT_TRUE(clear_owned_environment_entries());
    EXPECT_EQ(stored()->data, bytes);
  }
}

TEST_F(EnvironmentEdit, Failures) {
  {
    SCOPED_TRACE("writes denied");
    seed(reg::kRegMultiSz, reg::multi_sz_bytes({"OSTREL_AGENT_ID=a"}));
    ASSERT_TRUE(reg::seed::deny(reg::RootKey::kLocalMachine, kServiceKey, {.read = false, .write = true}));
    auto s = clear_owned_environment_entries();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), EnvironmentEditError::kOpenFailed);
  }
  EXPECT_EQ(message(EnvironmentEditError::kReadFailed), "could not read the Ostrel service environment");
  EXPECT_EQ(message(EnvironmentEditError::kWriteFailed),
            "could not clear owned Ostrel service environment entries");
}

// The edit and the completeness check agree on what an entry's name is, so a
// foreign entry without "=" no longer keeps the retirement from completing.
TEST_F(EnvironmentEdit, EditThenCheckCompletes) {
  namespace id = core::identity;
  const stdfs::path data = host_.root() / "data";
  stdfs::create_directory(data);
  for (std::string_view name : id::kOwnedFileNames) write_file(data / name, "owned");
  write_file(data / "agent.json.previous.1", "backup");
  write_file(data / "retirement-ack.json", "{}");
  ASSERT_TRUE(id::persist_retirement_tombstone(data));
  seed(reg::kRegMultiSz, bytes_of(u"Path=C:\\W\0JUSTANAME\0ostrel_device_id=d\0OSTREL_AGENT_ID\0\0"sv));

  ASSERT_EQ(id::retirement_cleanup_complete(data).value(), false);
  ASSERT_TRUE(id::remove_retired_identity_artifacts(data));
  ASSERT_EQ(id::retirement_cleanup_complete(data).value(), false);  // owned names still in the value
  ASSERT_TRUE(clear_owned_environment_entries());
  EXPECT_EQ(stored()->data, bytes_of(u"Path=C:\\W\0JUSTANAME\0\0"sv));
  EXPECT_EQ(id::retirement_cleanup_complete(data).value(), true);
}

TEST_F(EnvironmentEdit, EmptyValueEditThenCheckCompletes) {
  namespace id = core::identity;
  const stdfs::path data = host_.root() / "data";
  stdfs::create_directory(data);
  write_file(data / "retirement-ack.json", "{}");
  ASSERT_TRUE(id::persist_retirement_tombstone(data));
  seed(reg::kRegMultiSz, {});
  ASSERT_FALSE(id::retirement_cleanup_complete(data));  // cannot tell from a zero-byte value
  ASSERT_TRUE(clear_owned_environment_entries());
  EXPECT_EQ(id::retirement_cleanup_complete(data).value(), true);
}

// --- Finishing a verified retirement on a provisioned installation ------------

class RetirementCompletion : public ::testing::Test {
 public:  // the case tables' steps reach in through a reference
  void SetUp() override {
    auto started = testing::ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    testing::ProvisionOptions options;
    options.options_json = R"({"state":"retirement_pending","environment":{"Path":"C:\\Windows"}})";
    options.data_directory = data();
    options.write_registry = false;
    auto install = testing::provisioned_install(*plane_, options);
    ASSERT_TRUE(install.ok()) << install.error();
    install_ = std::move(install).value();
    lay_out();
  }

  stdfs::path data() const { return host_.root() / "data"; }
  stdfs::path at(std::string_view name) const { return data() / name; }

  // The installation as a verified retirement leaves it: the record in
  // "retirement_pending", the receipt, the agent's key and token, a backup
  // copy, a file of someone else's, and the service Environment value.
  void lay_out() {
    stdfs::remove_all(data());
    stdfs::create_directories(data());
    write_file(at("device-identity.json"), install_.identity_record_text);
    ASSERT_TRUE(core::AgentE2eKey::open(data()).ok());
    write_file(at("device-credential.json"), R"({"version":2,"token":")" + std::string(40, 't') + R"("})");
    write_file(at("agent.json.previous.3"), "backup");
    write_file(at("agent-policy.json"), "{}");
    write_file(at("notes.txt"), "not ours");
    stdfs::create_directory(at("admin-message-replay"));  // the ledger stays
    ASSERT_TRUE(core::persist_retirement_receipt(data(), receipt()));
    ASSERT_TRUE(reg::seed::multi_sz_value(reg::RootKey::kLocalMachine, kServiceKey, "Environment",
                                          install_.environment));
  }

  static void seed_environment(const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(reg::seed::value(reg::RootKey::kLocalMachine, kServiceKey, "Environment", reg::kRegMultiSz, bytes));
  }

  core::RetirementAckReceipt receipt() const {
    return {"op-42", std::string(43, 'k'), clock_.wall_ms() + 60'000, plane_->origin()};
  }

  core::RetirementAckPost post() {
    return [this](std::string_view url, std::string_view body) -> Result<core::HeartbeatReply, std::string> {
      posts_.push_back({std::string(url), std::string(body)});
      return reply_;
    };
  }
  Status<std::string> finalize() { return finalize_verified_retirement(data(), post(), *clock_.clocks().wall); }
  Status<std::string> resume() { return resume_retired_cleanup(data(), post(), *clock_.clocks().wall); }

  std::vector<std::uint8_t> environment() const {
    auto key = reg::open_key(reg::local_machine(), core::kServiceKeyPath, 0, reg::kKeyQueryValue);
    if (!key) return {};
    auto value = reg::read_value(*key, u"Environment");
    return value ? value->data : std::vector<std::uint8_t>{};
  }

  // Finished: only the tombstone and the foreign file are left, the
  // environment holds only the foreign entry, the receipt is gone.
  void expect_finished() const {
    std::vector<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(data())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"admin-message-replay", "notes.txt", "server-retired.json"}));
    EXPECT_EQ(read_file_or_empty(at("server-retired.json")), core::identity::kTombstoneBytes);
    EXPECT_EQ(environment(), reg::multi_sz_bytes({"Path=C:\\Windows"}));
  }
  static std::string read_file_or_empty(const stdfs::path& p) {
    return stdfs::is_regular_file(p) ? testing::read_file(p) : std::string();
  }

  ScopedHostRoot host_;
  std::unique_ptr<testing::ControlPlane> plane_;
  testing::ProvisionedInstall install_;
  core::FakeClock clock_;
  std::vector<std::pair<std::string, std::string>> posts_;
  Result<core::HeartbeatReply, std::string> reply_ =
      core::HeartbeatReply{R"({"operation_id":"op-42","status":"acknowledged","note":"ignored"})", 200};
};

TEST_F(RetirementCompletion, FinalizeCleansUpAndAcknowledges) {
  ASSERT_FALSE(stdfs::exists(at("server-retired.json")));
  auto done = finalize();
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].first, plane_->origin() + "/api/v2/retirements/ack");
  EXPECT_EQ(posts_[0].second, R"({"ack_capability":")" + std::string(43, 'k') + R"(","operation_id":"op-42"})");
  expect_finished();

  // Run again: the record is gone now, so finalizing refuses, and resuming
  // has nothing left to do.
  auto again = finalize();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "verified identity record is unavailable");
  ASSERT_TRUE(resume().ok());
  EXPECT_EQ(posts_.size(), 1u);
}

TEST_F(RetirementCompletion, FinalizeRefusesWithoutAVerifiedDisposition) {
  struct Case {
    const char* label;
    std::function<void(RetirementCompletion&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"record missing", [](auto& t) { stdfs::remove(t.at("device-identity.json")); },
       "verified identity record is unavailable"},
      {"record is a directory",
       [](auto& t) {
         stdfs::remove(t.at("device-identity.json"));
         stdfs::create_directory(t.at("device-identity.json"));
       },
       "verified identity record is not a safe regular file"},
      {"record is a link",
       [](auto& t) {
         stdfs::rename(t.at("device-identity.json"), t.at("elsewhere.json"));
         stdfs::create_symlink(t.at("elsewhere.json"), t.at("device-identity.json"));
       },
       "verified identity record is not a safe regular file"},
      {"record over 16 KiB", [](auto& t) { write_file(t.at("device-identity.json"), std::string(16385, ' ')); },
       "verified identity record is not a safe regular file"},
      {"record not JSON", [](auto& t) { write_file(t.at("device-identity.json"), "{"); },
       "verified identity record is invalid"},
      {"record fails validation",
       [](auto& t) {
         auto text = t.install_.identity_record_text;
         const std::string https = "\"server_origin\": \"https://";
         text.replace(text.find(https), https.size(), "\"server_origin\": \"http://");
         write_file(t.at("device-identity.json"), text);
       },
       "verified identity record failed validation"},
      {"record active",
       [](auto& t) {
         auto text = t.install_.identity_record_text;
         text.replace(text.find("retirement_pending"), 18, "active");
         write_file(t.at("device-identity.json"), text);
       },
       "identity has no verified retirement disposition"},
      {"receipt missing", [](auto& t) { stdfs::remove(t.at("retirement-ack.json")); },
       "verified retirement acknowledgement receipt is unavailable"},
      {"receipt is a directory",
       [](auto& t) {
         stdfs::remove(t.at("retirement-ack.json"));
         stdfs::create_directory(t.at("retirement-ack.json"));
       },
       "verified retirement acknowledgement receipt is unsafe"},
      {"foreign tombstone", [](auto& t) { write_file(t.at("server-retired.json"), "{}"); },
       "could not persist authenticated retirement tombstone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    lay_out();
    c.change(*this);
    auto r = finalize();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(stdfs::exists(at("device-credential.json")));  // nothing cleaned
    EXPECT_NE(environment(), reg::multi_sz_bytes({"Path=C:\\Windows"}));
  }
  EXPECT_TRUE(posts_.empty());
}

// A retirement stopped after any of its steps is finished by the start-up
// resume, which needs only the data directory (the record may be gone).
TEST_F(RetirementCompletion, ResumeFinishesAfterAnInterruptionAtEveryStep) {
  namespace id = core::identity;
  struct Case {
    const char* label;
    std::function<void(RetirementCompletion&)> interrupted;
  };
  const std::vector<Case> cases = {
      {"after the verified retirement", [](auto& t) { ASSERT_TRUE(id::persist_retirement_tombstone(t.data())); }},
      {"before the tombstone", [](auto&) {}},
      {"after the artifacts",
       [](auto& t) {
         ASSERT_TRUE(id::persist_retirement_tombstone(t.data()));
         ASSERT_TRUE(id::remove_retired_identity_artifacts(t.data()));
       }},
      {"after the environment edit",
       [](auto& t) {
         ASSERT_TRUE(id::persist_retirement_tombstone(t.data()));
         ASSERT_TRUE(id::remove_retired_identity_artifacts(t.data()));
         ASSERT_TRUE(clear_owned_environment_entries());
       }},
      {"after a failed acknowledgement",
       [](auto& t) {
         t.reply_ = fail(std::string("connection failed"));
         auto r = t.finalize();
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error(), "retirement ACK remains retryable: retirement ACK request failed");
         t.reply_ = core::HeartbeatReply{R"({"operation_id":"op-42","status":"acknowledged"})", 200};
         t.posts_.clear();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    lay_out();
    posts_.clear();
    c.interrupted(*this);
    auto r = resume();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(posts_.size(), 1u);
    expect_finished();
  }
}

// The edit and the completeness check agree on what is foreign: a value that
// is not the service's environment, foreign text that is not valid UTF-16,
// and no service key at all each complete and are acknowledged, with the
// foreign data left as it was.
TEST_F(RetirementCompletion, ForeignEnvironmentDataCompletesAndIsAcknowledged) {
  const std::vector<std::uint8_t> sz = reg::sz_bytes("OSTREL_DEVICE_ID=d");
  const std::vector<std::uint8_t> broken_foreign = bytes_of(u"Path=C:\\W\0X=\xD800\0OSTREL_AGENT_ID=a\0\0"sv);
  // No whole list, and no owned name's text in it.
  std::vector<std::uint8_t> odd_foreign = reg::multi_sz_bytes({"Path=C:\\Windows"});
  odd_foreign.push_back(0);
  std::vector<std::uint8_t> big_foreign(core::kMaxEnvironmentValueBytes, 0x41);
  big_foreign.insert(big_foreign.end(), {0, 0, 0, 0});
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::optional<reg::Value> left;  // the value afterwards; none: no key
  };
  const std::vector<Case> cases = {
      {"value of another type",
       [&] { ASSERT_TRUE(reg::seed::value(reg::RootKey::kLocalMachine, kServiceKey, "Environment", reg::kRegSz, sz)); },
       reg::Value{reg::kRegSz, sz}},
      {"foreign entry with invalid UTF-16",
       [&] {
         ASSERT_TRUE(reg::seed::value(reg::RootKey::kLocalMachine, kServiceKey, "Environment", reg::kRegMultiSz,
                                      broken_foreign));
       },
       reg::Value{reg::kRegMultiSz, bytes_of(u"Path=C:\\W\0X=\xD800\0\0"sv)}},
      {"no service key",
       [] {
         ASSERT_TRUE(reg::delete_key(reg::local_machine(), core::kServiceKeyPath, 0));
       },
       std::nullopt},
      {"odd size", [&] { seed_environment(odd_foreign); }, reg::Value{reg::kRegMultiSz, odd_foreign}},
      {"over 1 MiB", [&] { seed_environment(big_foreign); }, reg::Value{reg::kRegMultiSz, big_foreign}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    lay_out();
    posts_.clear();
    c.arrange();
    auto r = finalize();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(posts_.size(), 1u);
    EXPECT_FALSE(stdfs::exists(at("retirement-ack.json")));
    EXPECT_FALSE(stdfs::exists(at("device-credential.json")));
    auto key = reg::open_key(reg::local_machine(), core::kServiceKeyPath, 0, reg::kKeyQueryValue);
    if (!c.left) {
      EXPECT_FALSE(key);
      continue;
    }
    ASSERT_TRUE(key);
    auto value = reg::read_value(*key, u"Environment");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, c.left->type);
    EXPECT_EQ(value->data, c.left->data);
  }
}

TEST_F(RetirementCompletion, ResumeWithoutReceiptSucceedsAtOnce) {
  stdfs::remove(at("retirement-ack.json"));
  const std::vector<std::uint8_t> before = environment();
  ASSERT_TRUE(resume().ok());
  EXPECT_EQ(environment(), before);
  EXPECT_TRUE(stdfs::exists(at("device-credential.json")));
  EXPECT_EQ(read_file_or_empty(at("server-retired.json")), core::identity::kTombstoneBytes);
  EXPECT_TRUE(posts_.empty());
}

TEST_F(RetirementCompletion, ResumeFailuresKeepTheReceipt) {
  struct Case {
    const char* label;
    std::function<void(RetirementCompletion&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tombstone with a line feed",
       [](auto& t) { write_file(t.at("server-retired.json"), std::string(core::identity::kTombstoneBytes) + "\n"); },
       "retirement tombstone is missing or invalid"},
      {"receipt is a directory",
       [](auto& t) {
         stdfs::remove(t.at("retirement-ack.json"));
         stdfs::create_directory(t.at("retirement-ack.json"));
       },
       "retirement ACK receipt is unsafe"},
      {"owned file is a directory",
       [](auto& t) {
         stdfs::remove(t.at("device-credential.json"));
         stdfs::create_directory(t.at("device-credential.json"));
       },
       "could not clear owned identity artifacts"},
      // No whole list the edit could rewrite, but an owned name readable in it.
      {"odd size with an owned name",
       [](auto& t) {
         std::vector<std::uint8_t> bytes = reg::multi_sz_bytes({"Path=C:\\Windows", "ostrel_agent_id=a"});
         bytes.push_back(0);
         t.seed_environment(bytes);
       },
       "retirement cleanup is incomplete"},
      {"over 1 MiB with an owned name",
       [](auto& t) {
         std::vector<std::uint8_t> bytes(core::kMaxEnvironmentValueBytes, 0x41);
         const auto owned = reg::multi_sz_bytes({"OSTREL_DEVICE_ID=d"});
         bytes.insert(bytes.end(), owned.begin(), owned.end());
         t.seed_environment(bytes);
       },
       "retirement cleanup is incomplete"},
      {"service key not writable",
       [](auto&) {
         ASSERT_TRUE(reg::seed::deny(reg::RootKey::kLocalMachine, kServiceKey, {.read = false, .write = true}));
       },
       "could not open the Ostrel service environment"},
      {"acknowledgement not confirmed",
       [](auto& t) { t.reply_ = core::HeartbeatReply{R"({"operation_id":"op-43","status":"acknowledged"})", 200}; },
       "retirement ACK remains retryable: retirement ACK response did not confirm this operation"},
      {"acknowledgement status 500", [](auto& t) { t.reply_ = fail(std::string("HTTP status 500")); },
       "retirement ACK remains retryable: retirement ACK request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(reg::seed::deny(reg::RootKey::kLocalMachine, kServiceKey, {}));
    lay_out();
    c.change(*this);
    auto r = resume();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(at("retirement-ack.json"))));
  }
  ASSERT_TRUE(reg::seed::deny(reg::RootKey::kLocalMachine, kServiceKey, {}));
}

}  // namespace
}  // namespace ostrel::service
