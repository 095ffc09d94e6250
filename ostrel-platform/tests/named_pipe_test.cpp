#include "ostrel/platform/named_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/tokens.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::named_pipe {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::ScopedHostRoot;

const std::filesystem::path kChild = OSTREL_PROCESS_TEST_CHILD;
constexpr const char* kName = "OstrelTestPipe";
constexpr const char* kSystemOnly = "D:P(A;;GA;;;SY)";

std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }

class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens::ProcessIdentity id;
    id.token = tokens::local_system_token(1);
    ASSERT_TRUE(tokens::record_process_identity(self(), id).ok());
  }
  static PipeServer server(const char* sddl = kSystemOnly) {
    auto created = PipeServer::create(kName, {sddl, true, 1028});
    EXPECT_TRUE(created.ok()) << (created.ok() ? 0 : created.error());
    return created.ok() ? std::move(created).value() : PipeServer();
  }
  // The child client's output and exit code.
  std::pair<std::string, std::uint32_t> child_client(const tokens::Token& token, const std::string& text) {
    ProcessOptions o;
    o.executable = kChild;
    o.arguments = {"pipe-client", kName, text};
    o.environment = std::vector<std::string>{"OSTREL_HOST_ROOT=" + host_.root().string()};
    o.standard_output = StdioSpec::pipe();
    tokens::ProcessIdentity id;
    id.token = token;
    o.identity = id;
    auto started = start_process(o);
    EXPECT_TRUE(started.ok());
    if (!started.ok()) return {"", 0};
    auto reader = BoundedPipeReader::start(std::move(started->stdout_pipe), 4096);
    const ExitStatus status = started->process.wait();
    return {reader->join().bytes, status.code};
  }

  ScopedHostRoot host_;
};

TEST_F(NamedPipeTest, OneRequestAndReplyWithThePeersOnBothEnds) {
  EXPECT_EQ(open_pipe(kName).error(), kErrorFileNotFound) << "no folder, no instance";
  PipeServer s = server();
  struct stat st {};
  ASSERT_EQ(::lstat((host_.root() / "pipes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::thread serving([&] {
    auto c = s.connect();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->peer_process_id(), self());
    char buffer[16];
    auto n = c->read(buffer, sizeof buffer);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buffer, *n), "ping");
    ASSERT_TRUE(c->write("pong").ok());
    EXPECT_TRUE(c->flush(std::chrono::steady_clock::now() + 5s).ok());
  });
  auto client = open_pipe(kName);
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(client->peer_process_id(), self());
  ASSERT_TRUE(client->write("ping").ok());
  char buffer[16];
  auto n = client->read(buffer, sizeof buffer, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buffer, *n), "pong");
  serving.join();
  auto end = client->read(buffer, sizeof buffer, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u) << "the server end closed";

  EXPECT_EQ(open_pipe(kName).error(), kErrorPipeBusy) << "the one instance is taken";
  s = PipeServer();
  EXPECT_EQ(open_pipe(kName).error(), kErrorFileNotFound) << "no instance between cycles";
}

TEST_F(NamedPipeTest, FirstInstanceIsRefusedWhileAnotherServesButAStaleNameIsTakenOver) {
  PipeServer first = server();
  auto second = PipeServer::create(kName, {kSystemOnly, true, 1028});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kErrorAccessDenied);

  // A socket nobody listens on any more.
  first = PipeServer();
  auto stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (host_.root() / "pipes" / kName).string();
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  EXPECT_TRUE(PipeServer::create(kName, {kSystemOnly, true, 1028}).ok());
}

TEST_F(NamedPipeTest, TheDescriptorDropsAClientWhoseTokenItDoesNotGrant) {
  PipeServer s = server();
  std::atomic<bool> stop{false};
  std::string request;
  std::thread serving([&] {
    auto c = s.connect(&stop);
    ASSERT_TRUE(c.ok());
    char buffer[64];
    auto n = c->read(buffer, sizeof buffer);
    if (n.ok()) request.assign(buffer, *n);
    (void)c->write("welcome");
  });
  tokens::Token user;
  user.user_sid = "S-1-5-21-1-2-3-1001";
  user.session_id = 1;
  auto [refused_output, refused_code] = child_client(user, "from a user");
  EXPECT_EQ(refused_output, "") << "dropped before the server saw it";
  auto [output, code] = child_client(tokens::local_system_token(1), "from SYSTEM");
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(output, "welcome");
  serving.join();
  EXPECT_EQ(request, "from SYSTEM");
}

TEST_F(NamedPipeTest, AFolderThatIsNotSystemsAloneIsRefusedByBothEnds) {
  PipeServer s = server();
  ASSERT_EQ(::chmod((host_.root() / "pipes").c_str(), 0755), 0);
  EXPECT_EQ(open_pipe(kName).error(), kErrorAccessDenied);
  s = PipeServer();
  EXPECT_EQ(PipeServer::create(kName, {kSystemOnly, true, 1028}).error(), kErrorAccessDenied);
}

TEST_F(NamedPipeTest, DeadlinesEndReadsAndStopEndsTheWait) {
  PipeServer s = server();
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    auto c = s.connect();
    ASSERT_TRUE(c.ok());
    char b;
    (void)c->read(&b, 1);  // until the client goes
  });
  auto client = open_pipe(kName);
  ASSERT_TRUE(client.ok());
  char b;
  const auto start = std::chrono::steady_clock::now();
  auto n = client->read(&b, 1, start + 50ms);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), kErrorSemTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  client->close();
  serving.join();

  PipeServer waiting = PipeServer();
  s = PipeServer();
  waiting = server();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  EXPECT_EQ(waiting.connect(&stop).error(), kErrorOperationAborted);
  stopper.join();
  EXPECT_EQ(PipeServer::create("a/b", {kSystemOnly, true, 1028}).error(), kErrorInvalidName);
  EXPECT_EQ(PipeServer::create("x", {"not sddl", true, 1028}).error(), kErrorInvalidParameter);
}

}  // namespace
}  // namespace ostrel::platform::named_pipe
