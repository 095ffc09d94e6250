// The hardware and software inventories: the argument and gate rules, the
// PowerShell stand-in's documents (software with products that the
// msiexec.exe stand-in installed from wixl-built packages), scripted
// PowerShell programs for every helper failure and the output limits, the
// MSI merge and the size cut.
#include "reports/device_inventory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "msi_packages.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/msi.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "scoped_environment.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::device_inventory {
namespace {

namespace fs = std::filesystem;
namespace platform = ostrel::platform;
using platform::SystemProgram;
using namespace std::chrono_literals;

constexpr const char* kUserSid = "S-1-5-21-1004336348-1177238915-682003330-1001";

json::Value parse(std::string_view text) { return json::parse(text).value(); }
std::string compact(const json::Value& v) { return json::write_compact(v).value_or("(unwritable)"); }

class DeviceInventory : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set_real_pause(50us);
    // The fake wall clock dates the documents; waits are real, as the
    // children are: a fake 45 s can pass before one on a loaded machine exits.
    options_.clocks = system_clocks();
    options_.clocks.wall = clock_.clocks().wall;
  }

  void install_standin() {
    auto installed = platform::install_system_program(SystemProgram::kPowerShell, OSTREL_POWERSHELL_STANDIN);
    ASSERT_TRUE(installed.ok()) << installed.error().message;
  }
  // A shell script as powershell.exe, standing in for a misbehaving one.
  void install_script(const std::string& body) {
    const fs::path script = scratch_.path() / "powershell.sh";
    testing::write_file(script, "#!/bin/sh\n" + body + "\n");
    ASSERT_TRUE(platform::install_system_program(SystemProgram::kPowerShell, script).ok());
  }

  Result<json::Value, std::string> software() { return collect_software(json::Object{}, stop_, authorize_, options_); }
  Result<json::Value, std::string> hardware() { return collect_hardware(json::Object{}, stop_, authorize_, options_); }

  testing::ScopedHostRoot root_;
  testing::ScopedEnvironment system_root_{{{"SystemRoot", std::nullopt}}};
  testing::TempDir scratch_;
  FakeClock clock_;
  CollectOptions options_;
  std::atomic<bool> stop_{false};
  int authorizations_ = 0;
  Authorize authorize_ = [this] {
    ++authorizations_;
    return true;
  };
};

TEST_F(DeviceInventory, ArgumentsAndGatesBeforeAnythingStarts) {
  // No PowerShell is installed: reaching the start would say "unavailable".
  for (const char* arguments : {R"({"a":1})", "[]", "null", "{\"\":null}"}) {
    auto r = collect_hardware(parse(arguments), stop_, authorize_, options_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kInvalidArguments) << arguments;
  }
  EXPECT_EQ(authorizations_, 0);
  core::request_stop(stop_);
  EXPECT_EQ(software().error(), kCancelled);
  stop_ = false;
  authorize_ = [] { return false; };
  EXPECT_EQ(hardware().error(), kAuthorizationLost);
  authorize_ = [] { return true; };
  EXPECT_EQ(hardware().error(), kHelperUnavailable);  // not installed
}

TEST_F(DeviceInventory, PowerShellComesFromTheSystemDirectoryWhateverSystemRootSays) {
  const fs::path planted = scratch_.path() / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  fs::create_directories(planted.parent_path());
  testing::write_file(planted, "#!/bin/sh\necho '{\"items\":[],\"sources\":[],\"planted\":true}'\n");
  fs::permissions(planted, fs::perms::owner_all);
  platform::set_env("SystemRoot", scratch_.path().string());
  EXPECT_EQ(hardware().error(), kHelperUnavailable) << "nothing below the system directory";
  install_script(R"(echo '{"items":[],"sources":[]}')");
  auto doc = hardware();
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->find("planted"), nullptr);
}

