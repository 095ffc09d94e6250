// The host inventory: its JSON form, the collection steps over a seeded host
// root, its failures and the host-name buffer handling.
#include "reports/inventory/inventory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "base/json_writer.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_metrics.hpp"
#include "reports/inventory/windows_inventory.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::inventory {
namespace {

namespace platform = ostrel::platform;
namespace wi = windows_inventory;
using platform::drives::DriveType;

constexpr const char* kCapabilitiesJson =
    R"("capabilities":["read_only_inspection_v1","performance_telemetry_v1","agent_force_downgrade_v1",)"
    R"("registry_batch_v1","hardware_inventory_v1","software_inventory_v1","diagnostic_bundle_v1",)"
    R"("remote_command_timeout_v1"])";

// The host layer over the test's host root, with the figures that this
// machine cannot pin (processors, memory, volume sizes, processor times)
// fixed.
class SeededHost : public wi::HostCalls {
 public:
  std::uint32_t active_processor_count() const override { return 8; }
  std::optional<platform::MemoryStatus> memory_status() const override {
    return platform::MemoryStatus{50, 17179869184, 8589934592};
  }
  std::optional<platform::drives::DiskSpace> disk_free_space(std::string_view root) const override {
    auto it = space.find(std::string(root));
    if (it == space.end()) return std::nullopt;
    return it->second;
  }
  std::optional<platform::SystemTimes> system_times() const override { return times; }

  std::map<std::string, platform::drives::DiskSpace> space = {
      {"C:\\", {100000, 512110190592, 128849018880}},
      {"G:\\", {5, 1000, 10}},
  };
  platform::SystemTimes times{1500, 4000, 1500};
};

class FixedReports : public wi::ReportSource {
 public:
  std::optional<wi::WindowsReportMetadata> system_report() override { return system; }
  std::optional<wi::StoredReport<wi::WindowsLicenseSnapshot>> license_snapshot() override { return license; }
  std::optional<wi::StoredReport<wi::WindowsUpdateScan>> update_scan() override { return updates; }

  std::optional<wi::WindowsReportMetadata> system;
  std::optional<wi::StoredReport<wi::WindowsLicenseSnapshot>> license;
  std::optional<wi::StoredReport<wi::WindowsUpdateScan>> updates;
};

class InventoryCollection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::system_metrics_seed::set_computer_name("WS-0042").ok());
  }

  Result<HostInventory, InventoryError> collect(const wi::HostCalls& host) {
    return collect_inventory(CollectionSources{&host, &reports_, &meter_, clock_.clocks().wall});
  }
  std::string collect_json(const wi::HostCalls& host) {
    auto inv = collect(host);
    EXPECT_TRUE(inv.ok()) << (inv.ok() ? "" : inv.error().message());
    if (!inv.ok()) return {};
    auto text = to_json(inv.value());
    EXPECT_TRUE(text.ok());
    return text.ok() ? text.value() : std::string();
  }

  testing::ScopedHostRoot host_root_;
  FixedReports reports_;
  wi::CpuLoadMeter meter_;
  FakeClock clock_;
};

