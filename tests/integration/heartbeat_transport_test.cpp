// The HTTP transport against the test control plane (TLS, recorded headers,
// scripted statuses) and against tiny local servers that misbehave on purpose.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/curl_client.hpp"
#include "control_plane.hpp"
#include "identity/heartbeat_transport.hpp"
#include "base/https_get.hpp"
#include "ostrel/platform/certificate_store.hpp"
#include "provisioned_install.hpp"
#include "scoped_environment.hpp"
#include "temp_dir.hpp"
#include "ostrel/platform/environment.hpp"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;

// What a raw server does with one accepted connection.
enum class Misbehaviour {
  kAnswer,            // answers every request on the connection with `reply`
  kDropAfterRequest,  // reads the request head, then closes without a word
  kStall,             // reads the request, never answers
  kStallMidBody,      // sends `reply` (a head promising more body), then stalls
};

// A plain-HTTP server on 127.0.0.1 with an ephemeral port; counts accepts.
class RawServer {
 public:
  // `hold_until_accepts`: answer nothing until that many connections are open.
  RawServer(Misbehaviour how, std::string reply, int hold_until_accepts = 0)
      : how_(how), reply_(std::move(reply)), hold_until_accepts_(hold_until_accepts) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_fd_, 16);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~RawServer() {
    core::request_stop(stop_);
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
    ::close(listen_fd_);
  }

  std::string url(const std::string& path = "/api/v2/agents/heartbeat") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int accepts() const { return accepts_; }
  int requests() const { return requests_; }
  std::string last_request() {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_request_;
  }

 private:
  // Waits for readability in short slices so the destructor is never held up.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void accept_loop() {
    while (wait_readable(listen_fd_)) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepts_;
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Reads one request (head plus Content-Length body); false on EOF/stop.
  bool read_request(int fd, std::string& pending) {
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!read_some(fd, pending)) return false;
    }
    std::size_t length = 0;
    const auto at = pending.find("Content-Length: ");
    if (at != std::string::npos && at < head_end) length = std::stoul(pending.substr(at + 16));
    while (pending.size() < head_end + 4 + length) {
      if (!read_some(fd, pending)) return false;
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      last_request_ = pending.substr(0, head_end + 4 + length);
    }
    pending.erase(0, head_end + 4 + length);
    ++requests_;
    return true;
  }

  bool read_some(int fd, std::string& into) {
    if (!wait_readable(fd)) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd) {
    std::string pending;
    switch (how_) {
      case Misbehaviour::kAnswer:
        while (read_request(fd, pending)) {
          while (accepts_ < hold_until_accepts_ && !stop_) std::this_thread::sleep_for(1ms);
          ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
        return;
      case Misbehaviour::kDropAfterRequest:
        read_request(fd, pending);
        return;
      case Misbehaviour::kStall:
      case Misbehaviour::kStallMidBody:
        if (!read_request(fd, pending)) return;
        if (how_ == Misbehaviour::kStallMidBody) ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        while (read_some(fd, pending)) {
        }
        return;
    }
  }

  Misbehaviour how_;
  std::string reply_;
  int hold_until_accepts_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor thread only
  std::mutex mutex_;
  std::string last_request_;
};

std::string http_reply(const std::string& status_line, const std::string& body,
                       const std::string& extra_headers = "") {
  return status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
         "\r\n" + body;
}

// A transport on its own client with short time-outs, so stalls end fast.
HttpHeartbeatTransport quick_transport(std::shared_ptr<HeartbeatHttpAgent>* keep = nullptr) {
  HeartbeatHttpOptions options;
  options.connect_timeout = 500ms;
  options.read_timeout = 300ms;
  options.write_timeout = 300ms;
  options.request_timeout = 300ms;
  auto agent = std::make_shared<HeartbeatHttpAgent>(options);
  if (keep != nullptr) *keep = agent;
  return HttpHeartbeatTransport(agent);
}