TEST_F(DeviceInventory, EveryScriptedPowerShellReturnsWithinItsTimeOut) {
  options_.timeout = 8s;
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: a document
  };
  const Case cases[] = {
      {"prints and exits", R"(echo '{"items":[],"sources":[]}')", ""},
      {"exits leaving a background child on the pipes", R"(sleep 60 & echo '{"items":[],"sources":[]}')", ""},
      {"never exits", "exec sleep 60", std::string(kHelperTimeout)},
      {"floods the pipe", R"(printf '{"items":[],"sources":[]}'; head -c 40000000 /dev/zero | tr '\0' ' ')", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_script(c.body);
    const auto began = std::chrono::steady_clock::now();
    auto r = hardware();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 25s);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(DeviceInventory, TheStopFlagEndsTheWaitPromptly) {
  install_script("sleep 15 & exec sleep 15");
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    std::this_thread::sleep_for(1s);
    stopped_at = std::chrono::steady_clock::now();
    core::request_stop(stop_);
  });
  auto r = software();
  const auto ended_at = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kCancelled);
  EXPECT_LT(ended_at - stopped_at, 8s);
}

TEST_F(DeviceInventory, SoftwareDocumentCarriesTheInstalledProductsWithTheirUninstallEntriesMergedAway) {
  install_standin();
  ASSERT_TRUE(testing::install_msiexec_standin());
  testing::write_file(platform::msi::standin::behaviour_file(),
                      std::string(R"({"user_sid":")") + kUserSid + R"(","user_name":"ada"})");
  for (const char* name : {"machine-tool-1", "user-notes"}) {
    auto package = testing::build_msi_package(name, scratch_.path());
    ASSERT_TRUE(package) << package.error();
    ASSERT_EQ(testing::run_msiexec({"/i", package->string(), "/qn", "/norestart"}).value_or(1), 0u) << name;
  }
  // An entry of another installer, with the same name in a 32-bit view.
  namespace reg = platform::registry;
  const std::string other = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other";
  ASSERT_TRUE(reg::seed::string_value(reg::RootKey::kLocalMachine, other, "DisplayName", "Other App").ok());
  ASSERT_TRUE(reg::seed::string_value(reg::RootKey::kLocalMachine, other, "DisplayVersion", "9").ok());

  auto doc = software();
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->find("collected_at_ms")->as_number().as_u64(), clock_.wall_ms());
  EXPECT_EQ(doc->find("partial")->as_bool(), true);
  EXPECT_EQ(doc->find("schema_version")->as_number().as_u64(), 1u);

  std::vector<std::string> items;
  for (const json::Value& item : doc->find("items")->as_array()) items.push_back(compact(item));
  const std::vector<std::string> expected = {
      R"({"category":"uninstall","install_date":null,"msi":false,"name":"Other App","product_code":"Other",)"
      R"("publisher":null,"status":"installed","version":"9"})",
      R"({"category":"loaded_users","count":1,"status":"available"})",
      std::string(R"({"category":"msi","install_context":"machine","install_date":")") +
          platform::msi::standin::registered_products()[0].install_date +
          R"(","name":"Ostrel Test Tool","product_code":"{6F9A3C1E-2B4D-4E8F-9A1B-3C5D7E9F1A2B}",)"
          R"("publisher":"Ostrel Test Vendor","status":"installed","version":"1.0.0"})",
      std::string(R"({"category":"msi","install_context":"user_unmanaged","install_date":")") +
          platform::msi::standin::registered_products()[1].install_date +
          R"(","name":"Ostrel Test Notes","product_code":"{8B1C5E30-4D6F-4A01-9C3D-5E7F9A1B3C4D}",)"
          R"("publisher":"Ostrel Notes Vendor","status":"installed","version":"3.1.4"})",
  };
  EXPECT_EQ(items, expected);
  EXPECT_EQ(compact(*doc->find("sources")),
            R"([{"item_count":3,"item_limit_per_path":1500,"loaded_user_hives_only":true,)"
            R"("name":"uninstall_registry_32_64_loaded_users","status":"loaded_hives_only","unloaded_hives_omitted":true},)"
            R"({"identity_values_omitted":true,"item_count":1,"name":"loaded_user_profiles","status":"available"},)"
            R"({"item_count":0,"item_limit":2000,"name":"appx_all_users","status":"available","user_identifiers_omitted":true},)"
            R"({"item_count":2,"item_limit":1000,"name":"windows_installer_all_contexts","status":"available",)"
            R"("user_identifiers_omitted":true}])");
  // Re-authorized at the start, at once in the watch loop, in the MSI step and at the end.
  EXPECT_GE(authorizations_, 4);
}

