// The transport's own rules that need no server: client settings, URL
// refusals, and that every interface reaches the same routine.

#include "identity/heartbeat_transport.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;

TEST(HeartbeatHttpAgent, ProductionSettings) {
  const HeartbeatHttpOptions defaults;
  EXPECT_EQ(defaults.connect_timeout, 10s);
  EXPECT_EQ(defaults.read_timeout, 10s);
  EXPECT_EQ(defaults.write_timeout, 10s);
  EXPECT_EQ(defaults.request_timeout, 10s);
  EXPECT_EQ(defaults.max_idle_connections, 8u);
  EXPECT_EQ(defaults.max_idle_per_host, 2u);

  auto agent = heartbeat_http_agent(1500ms);
  const HeartbeatHttpOptions& o = agent->options();
  EXPECT_EQ(o.connect_timeout, 1500ms);
  EXPECT_EQ(o.read_timeout, 1500ms);
  EXPECT_EQ(o.write_timeout, 1500ms);
  EXPECT_EQ(o.request_timeout, 1500ms);
  EXPECT_EQ(o.max_idle_connections, 8u);
  EXPECT_EQ(o.max_idle_per_host, 2u);
  EXPECT_EQ(agent->idle_connection_count(), 0u);
}

TEST(HeartbeatHttpAgent, SharedClientIsCreatedOnceAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<HeartbeatHttpAgent*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = shared_heartbeat_http_agent().get(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<HeartbeatHttpAgent*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen.front(), shared_heartbeat_http_agent().get());
  EXPECT_EQ(seen.front()->options().request_timeout, 10s);
}

TEST(HttpHeartbeatTransport, RefusesUrlsBeforeAnyNetworkActivity) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "invalid URL"},
      {"not a url", "invalid URL"},
      {"https://", "invalid URL"},
      {"https://[::1/x", "invalid URL"},
      {std::string("https://a\0b/x", 13), "invalid URL"},
      {"ftp://127.0.0.1/file", "unsupported URL scheme"},
      {"file:///etc/passwd", "unsupported URL scheme"},
      {"gopher://127.0.0.1/", "unsupported URL scheme"},
  };
  HttpHeartbeatTransport transport(heartbeat_http_agent(200ms));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto reply = transport.request_with_timeout(c.url, "{}");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), c.expected);
  }
}

// Heartbeat, enrollment and performance posts all end in request_with_timeout.
TEST(HttpHeartbeatTransport, EveryInterfaceUsesTheSameRoutine) {
  HttpHeartbeatTransport transport(heartbeat_http_agent(200ms));
  HeartbeatTransport& heartbeat = transport;
  PerformanceSampleTransport& performance = transport;
  const std::string url = "ftp://127.0.0.1/x";

  auto posted = heartbeat.post_json(url, "{}", "token");
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error(), "unsupported URL scheme");
  auto enrolled = heartbeat.enroll_json(url, "{}");
  ASSERT_FALSE(enrolled.ok());
  EXPECT_EQ(enrolled.error(), "unsupported URL scheme");
  auto sampled = performance.post_json(url, "{}", "");
  ASSERT_FALSE(sampled.ok());
  EXPECT_EQ(sampled.error(), "unsupported URL scheme");
}

}  // namespace
}  // namespace ostrel::core