int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HeartbeatTransportFailures, MapToTheFixedTexts) {
  struct Case {
    const char* name;
    Misbehaviour how;
    std::string reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"dropped mid-request", Misbehaviour::kDropAfterRequest, "", "I/O error or request timeout"},
      {"stalled before the reply", Misbehaviour::kStall, "", "I/O error or request timeout"},
      {"stalled inside the body", Misbehaviour::kStallMidBody,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\"",
       "invalid encrypted heartbeat/enrollment response"},
      {"error status wins over a stalled body", Misbehaviour::kStallMidBody,
       "HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\n{", "HTTP status 503"},
      {"garbage status line", Misbehaviour::kAnswer, "SPDY/9 banana\r\n\r\n", "invalid HTTP status line"},
      {"header without a colon", Misbehaviour::kAnswer,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nno colon here\r\n\r\n{}", "invalid HTTP response header"},
      {"body not UTF-8", Misbehaviour::kAnswer, http_reply("HTTP/1.1 200 OK", "\xff\xfe"),
       "invalid encrypted heartbeat/enrollment response"},
      {"401", Misbehaviour::kAnswer, http_reply("HTTP/1.1 401 Unauthorized", "secret server text"),
       "HTTP status 401"},
      {"500", Misbehaviour::kAnswer, http_reply("HTTP/1.1 500 Internal Server Error", "trace"),
       "HTTP status 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.how, c.reply);
    HttpHeartbeatTransport transport = quick_transport();
    const auto started = std::chrono::steady_clock::now();
    auto reply = transport.request_with_timeout(server.url(), R"({"a":1})");
    ASSERT_FALSE(reply.ok()) << reply->status;
    EXPECT_EQ(reply.error(), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
}

TEST(HeartbeatTransportFailures, ClosedPortIsAConnectionFailure) {
  HttpHeartbeatTransport transport = quick_transport();
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  auto reply = transport.post_json(url, "{}", "token");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "connection failed");
  auto enrolled = transport.enroll_json(url, "{}");
  ASSERT_FALSE(enrolled.ok());
  EXPECT_EQ(enrolled.error(), "connection failed");
}

// ".invalid" never resolves (reserved name), so no network is needed.
TEST(HeartbeatTransportFailures, UnresolvableHostIsADnsFailure) {
  HttpHeartbeatTransport transport = quick_transport();
  auto reply = transport.request_with_timeout("https://control.nonexistent.invalid/api/v2/agents/heartbeat", "{}");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "DNS lookup failed");
}

TEST(HeartbeatTransportReplies, RedirectIsReturnedNotFollowed) {
  RawServer elsewhere(Misbehaviour::kAnswer, http_reply("HTTP/1.1 200 OK", "{}"));
  RawServer server(Misbehaviour::kAnswer,
                   http_reply("HTTP/1.1 307 Temporary Redirect", "",
                              "Location: " + elsewhere.url("/stolen") + "\r\n"));
  HttpHeartbeatTransport transport = quick_transport();
  auto reply = transport.post_json(server.url(), R"({"sealed":true})", "");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 307);
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(elsewhere.accepts(), 0) << "the sealed POST went to the Location";
}

TEST(HeartbeatTransportReplies, SendsOnlyTheJsonBodyAndContentType) {
  RawServer server(Misbehaviour::kAnswer, http_reply("HTTP/1.1 204 No Content", ""));
  HttpHeartbeatTransport transport = quick_transport();
  auto reply = transport.post_json(server.url(), R"({"k":"v"})", "agent-token-xyz");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 204);
  EXPECT_EQ(reply->body, "");
  const std::string request = server.last_request();
  EXPECT_EQ(request.rfind("POST /api/v2/agents/heartbeat HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("agent-token-xyz"), std::string::npos) << "the token is never sent";
  EXPECT_EQ(request.find("Accept:"), std::string::npos) << request;
  EXPECT_EQ(request.find("Expect:"), std::string::npos) << request;
  EXPECT_EQ(request.substr(request.size() - 9), R"({"k":"v"})");
}

TEST(HeartbeatTransportPool, ReusesOneConnectionForTwoRequests) {
  RawServer server(Misbehaviour::kAnswer, http_reply("HTTP/1.1 200 OK", R"({"ok":1})"));
  std::shared_ptr<HeartbeatHttpAgent> agent;
  HttpHeartbeatTransport transport = quick_transport(&agent);
  for (int i = 0; i < 2; ++i) {
    auto reply = transport.request_with_timeout(server.url(), "{}");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->body, R"({"ok":1})");
  }
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(server.accepts(), 1);
  EXPECT_EQ(agent->idle_connection_count(), 1u);
}

