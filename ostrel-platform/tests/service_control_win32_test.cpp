// The service-control facility against the real service control manager:
// a service created, started, stopped and deleted through it. The Linux
// stand-in's own manager has its cases in service_control_test.cpp.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "eventually.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/service_control.hpp"

namespace ostrel::platform::service_control {
namespace {

using namespace std::chrono_literals;

// The call's Win32 error, 0 for a success.
template <typename R>
std::uint32_t error_of(const R& result) {
  return result.ok() ? 0u : result.error().code;
}

std::string unique_name() {
  std::string name = "OstrelContract";
  for (const std::uint8_t b : random_bytes(4)) name += "0123456789abcdef"[b & 0xF];
  return name;
}

TEST(ServiceControlManager, AServiceIsCreatedStartedStoppedAndDeleted) {
  const std::string name = unique_name();
  ServiceConfig config;
  config.service_name = name;
  config.display_name = "Ostrel contract service " + name;
  config.binary_path = std::filesystem::path(OSTREL_CONTRACT_SERVICE).make_preferred().string();
  config.arguments = {name};
  config.start_type = kServiceDemandStart;
  auto created = create_service(config);
  ASSERT_TRUE(created.ok()) << created.error().text;
  struct Cleanup {
    std::string name;
    ~Cleanup() {
      (void)stop_service(name, 10s);
      (void)delete_service(name);
    }
  } cleanup{name};

  auto read = query_service_config(name);
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(read->display_name, config.display_name);
  EXPECT_EQ(read->binary_path, config.binary_path);
  EXPECT_EQ(read->arguments, config.arguments);
  EXPECT_EQ(read->start_type, kServiceDemandStart);

  auto before = query_service_status(name);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->status.current_state, kServiceStopped);

  // The manager locks its database while it starts other services (as
  // after a boot): a start is tried again then.
  Status<ScmError> started = start_service(name);
  ASSERT_TRUE(ostrel::testing::eventually([&] {
    if (started.ok() || started.error().code != kErrorServiceDatabaseLocked) return true;
    started = start_service(name);
    return false;
  }));
  ASSERT_TRUE(started.ok()) << started.error().text;
  std::uint32_t pid = 0;
  EXPECT_TRUE(ostrel::testing::eventually([&] {
    auto s = query_service_status(name);
    if (s.ok()) pid = s->process_id;
    return s.ok() && s->status.current_state == kServiceRunning;
  }));
  EXPECT_NE(pid, 0u);
  EXPECT_EQ(error_of(start_service(name)), kErrorServiceAlreadyRunning);

  auto stopped = stop_service(name, 30s);
  ASSERT_TRUE(stopped.ok()) << stopped.error().text;
  EXPECT_EQ(stopped->status.current_state, kServiceStopped);
  EXPECT_EQ(stopped->status.win32_exit_code, 0u);
  EXPECT_EQ(error_of(control_service(name, kServiceControlStop)), kErrorServiceNotActive);

  ASSERT_TRUE(delete_service(name).ok());
  EXPECT_TRUE(ostrel::testing::eventually(
      [&] { return error_of(query_service_status(name)) == kErrorServiceDoesNotExist; }));
}

TEST(ServiceControlManager, AMissingServiceIsNamedSo) {
  EXPECT_EQ(error_of(query_service_status("OstrelNoSuchService")), kErrorServiceDoesNotExist);
  EXPECT_EQ(error_of(start_service("OstrelNoSuchService")), kErrorServiceDoesNotExist);
  EXPECT_EQ(error_of(delete_service("OstrelNoSuchService")), kErrorServiceDoesNotExist);
}

TEST(ServiceControlManager, TheDispatcherOutsideTheManagerCannotConnect) {
  EXPECT_EQ(error_of(run_service_dispatcher("OstrelAgent", [](const std::vector<std::string>&) {})),
            kErrorFailedServiceControllerConnect);
}

}  // namespace
}  // namespace ostrel::platform::service_control

#endif
