// The update client without a server: building it, and what it does when
// nothing can be delivered. Its exchanges with a server are tested end to
// end against the test control plane.
#include "update/agent_update/updater.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/heartbeat_fakes.hpp"
#include "temp_dir.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::core::agent_update {
namespace {

namespace fs = std::filesystem;
using testing::FakeHeartbeatTransport;
using testing::TempDir;

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto creds = AgentCredentials::open(dir_.path() / "data", clock_.clocks());
    ASSERT_TRUE(creds);
    credentials_ = std::make_unique<AgentCredentials>(std::move(creds).value());
    auto admin = AgentE2eKey::open(dir_.path() / "admin");
    ASSERT_TRUE(admin);
    credentials_->configure_admin_hpke(admin->key_id(), admin->public_key_b64());
    transport_ = std::make_shared<FakeHeartbeatTransport>();
  }
  Result<AgentUpdater, std::string> updater(std::string_view endpoint = "https://gw.example:8443/api/v2/agents/heartbeat") {
    AgentUpdater::Options options;
    options.transport = transport_;
    options.clock = clock_.clocks().wall;
    return AgentUpdater::create(endpoint, "device-1", dir_.path() / "data", *credentials_, nullptr, options);
  }
  ReportOutbox outbox() { return *ReportOutbox::open(dir_.path() / "data"); }

  FakeClock clock_;
  TempDir dir_;
  std::unique_ptr<AgentCredentials> credentials_;
  std::shared_ptr<FakeHeartbeatTransport> transport_;
};

TEST_F(UpdaterTest, TheApiBaseComesFromTheControlEndpoint) {
  struct Case {
    const char* endpoint;
    const char* base;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://gw.example:8443/api/v2/agents/heartbeat", "https://gw.example:8443/api/v2"},
      {"https://gw.example/agents/heartbeat", "https://gw.example"},
      {"https://gw.example/api/v3/agents/heartbeat", nullptr},
      {"https://gw.example/heartbeat", nullptr},
      {"http://gw.example/api/v2/agents/heartbeat", nullptr},
  };
  for (const Case& c : cases) {
    auto built = updater(c.endpoint);
    if (c.base == nullptr) {
      ASSERT_FALSE(built) << c.endpoint;
      EXPECT_EQ(built.error(), kUnsupportedEndpoint);
    } else if (built) {
      EXPECT_EQ(built->api_base(), c.base) << c.endpoint;
      EXPECT_EQ(built->platform(), "windows-x86_64");
      EXPECT_EQ(built->channel(), "stable");
    } else {
      ADD_FAILURE() << c.endpoint << ": " << built.error();
    }
  }
}

TEST_F(UpdaterTest, WithoutAnAgentTokenNothingIsSent) {
  auto u = updater();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->poll("0.2.132", std::string(64, 'a')).error(), kCredentialUnavailable);
  EXPECT_TRUE(transport_->calls.empty());
  EXPECT_TRUE(fs::is_directory(dir_.path() / "data" / "updates")) << "the outbox was opened first";
}

TEST_F(UpdaterTest, ReportsStayQueuedWhileTheServerCannotBeReached) {
  ASSERT_TRUE(credentials_->store_agent_token(std::string(32, 't')));
  auto u = updater();
  ASSERT_TRUE(u);
  // record_phase succeeds once queued; each call is a new report.
  ASSERT_TRUE(u->record_phase("job-1", "0.2.133", "failed", "failed", "x"));
  ASSERT_TRUE(u->record_phase("job-1", "0.2.133", "failed", "failed", "x"));
  ASSERT_TRUE(u->record_phase("job-1", "0.2.133", "available", "in_progress", std::nullopt));
  EXPECT_EQ(transport_->calls.size(), 3u) << "each tried to deliver the lowest report";
  EXPECT_EQ(u->flush_reports().error(), "connection failed");
  auto paths = outbox().report_paths();
  ASSERT_EQ(paths->size(), 3u);
  auto first = *outbox().next();
  EXPECT_EQ(first->error_code, "update_error");
  EXPECT_EQ(first->error_message, "x");
  EXPECT_EQ(first->occurred_at_ms, clock_.wall_ms());

  // queue_report reuses a report that is still queued.
  UpdateReport r = *first;
  r.occurred_at_ms += 1;
  EXPECT_EQ(u->queue_report(r)->report_seq, 1u);
  EXPECT_EQ(outbox().report_paths()->size(), 3u);

  UpdateJournal journal;
  journal.job_id = "job-1";
  journal.new_version = "0.2.133";
  journal.phase = "rollback";
  journal.phase_history = {"extracting", "rollback"};
  ASSERT_TRUE(u->record_journal_phases(journal));
  ASSERT_TRUE(u->record_journal_phases(journal)) << "twice queues twice";
  EXPECT_EQ(outbox().report_paths()->size(), 7u);
}

}  // namespace
}  // namespace ostrel::core::agent_update