// A request's own time-out binds it alone: the pool serves requests with
// different bounds over one connection, and a short bound does not stay with
// the handle it was set on.
TEST(HeartbeatTransportPool, ARequestsOwnTimeoutBindsItAloneOverTheSharedConnection) {
  HeartbeatHttpOptions options;  // 10 s
  auto agent = std::make_shared<HeartbeatHttpAgent>(options);
  RawServer stalling(Misbehaviour::kStall, "");
  const auto started = std::chrono::steady_clock::now();
  auto stalled = agent->post_json(stalling.url(), "{}", 1000ms);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), "I/O error or request timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "the client's 10 s, not the request's 1 s";

  RawServer server(Misbehaviour::kAnswer, http_reply("HTTP/1.1 200 OK", "{}"));
  ASSERT_TRUE(agent->post_json(server.url(), "{}", 1000ms).ok());
  ASSERT_TRUE(agent->post_json(server.url(), "{}").ok());
  ASSERT_TRUE(agent->post_json(server.url(), "{}", 3000ms).ok());
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(server.accepts(), 1);
}

TEST(HeartbeatTransportPool, ClosedByTheServerIsNotParked) {
  RawServer server(Misbehaviour::kAnswer, http_reply("HTTP/1.1 200 OK", "{}", "Connection: close\r\n"));
  std::shared_ptr<HeartbeatHttpAgent> agent;
  HttpHeartbeatTransport transport = quick_transport(&agent);
  ASSERT_TRUE(transport.request_with_timeout(server.url(), "{}").ok());
  EXPECT_EQ(agent->idle_connection_count(), 0u);
  ASSERT_TRUE(transport.request_with_timeout(server.url(), "{}").ok());
  EXPECT_EQ(server.accepts(), 2);
}

TEST(HeartbeatTransportPool, KeepsAtMostTwoIdlePerHostAndEightInAll) {
  std::vector<std::unique_ptr<RawServer>> servers;
  for (int i = 0; i < 5; ++i) {
    servers.push_back(
        std::make_unique<RawServer>(Misbehaviour::kAnswer, http_reply("HTTP/1.1 200 OK", "{}"), 3));
  }
  HeartbeatHttpOptions options;
  options.request_timeout = 1000ms;
  auto agent = std::make_shared<HeartbeatHttpAgent>(options);
  // Three requests in flight to each host at once need three connections each;
  // two per host stay parked until the total reaches eight.
  std::size_t expected_idle = 0;
  for (auto& server : servers) {
    std::vector<std::thread> posters;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i) {
      posters.emplace_back([&] {
        if (agent->post_json(server->url(), "{}").ok()) ++ok;
      });
    }
    for (auto& t : posters) t.join();
    EXPECT_EQ(ok, 3);
    EXPECT_EQ(server->accepts(), 3);
    expected_idle = std::min<std::size_t>(expected_idle + 2, 8);
    EXPECT_EQ(agent->idle_connection_count(), expected_idle);
  }
  EXPECT_EQ(agent->idle_connection_count(), 8u);
}

class HeartbeatTransportControlPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
  }
  std::string echo_url() const { return plane_->origin() + "/__test/interop/echo"; }
  std::unique_ptr<testing::ControlPlane> plane_;
};

TEST_F(HeartbeatTransportControlPlane, TlsThroughAnExtraCaAndScriptedStatuses) {
  ASSERT_TRUE(plane_->script("POST /__test/interop/echo",
                             R"([{"status":200,"body":"{\"reply\":true}"},{"status":401},{"status":500}])")
                  .ok());
  HeartbeatHttpOptions options;
  options.extra_ca_file = plane_->ca_file();
  HttpHeartbeatTransport transport(std::make_shared<HeartbeatHttpAgent>(options));

  auto reply = transport.post_json(echo_url(), R"({"sealed":1})", "token");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"reply":true})");
  auto rejected = transport.post_json(echo_url(), "{}", "token");
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(), "HTTP status 401");
  auto broken = transport.enroll_json(echo_url(), "{}");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "HTTP status 500");

  auto recorded = plane_->requests("POST /__test/interop/echo");
  ASSERT_TRUE(recorded.ok()) << recorded.error();
  ASSERT_EQ(recorded->size(), 3u);
  const testing::RecordedRequest& first = recorded->front();
  EXPECT_EQ(first.body, R"({"sealed":1})");
  EXPECT_EQ(first.headers.at("content-type"), "application/json");
  EXPECT_EQ(first.headers.count("authorization"), 0u);
}

