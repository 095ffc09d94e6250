// Named mutexes on Windows: ownership by thread, recursion, and abandonment
// by a process that ends while it owns one. The stand-in's cases are in
// named_mutex_test.cpp.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <thread>

#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/named_mutex.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/random.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kChild = OSTREL_PROCESS_TEST_CHILD;
constexpr const char* kSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)";

std::string unique_name() {
  std::string name = "Local\\OstrelContractMutex-";
  for (const std::uint8_t b : random_bytes(6)) name += "0123456789abcdef"[b & 0xF];
  return name;
}

TEST(NamedMutexWin32, OwnershipIsTheThreadsAndRecursive) {
  const std::string name = unique_name();
  auto first = NamedMutex::create(name, kSddl);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->already_existed());
  auto second = NamedMutex::create(name, kSddl);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->already_existed());

  EXPECT_EQ(first->wait(0ms), MutexWait::kAcquired);
  EXPECT_EQ(second->wait(0ms), MutexWait::kAcquired) << "the same thread again";
  std::thread other([&] {
    EXPECT_EQ(second->wait(50ms), MutexWait::kTimedOut);
    EXPECT_EQ(second->release().error(), kMutexErrorNotOwner);
  });
  other.join();
  EXPECT_TRUE(first->release().ok());
  EXPECT_TRUE(first->release().ok());
  EXPECT_EQ(first->release().error(), kMutexErrorNotOwner);
}

TEST(NamedMutexWin32, AProcessThatEndsOwningItAbandonsIt) {
  ostrel::testing::TempDir dir;
  const std::string name = unique_name();
  auto mine = NamedMutex::create(name, kSddl);
  ASSERT_TRUE(mine.ok());
  ProcessOptions o;
  o.executable = kChild;
  o.arguments = {"hold-mutex", name, (dir.path() / "held").string(), "exit"};
  auto child = start_process(o);
  ASSERT_TRUE(child.ok()) << child.error().text();
  EXPECT_EQ(child->process.wait().code, 0u);
  EXPECT_TRUE(query_entry(dir.path() / "held")->exists());
  EXPECT_EQ(mine->wait(60s), MutexWait::kAbandoned);
  EXPECT_TRUE(mine->release().ok());
}

TEST(NamedMutexWin32, NamesAndDescriptorsAreChecked) {
  EXPECT_EQ(NamedMutex::create("", kSddl).error(), kMutexErrorInvalidName);
  EXPECT_EQ(NamedMutex::create("Global\\a\\b", kSddl).error(), kMutexErrorInvalidName);
  EXPECT_EQ(NamedMutex::create(std::string(300, 'm'), kSddl).error(), kMutexErrorInvalidName);
  EXPECT_EQ(NamedMutex::create(unique_name(), "no descriptor").error(), kMutexErrorInvalidParameter);
}

}  // namespace
}  // namespace ostrel::platform

#endif