TEST_F(InventoryCollection, GoldenFromASeededHost) {
  namespace reg = platform::registry;
  ASSERT_TRUE(platform::system_metrics_seed::set_kernel_version("10.0.22621").ok());
  ASSERT_TRUE(platform::drives::set_drive_table({
                                                    {'G', DriveType::kFixed, "g"},
                                                    {'C', DriveType::kFixed, "drive_c"},
                                                    {'D', DriveType::kCdrom, "d"},
                                                    {'E', DriveType::kFixed, "e"},  // its size cannot be read
                                                    {'F', DriveType::kRemote, "f"},
                                                })
                  .ok());
  ASSERT_TRUE(reg::seed::string_value(reg::RootKey::kLocalMachine, "HARDWARE\\DESCRIPTION\\System\\BIOS",
                                      "SystemManufacturer", "LENOVO")
                  .ok());
  ASSERT_TRUE(reg::seed::string_value(reg::RootKey::kLocalMachine, "HARDWARE\\DESCRIPTION\\System\\BIOS",
                                      "SystemProductName", " 20XW0055GE ")
                  .ok());
  platform::sessions::Session session;
  session.id = 2;
  session.user_name = u"alice";
  ASSERT_TRUE(platform::sessions::put_session(session).ok());
  ASSERT_TRUE(platform::sessions::update_session_table([](auto& t) { t.console = 2; }).ok());

  reports_.system = wi::WindowsReportMetadata{"Intel(R) Core(TM) i7-1185G7 @ 3.00GHz", "Microsoft Windows 11 Pro",
                                              "10.0.22631", "64-bit", "Professional", std::nullopt};
  reports_.license = {{1, {"licensed", "Windows(R), Professional edition"}}};
  reports_.updates = {{1699999995000, {3}}};
  (void)meter_.sample(platform::SystemTimes{1000, 3000, 1000});

  const std::string expected = std::string("{") + kCapabilitiesJson +
      R"(,"hostname":"WS-0042","manufacturer":"LENOVO","model":"20XW0055GE",)"
      R"("os":{"family":"Windows","major":10,"minor":0,"build":22621},)"
      R"("cpu_logical_count":8,"physical_memory_bytes":17179869184,)"
      R"("fixed_disks":[{"volume":"C:\\","total_bytes":512110190592,"free_bytes":128849018880},)"
      R"({"volume":"G:\\","total_bytes":1000,"free_bytes":10}],)"
      R"("user_state":"InteractiveUser",)"
      R"("windows":{"schema_version":1,"collected_at_ms":1700000000000,)"
      R"("cpu":{"name":"Intel(R) Core(TM) i7-1185G7 @ 3.00GHz","logical_processors":8,"load_percent":66.666664},)"
      R"("memory":{"total_bytes":17179869184,"available_bytes":8589934592},)"
      R"("disks":[{"mount":"C:","total_bytes":512110190592,"free_bytes":128849018880},)"
      R"({"mount":"G:","total_bytes":1000,"free_bytes":10}],)"
      R"("os":{"caption":"Microsoft Windows 11 Pro","version":"10.0.22631","build":"22621",)"
      R"("architecture":"64-bit","edition":"Professional"},)"
      R"("licensing":{"activation_state":"licensed","license_name":"Windows(R), Professional edition"},)"
      R"("updates":{"pending_count":3,"reboot_required":null,"last_scan_at_ms":1699999995000}}})";
  EXPECT_EQ(collect_json(SeededHost()), expected);
}

TEST_F(InventoryCollection, GoldenFallbacksWithoutReports) {
  // Default host root: C: only, nobody at the console, no BIOS values; the
  // first load sample gives null.
  const std::string expected = std::string("{") + kCapabilitiesJson +
      R"(,"hostname":"WS-0042","os":{"family":"Windows","major":10,"minor":0,"build":22631},)"
      R"("cpu_logical_count":8,"physical_memory_bytes":17179869184,)"
      R"("fixed_disks":[{"volume":"C:\\","total_bytes":512110190592,"free_bytes":128849018880}],)"
      R"("user_state":"NoUserOrLogin",)"
      R"("windows":{"schema_version":1,"collected_at_ms":1700000000000,)"
      R"("cpu":{"name":null,"logical_processors":8,"load_percent":null},)"
      R"("memory":{"total_bytes":17179869184,"available_bytes":8589934592},)"
      R"("disks":[{"mount":"C:","total_bytes":512110190592,"free_bytes":128849018880}],)"
      R"("os":{"caption":"Windows","version":"10.0","build":"22631","architecture":"64-bit","edition":null},)"
      R"("licensing":{"activation_state":"unknown","license_name":null},)"
      R"("updates":{"pending_count":null,"reboot_required":null,"last_scan_at_ms":null}}})";
  EXPECT_EQ(collect_json(SeededHost()), expected);
}

TEST(InventoryJson, OmittedMembersAndAppendedCapabilities) {
  HostInventory inv;
  inv.hostname = "h";
  inv.os = OsIdentity{"Windows", 10, 0, 1};
  inv.cpu_logical_count = 1;
  inv.physical_memory_bytes = 2;
  inv.user_state = UserState::kUnknown;
  EXPECT_EQ(to_json(inv).value(),
            R"({"hostname":"h","os":{"family":"Windows","major":10,"minor":0,"build":1},)"
            R"("cpu_logical_count":1,"physical_memory_bytes":2,"fixed_disks":[],"user_state":"Unknown"})");

  inv.capabilities = {"read_only_inspection_v1", "support_room_v1"};
  inv.user_state = UserState::kSecureDesktop;
  EXPECT_EQ(to_json(inv).value(),
            R"({"capabilities":["read_only_inspection_v1","support_room_v1"],"hostname":"h",)"
            R"("os":{"family":"Windows","major":10,"minor":0,"build":1},)"
            R"("cpu_logical_count":1,"physical_memory_bytes":2,"fixed_disks":[],"user_state":"SecureDesktop"})");

  EXPECT_EQ(to_json(inv.os).value(), R"({"family":"Windows","major":10,"minor":0,"build":1})");

  // Embedded in a document of the caller's.
  json::Writer w;
  w.begin_object().key("inventory");
  write_json(w, inv);
  w.field("user_state", user_state_text(inv.user_state)).end_object();
  auto text = std::move(w).finish();
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text.value().starts_with(R"({"inventory":{"capabilities":)"));
  EXPECT_TRUE(text.value().ends_with(R"("user_state":"SecureDesktop"},"user_state":"SecureDesktop"})"));
}