// A self-signed certificate in PEM, with the given subject, or one named
// `common_name` when there is none.
std::string self_signed_pem(const std::string& common_name, const X509_NAME* subject = nullptr) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* certificate = X509_new();
  X509_NAME* name = subject != nullptr ? X509_NAME_dup(subject) : X509_NAME_new();
  std::string pem;
  if (key != nullptr && certificate != nullptr && name != nullptr) {
    if (subject == nullptr) {
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                 -1, -1, 0);
    }
    X509_set_version(certificate, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_subject_name(certificate, name);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    if (X509_sign(certificate, key, nullptr) > 0) {
      BIO* out = BIO_new(BIO_s_mem());
      char* data = nullptr;
      if (out != nullptr && PEM_write_bio_X509(out, certificate) == 1) {
        const long length = BIO_get_mem_data(out, &data);
        pem.assign(data, static_cast<std::size_t>(length));
      }
      BIO_free(out);
    }
  }
  X509_NAME_free(name);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return pem;
}

// A bundle is searched by subject: the control plane's CA is found among
// others, also behind a certificate of the same subject and another key; a
// block that does not read still fails the whole bundle.
TEST_F(HeartbeatTransportControlPlane, ExtraCaBundleIsSearchedBySubject) {
  testing::TempDir dir;
  const std::string ca = testing::read_file(plane_->ca_file());
  BIO* in = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
  X509* ca_certificate = in != nullptr ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  ASSERT_NE(ca_certificate, nullptr);
  const std::string namesake = self_signed_pem("", X509_get_subject_name(ca_certificate));
  X509_free(ca_certificate);
  const std::string first = self_signed_pem("Ostrel test root A");
  const std::string last = self_signed_pem("Ostrel test root B");
  ASSERT_FALSE(namesake.empty() || first.empty() || last.empty());

  struct Case {
    const char* name;
    std::string bundle;
    bool trusted;
  };
  const Case cases[] = {
      {"among-others", first + ca + last, true},
      {"behind-a-namesake", first + namesake + ca, true},
      {"namesake-alone", first + namesake + last, false},
      {"damaged-block", ca + "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = dir.path() / (std::string(c.name) + ".pem");
    testing::write_file(file, c.bundle);
    ASSERT_TRUE(plane_->script("POST /__test/interop/echo", R"([{"status":200,"body":"{}"}])").ok());
    HeartbeatHttpOptions options;
    options.extra_ca_file = file.string();
    auto reply = HeartbeatHttpAgent(options).post_json(echo_url(), "{}");
    if (c.trusted) {
      EXPECT_TRUE(reply.ok()) << reply.error();
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), "connection failed");
    }
  }
}

TEST_F(HeartbeatTransportControlPlane, UntrustedCertificateIsAConnectionFailure) {
  const auto saved = platform::get_env("SSL_CERT_FILE");
  platform::unset_env("SSL_CERT_FILE");
  HttpHeartbeatTransport transport(std::make_shared<HeartbeatHttpAgent>(HeartbeatHttpOptions{}));
  auto reply = transport.post_json(echo_url(), "{}", "");
  if (saved) platform::set_env("SSL_CERT_FILE", *saved);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "connection failed");
}

// The process-wide client picks up the control plane's CA through SSL_CERT_FILE.
TEST_F(HeartbeatTransportControlPlane, SharedClientTrustsSslCertFile) {
  platform::set_env("SSL_CERT_FILE", plane_->ca_file());
  ASSERT_TRUE(plane_->script("POST /__test/interop/echo", R"([{"status":200,"body":"{}"}])").ok());
  HttpHeartbeatTransport transport;
  auto reply = transport.request_with_timeout(echo_url(), "{}");
  platform::unset_env("SSL_CERT_FILE");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(shared_heartbeat_http_agent()->options().request_timeout, 10000ms);
}