TEST_F(DeviceInventory, HardwareDocumentOfThisMachine) {
  install_standin();
  auto doc = hardware();
  ASSERT_TRUE(doc.ok()) << doc.error();
  std::vector<std::string> names;
  for (const json::Value& s : doc->find("sources")->as_array()) names.push_back(s.find("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"win32_pnp_signed_driver", "win32_pnp_devices_without_signed_driver",
                                             "win32_computer_system", "win32_baseboard", "win32_bios",
                                             "win32_processor", "win32_physical_memory", "win32_disk_drive",
                                             "win32_video_controller", "win32_network_adapter"}));
  bool system = false, cpu = false;
  for (const json::Value& item : doc->find("items")->as_array()) {
    const std::string& category = item.find("category")->as_string();
    system = system || category == "system";
    cpu = cpu || category == "cpu";
    if (category == "system") {
      EXPECT_GT(item.find("physical_memory_bytes")->as_number().as_u64().value_or(0), 0u);
    }
  }
  EXPECT_TRUE(system);
  EXPECT_TRUE(cpu);
  EXPECT_NE(doc->find("collected_at_ms")->as_number().as_u64(), 0u);
}

TEST_F(DeviceInventory, ScriptedPowerShellFailures) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: a document
  };
  const Case cases[] = {
      {"prints nothing", "exit 0", std::string(kHelperInvalidOutput)},
      {"prints an array", "echo '[1]'", std::string(kHelperInvalidOutput)},
      {"valid JSON, exit 1", R"(echo '{"items":[],"sources":[]}'; exit 1)", std::string(kHelperFailed)},
      {"items not a list", R"(echo '{"items":{},"sources":[]}')", std::string(kHelperInvalidOutput)},
      {"noisy standard error", R"(head -c 200000 /dev/zero >&2; echo '{"items":[],"sources":[]}')", ""},
      {"16 MiB cut inside the document", R"(printf '{"items":["'; head -c 16777216 /dev/zero | tr '\0' x; printf '"]}')",
       std::string(kHelperInvalidOutput)},
      {"16 MiB cut in trailing blanks", R"(printf '{"items":[],"sources":[]}'; head -c 16777216 /dev/zero | tr '\0' ' ')",
       ""},
  };
  for (const Case& c : cases) {
    install_script(c.body);
    auto r = hardware();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      const json::Value* partial = r->find("partial");
      EXPECT_EQ(partial && partial->as_bool(), c.name == std::string("16 MiB cut in trailing blanks")) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST_F(DeviceInventory, HangingPowerShellIsKilledAtTheTimeOutOrWhenAuthorizationEnds) {
  // exec: PowerShell itself hangs. The fake clock's 45 s pass at once.
  options_.clocks = clock_.clocks();
  install_script("exec sleep 60");
  const auto started = clock_.monotonic_now();
  EXPECT_EQ(hardware().error(), kHelperTimeout);
  EXPECT_GE(clock_.monotonic_now() - started, kHelperTimeoutSpan);
  // About once a second of the 45 s.
  EXPECT_GE(authorizations_, 45);
  EXPECT_LE(authorizations_, 49);

  int calls = 0;
  authorize_ = [&] { return ++calls < 3; };
  EXPECT_EQ(hardware().error(), kAuthorizationLost);
  EXPECT_EQ(calls, 3);
  std::atomic<bool>* stop = &stop_;
  authorize_ = [stop, n = 0]() mutable {
    if (++n == 3) core::request_stop(*stop);
    return true;
  };
  EXPECT_EQ(hardware().error(), kCancelled);
}

TEST_F(DeviceInventory, ItemsBeyondTheSizeBoundAreCutAndMarked) {
  // 9 items of 1 MiB each: 8 fit under 8386560 bytes with the base, the rest
  // is cut; a small item after them still fits.
  const fs::path fixture = scratch_.path() / "document.json";
  std::string text = R"({"items":[)";
  for (int i = 0; i < 9; ++i) text += R"({"category":"x","pad":")" + std::string(1 << 20, 'p') + R"("},)";
  text += R"({"category":"small"}],"partial":false,"schema_version":1,"collected_at_ms":0,)"
          R"("sources":[{"name":"a","status":"available"},{"name":"b","status":"truncated"}]})";
  testing::write_file(fixture, text);
  install_script("cat '" + fixture.string() + "'");
  auto doc = hardware();
  ASSERT_TRUE(doc.ok()) << doc.error();
  const auto& items = doc->find("items")->as_array();
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items.back().find("category")->as_string(), "small");
  EXPECT_TRUE(doc->find("partial")->as_bool());
  EXPECT_EQ(compact(*doc->find("sources")),
            R"([{"item_rows_omitted_due_to_size_limit":2,"name":"a","status":"truncated_to_size_limit"},)"
            R"({"item_rows_omitted_due_to_size_limit":2,"name":"b","status":"truncated"}])");
  EXPECT_LE(compact(*doc).size(), kDocumentLimit);
}

