// Named pipes on Windows: a request and reply with another process, whose
// process id the server learns, and the errors and deadlines of the calls.
// The stand-in's cases are in named_pipe_test.cpp.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ostrel/platform/named_pipe.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/system_info.hpp"

namespace ostrel::platform::named_pipe {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kChild = OSTREL_PROCESS_TEST_CHILD;
constexpr const char* kEveryone = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)";

std::string unique_name() {
  std::string name = "OstrelContractPipe-";
  for (const std::uint8_t b : random_bytes(6)) name += "0123456789abcdef"[b & 0xF];
  return name;
}

TEST(NamedPipeWin32, ARequestAndReplyWithAnotherProcessWhosePidTheServerSees) {
  const std::string name = unique_name();
  EXPECT_EQ(open_pipe(name).error(), kErrorFileNotFound);
  auto server = PipeServer::create(name, {kEveryone, true, 4096});
  ASSERT_TRUE(server.ok()) << server.error();
  // FILE_FLAG_FIRST_PIPE_INSTANCE refuses a second server; Wine 8 answers
  // with the busy error of a pipe at its instance limit.
  const std::uint32_t second = PipeServer::create(name, {kEveryone, true, 4096}).error();
  EXPECT_TRUE(second == kErrorAccessDenied || second == kErrorPipeBusy) << second;

  ProcessOptions o;
  o.executable = kChild;
  o.arguments = {"pipe-client", name, "ping"};
  o.standard_output = StdioSpec::pipe();
  auto job = Job::create();
  ASSERT_TRUE(job.ok());
  auto child = start_process(o, &*job);
  ASSERT_TRUE(child.ok()) << child.error().text();
  auto output = BoundedPipeReader::start(std::move(child->stdout_pipe), 4096);
  ASSERT_TRUE(output.ok());

  auto connection = server->connect();
  ASSERT_TRUE(connection.ok()) << connection.error();
  EXPECT_EQ(connection->peer_process_id(), child->process.id());
  EXPECT_EQ(open_pipe(name).error(), kErrorPipeBusy) << "one instance, serving";
  char buffer[16];
  auto n = connection->read(buffer, sizeof buffer, std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(std::string(buffer, *n), "ping");
  ASSERT_TRUE(connection->write("pong").ok());
  EXPECT_TRUE(connection->flush(std::chrono::steady_clock::now() + 60s).ok());
  connection->close();

  EXPECT_EQ(child->process.wait_for(60s), WaitOutcome::kExited);
  EXPECT_EQ(child->process.wait().code, 0u);
  EXPECT_EQ(output->join_for(60s).bytes, "pong");
}

TEST(NamedPipeWin32, TheClientLearnsTheServersPidAndDeadlinesHold) {
  const std::string name = unique_name();
  auto server = PipeServer::create(name, {kEveryone, true, 4096});
  ASSERT_TRUE(server.ok());
  std::thread client_side([&] {
    auto client = open_pipe(name);
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(client->peer_process_id(), current_process_id());
    char buffer[4];
    // Nothing comes: the read ends at its deadline.
    EXPECT_EQ(client->read(buffer, sizeof buffer, std::chrono::steady_clock::now() + 200ms).error(),
              kErrorSemTimeout);
    ASSERT_TRUE(client->write("x").ok());
    auto n = client->read(buffer, sizeof buffer, std::chrono::steady_clock::now() + 60s);
    EXPECT_TRUE(n.ok() && *n == 0) << "the server closed";
  });
  auto connection = server->connect();
  ASSERT_TRUE(connection.ok());
  EXPECT_EQ(connection->peer_process_id(), current_process_id());
  char one;
  ASSERT_TRUE(connection->read(&one, 1, std::chrono::steady_clock::now() + 60s).ok());
  connection->close();
  client_side.join();
}

TEST(NamedPipeWin32, ConnectGivesUpWhenStoppedAndNamesAreChecked) {
  const std::string name = unique_name();
  auto server = PipeServer::create(name, {kEveryone, true, 4096});
  ASSERT_TRUE(server.ok());
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(server->connect(&stop).error(), kErrorOperationAborted);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(PipeServer::create("a\\b", {kEveryone, true, 4096}).error(), kErrorInvalidName);
  EXPECT_EQ(PipeServer::create(unique_name(), {"not sddl", true, 4096}).error(), kErrorInvalidParameter);
  EXPECT_EQ(open_pipe("").error(), kErrorInvalidName);
}

}  // namespace
}  // namespace ostrel::platform::named_pipe

#endif