// One failing call at a time.
class FailingHost : public SeededHost {
 public:
  enum class Fail { kNone, kHostName, kHostNameUtf16, kVersion, kProcessors, kMemory };
  explicit FailingHost(Fail f) : fail_(f) {}

  std::uint32_t computer_name(std::span<char16_t> buffer, std::uint32_t& size) const override {
    if (fail_ == Fail::kHostName) return 5;  // access denied
    if (fail_ == Fail::kHostNameUtf16) {
      buffer[0] = u'W';
      buffer[1] = static_cast<char16_t>(0xD800);
      buffer[2] = u'\0';
      size = 2;
      return 0;
    }
    return SeededHost::computer_name(buffer, size);
  }
  std::optional<platform::OsVersionNumbers> os_version() const override {
    if (fail_ == Fail::kVersion) return std::nullopt;
    return SeededHost::os_version();
  }
  std::uint32_t active_processor_count() const override {
    return fail_ == Fail::kProcessors ? 0 : SeededHost::active_processor_count();
  }
  std::optional<platform::MemoryStatus> memory_status() const override {
    if (fail_ == Fail::kMemory) return std::nullopt;
    return SeededHost::memory_status();
  }

 private:
  Fail fail_;
};

TEST_F(InventoryCollection, FailingCallsEndTheCollection) {
  struct Case {
    FailingHost::Fail fail;
    const char* message;
  } cases[] = {
      {FailingHost::Fail::kHostName, "Windows API failed: GetComputerNameExW"},
      {FailingHost::Fail::kHostNameUtf16, "Windows API failed: GetComputerNameExW(UTF-16)"},
      {FailingHost::Fail::kVersion, "Windows API failed: RtlGetVersion"},
      {FailingHost::Fail::kProcessors, "Windows API failed: GetActiveProcessorCount"},
      {FailingHost::Fail::kMemory, "Windows API failed: GlobalMemoryStatusEx"},
  };
  for (const auto& c : cases) {
    auto inv = collect(FailingHost(c.fail));
    ASSERT_FALSE(inv.ok()) << c.message;
    EXPECT_EQ(inv.error().kind(), InventoryError::Kind::kWindowsApi);
    EXPECT_EQ(inv.error().message(), c.message);
  }
  EXPECT_EQ(InventoryError::unsupported().message(), "inventory collection is unsupported on this platform");

  // A malformed version setting of the host root is the same failure.
  ASSERT_TRUE(platform::system_metrics_seed::set_kernel_version("ten").ok());
  auto inv = collect(SeededHost());
  ASSERT_FALSE(inv.ok());
  EXPECT_EQ(inv.error().message(), "Windows API failed: RtlGetVersion");
}

// The computer-name call with its Win32 buffer contract, over a name of any
// length, counting the calls; `lie` makes the answer to a short buffer
// report a wrong size.
class HostNameHost : public SeededHost {
 public:
  HostNameHost(std::u16string name, std::optional<std::uint32_t> lie = std::nullopt)
      : name_(std::move(name)), lie_(lie) {}
  std::uint32_t computer_name(std::span<char16_t> buffer, std::uint32_t& size) const override {
    ++calls;
    if (size > buffer.size()) return platform::kErrorInvalidParameter;
    if (name_.size() + 1 > size) {
      size = lie_.value_or(static_cast<std::uint32_t>(name_.size() + 1));
      return platform::kErrorMoreData;
    }
    std::memcpy(buffer.data(), name_.data(), name_.size() * 2);
    buffer[name_.size()] = u'\0';
    size = static_cast<std::uint32_t>(name_.size());
    return 0;
  }
  mutable int calls = 0;