TEST(BoundInventoryItems, Boundaries) {
  // A base document and one item that lands exactly on the limit.
  json::Value doc = parse(R"({"items":[],"sources":[]})");
  const std::size_t base = compact(doc).size();
  const std::size_t item_overhead = compact(json::Value(json::Object{{"p", ""}})).size();
  auto item = [](std::size_t pad) { return json::Value(json::Object{{"p", std::string(pad, 'x')}}); };
  doc.find("items")->as_array() = {item(kItemsLimit - base - item_overhead)};
  ASSERT_TRUE(bound_inventory_items(doc).ok());
  EXPECT_EQ(doc.find("items")->as_array().size(), 1u);
  EXPECT_EQ(doc.find("partial"), nullptr);
  // One byte more and it goes; the comma of a second item counts.
  doc.find("items")->as_array() = {item(kItemsLimit - base - item_overhead + 1)};
  ASSERT_TRUE(bound_inventory_items(doc).ok());
  EXPECT_TRUE(doc.find("items")->as_array().empty());
  EXPECT_TRUE(doc.find("partial")->as_bool());
  doc = parse(R"({"items":[],"sources":[]})");
  doc.find("items")->as_array() = {item(kItemsLimit - base - 2 * item_overhead - 1), item(0)};
  ASSERT_TRUE(bound_inventory_items(doc).ok());
  EXPECT_EQ(doc.find("items")->as_array().size(), 2u);
  doc.find("items")->as_array() = {item(kItemsLimit - base - 2 * item_overhead), item(0)};
  ASSERT_TRUE(bound_inventory_items(doc).ok());
  EXPECT_EQ(doc.find("items")->as_array().size(), 1u);

  json::Value huge = parse(R"({"items":[],"sources":[]})");
  huge.as_object().push_back({"pad", std::string(kDocumentLimit, 'x')});
  EXPECT_EQ(bound_inventory_items(huge).error(), kExceedsSizeLimit);
  json::Value no_items = parse(R"({"items":{}})");
  EXPECT_EQ(bound_inventory_items(no_items).error(), kHelperInvalidOutput);
}