// Without SSL_CERT_FILE the machine root store decides, for this client and
// the one-shot requests alike; a store with something other than
// certificates in it fails every connection.
TEST_F(HeartbeatTransportControlPlane, TheMachineRootStoreIsTrustedByEveryClient) {
  const auto saved = platform::get_env("SSL_CERT_FILE");
  platform::unset_env("SSL_CERT_FILE");
  testing::ScopedHostRoot host;
  ASSERT_TRUE(testing::trust_control_plane(*plane_).ok());
  ASSERT_TRUE(plane_->script("POST /__test/interop/echo", R"([{"status":200,"body":"{}"}])").ok());
  HttpHeartbeatTransport transport(std::make_shared<HeartbeatHttpAgent>(HeartbeatHttpOptions{}));
  auto reply = transport.post_json(echo_url(), "{}", "");
  ASSERT_TRUE(reply.ok()) << reply.error();
  HttpsGetOptions options;
  auto health = https_get(plane_->origin() + "/health", options);
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status, 200);

  testing::write_file(platform::machine_root_store_file(),
                      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  HttpHeartbeatTransport fresh(std::make_shared<HeartbeatHttpAgent>(HeartbeatHttpOptions{}));
  auto refused = fresh.post_json(echo_url(), "{}", "");
  EXPECT_FALSE(https_get(plane_->origin() + "/health", options).ok());
  if (saved) platform::set_env("SSL_CERT_FILE", *saved);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "connection failed");
}

// The anchors are parsed once into one store that every client with the same
// sources holds; a change of the machine root store makes a new one, which
// clients made before the change use for their next connection.
TEST_F(HeartbeatTransportControlPlane, ClientsShareOneStoreAndTakeAChangedRootStore) {
  testing::ScopedEnvironment no_cert_file{{{"SSL_CERT_FILE", std::nullopt}}};
  testing::ScopedHostRoot host;
  ASSERT_TRUE(plane_->script("POST /__test/interop/echo", "[]", R"({"status":200,"body":"{}"})").ok());
  const TrustStore before = agent_trust_store();
  ASSERT_TRUE(before);
  EXPECT_EQ(agent_trust_store().get(), before.get());

  auto first = std::make_shared<HeartbeatHttpAgent>(HeartbeatHttpOptions{});
  auto second = std::make_shared<HeartbeatHttpAgent>(HeartbeatHttpOptions{});
  for (const auto& client : {first, second}) {
    auto refused = client->post_json(echo_url(), "{}");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "connection failed");
  }
  EXPECT_EQ(agent_trust_store().get(), before.get());

  ASSERT_TRUE(testing::trust_control_plane(*plane_).ok());
  const TrustStore after = agent_trust_store();
  ASSERT_TRUE(after);
  EXPECT_NE(after.get(), before.get());
  for (const auto& client : {first, second}) {
    auto reply = client->post_json(echo_url(), "{}");
    ASSERT_TRUE(reply.ok()) << reply.error();
  }
  EXPECT_EQ(agent_trust_store().get(), after.get());
  EXPECT_EQ(first->idle_connection_count() + second->idle_connection_count(), 2u);

  // Trusted anchors, and still the host name has to match the certificate.
  auto mismatch = first->post_json(plane_->name_only_origin() + "/__test/interop/echo", "{}");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "connection failed");

  // A file of its own gives a store of its own, also through SSL_CERT_FILE.
  const std::string ca_file = plane_->ca_file();
  const TrustStore with_file = agent_trust_store(&ca_file);
  ASSERT_TRUE(with_file);
  EXPECT_NE(with_file.get(), after.get());
  platform::set_env("SSL_CERT_FILE", ca_file);
  EXPECT_EQ(agent_trust_store().get(), with_file.get());
  const std::string missing = (host.root() / "no-such-ca.pem").string();
  EXPECT_FALSE(agent_trust_store(&missing));
  EXPECT_TRUE(system_trust_store());
}

}  // namespace
}  // namespace ostrel::core