 private:
  std::u16string name_;
  std::optional<std::uint32_t> lie_;
};

TEST_F(InventoryCollection, HostNameLongerThanTheBufferIsAskedForAgain) {
  struct Case {
    const char* name;
    std::size_t units;
    std::optional<std::uint32_t> lie;
    std::optional<std::size_t> hostname_units;  // nullopt: "GetComputerNameExW"
    int calls;
  } cases[] = {
      {"fits", 255, std::nullopt, 255, 1},
      {"one unit too long for the NUL", 256, std::nullopt, 256, 2},
      {"300 units", 300, std::nullopt, 300, 2},
      {"needed size no larger than the buffer", 300, 200u, std::nullopt, 1},
      {"needed size beyond any name", 300, 1u << 20, std::nullopt, 1},
      {"needed size still too small", 300, 280u, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostNameHost host(std::u16string(c.units, u'n'), c.lie);
    auto inv = collect(host);
    EXPECT_EQ(host.calls, c.calls);
    if (c.hostname_units) {
      ASSERT_TRUE(inv.ok());
      EXPECT_EQ(inv->hostname, std::string(*c.hostname_units, 'n'));
    } else {
      ASSERT_FALSE(inv.ok());
      EXPECT_EQ(inv.error().message(), "Windows API failed: GetComputerNameExW");
    }
  }

  // The same through the host layer's own call.
  ASSERT_TRUE(platform::system_metrics_seed::set_computer_name(std::string(300, 'x')).ok());
  auto inv = collect(SeededHost());
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(inv->hostname, std::string(300, 'x'));
}

class SessionHost : public SeededHost {
 public:
  SessionHost(std::uint32_t id, std::optional<std::vector<std::uint8_t>> user) : id_(id), user_(std::move(user)) {}
  std::uint32_t active_console_session_id() const override { return id_; }
  std::optional<std::vector<std::uint8_t>> session_user_name(std::uint32_t) const override { return user_; }

 private:
  std::uint32_t id_;
  std::optional<std::vector<std::uint8_t>> user_;
};

TEST_F(InventoryCollection, UserStateFromTheConsoleSession) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    std::uint32_t id;
    std::optional<Bytes> user;
    UserState state;
  } cases[] = {
      {"a user", 1, Bytes{'a', 0, 'l', 0, 0, 0}, UserState::kInteractiveUser},
      {"no console session", 0xFFFFFFFF, Bytes{'a', 0, 0, 0}, UserState::kNoUserOrLogin},
      {"empty name", 1, Bytes{0, 0}, UserState::kNoUserOrLogin},
      {"one byte", 1, Bytes{'a'}, UserState::kNoUserOrLogin},
      {"empty buffer", 1, Bytes{}, UserState::kNoUserOrLogin},
      {"query failed", 1, std::nullopt, UserState::kNoUserOrLogin},
      {"session 0", 0, Bytes{'S', 0, 0, 0}, UserState::kInteractiveUser},
  };
  for (const auto& c : cases) {
    auto inv = collect(SessionHost(c.id, c.user));
    ASSERT_TRUE(inv.ok()) << c.name;
    EXPECT_EQ(inv->user_state, c.state) << c.name;
  }
}

TEST(SystemInventoryCollector, CollectsThisMachine) {
  testing::ScopedHostRoot host;
  SystemInventoryCollector collector;
  InventoryCollector& as_interface = collector;
  auto inv = as_interface.collect();
  ASSERT_TRUE(inv.ok()) << inv.error().message();
  EXPECT_FALSE(inv->hostname.empty());
  EXPECT_GT(inv->cpu_logical_count, 0u);
  EXPECT_GT(inv->physical_memory_bytes, 0u);
  ASSERT_FALSE(inv->fixed_disks.empty());
  EXPECT_EQ(inv->fixed_disks[0].volume, "C:\\");
  EXPECT_GT(inv->fixed_disks[0].total_bytes, 0u);
  ASSERT_TRUE(inv->windows.has_value());
  EXPECT_EQ(inv->windows->disks.at(0).mount, "C:");
  EXPECT_EQ(inv->capabilities.size(), std::size(kCapabilities));
  EXPECT_TRUE(to_json(inv.value()).ok());
  // The background refreshes it started end before the host root goes.
  EXPECT_TRUE(windows_inventory::process_report_caches().wait_until_idle(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace ostrel::core::inventory