TEST(MergeMsiProducts, UninstallEntriesOfEnumeratedProductsGo) {
  json::Value doc = parse(R"({"items":[
      {"category":"uninstall","msi":true,"product_code":"{abc}"},
      {"category":"uninstall","msi":false,"product_code":"{ABC}"},
      {"category":"uninstall","msi":true,"product_code":"{ABCD}"},
      {"category":"appx","msi":true,"product_code":"{ABC}"}],"partial":false,"sources":[]})");
  MsiProducts products;
  products.items.push_back(json::Object{{"category", "msi"}, {"product_code", "{ABC}"}});
  merge_msi_products(doc, products);
  EXPECT_EQ(compact(*doc.find("items")),
            R"([{"category":"uninstall","msi":false,"product_code":"{ABC}"},)"
            R"({"category":"uninstall","msi":true,"product_code":"{ABCD}"},)"
            R"({"category":"appx","msi":true,"product_code":"{ABC}"},{"category":"msi","product_code":"{ABC}"}])");
  EXPECT_FALSE(doc.find("partial")->as_bool());

  json::Value full = parse(R"({"items":[],"partial":false,"sources":[]})");
  MsiProducts many;
  many.items.assign(1000, json::Object{{"category", "msi"}});
  many.incomplete = true;
  merge_msi_products(full, many);
  EXPECT_TRUE(full.find("partial")->as_bool());
  EXPECT_EQ(compact(*full.find("sources")),
            R"([{"item_count":1000,"item_limit":1000,"name":"windows_installer_all_contexts","status":"truncated",)"
            R"("user_identifiers_omitted":true}])");

  // Without a "partial" member yet (adding it moves the members).
  json::Value failed = parse(R"({"items":[],"sources":[{"name":"a"}]})");
  merge_msi_products(failed, Result<MsiProducts, std::string>(fail(std::string(kCancelled))));
  EXPECT_TRUE(failed.find("partial")->as_bool());
  EXPECT_EQ(compact(*failed.find("sources")),
            R"([{"name":"a"},{"error":"enumeration_failed","name":"windows_installer_all_contexts","status":"unavailable"}])");
}

TEST(MsiEnumeration, StatesContextsAndGates) {
  testing::ScopedHostRoot root;
  namespace standin = platform::msi::standin;
  standin::ProductRegistration machine;
  machine.product_code = "{AAAAAAAA-0000-4000-8000-000000000001}";
  machine.product_name = "Machine Product";
  ASSERT_TRUE(standin::register_product(machine));
  standin::ProductRegistration managed = machine;
  managed.product_code = "{BBBBBBBB-0000-4000-8000-000000000002}";
  managed.context = platform::msi::kContextUserManaged;
  managed.user_sid = kUserSid;
  managed.product_name = "Managed Product";
  ASSERT_TRUE(standin::register_product(managed));

  std::atomic<bool> stop{false};
  FakeClock clock;
  auto products = enumerate_msi_products(stop, [] { return true; }, *clock.clocks().monotonic);
  ASSERT_TRUE(products.ok());
  EXPECT_FALSE(products->incomplete);
  ASSERT_EQ(products->items.size(), 2u);
  EXPECT_EQ(products->items[0].find("install_context")->as_string(), "machine");
  EXPECT_EQ(products->items[1].find("install_context")->as_string(), "user_managed");
  EXPECT_EQ(products->items[1].find("name")->as_string(), "Managed Product");
  EXPECT_EQ(products->items[1].find("install_date")->as_string(), "");

  EXPECT_EQ(enumerate_msi_products(stop, [] { return false; }, *clock.clocks().monotonic).error(), kAuthorizationLost);
  core::request_stop(stop);
  EXPECT_EQ(enumerate_msi_products(stop, [] { return true; }, *clock.clocks().monotonic).error(), kCancelled);
  for (std::uint32_t c : {1u, 2u, 3u, 4u, 0u}) {
    EXPECT_EQ(install_context_text(c), c == 1 ? "user_managed" : c == 2 ? "user_unmanaged" : c == 4 ? "machine" : "unknown");
  }
}

TEST(NowMs, ClampsBeforeTheEpoch) {
  FakeClock clock;
  clock.set_wall(std::chrono::system_clock::time_point{} - 5s);
  EXPECT_EQ(now_ms(*clock.clocks().wall), 0u);
  clock.set_wall_ms(1700000000123);
  EXPECT_EQ(now_ms(*clock.clocks().wall), 1700000000123u);
}

}  // namespace
}  // namespace ostrel::core::device_inventory
