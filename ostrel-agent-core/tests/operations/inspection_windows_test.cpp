// Inspection pages: services from an in-memory manager (and once from this
// host's service table), processes from a fake snapshot, registry keys from
// the registry stand-in, and the size budget that cuts every page.
#include "operations/inspection/windows.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::inspection {
namespace {

namespace sc = platform::service_control;
namespace reg = platform::registry;

std::string text(const json::Value& v) { return write_document(v).value_or("(unwritable)"); }

sc::ServiceEntry service(std::string name, std::string display, std::uint32_t state = sc::kServiceRunning,
                         std::uint32_t pid = 0) {
  sc::ServiceEntry e;
  e.service_name = std::move(name);
  e.display_name = std::move(display);
  e.status.status.current_state = state;
  e.status.process_id = pid;
  return e;
}

std::vector<sc::ServiceEntry> services(std::size_t count) {
  std::vector<sc::ServiceEntry> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(service("svc" + std::to_string(i), "Service " + std::to_string(i)));
  return out;
}

// A manager that hands out another one and lets a test spoil its answers.
class SpoilingManager final : public sc::ServiceManager {
 public:
  explicit SpoilingManager(sc::FakeServiceManager* inner) : inner_(inner) {}
  std::function<void(std::span<std::uint8_t>, sc::EnumServicesAnswer&)> spoil;
  sc::EnumServicesAnswer enumerate(std::uint32_t type, std::uint32_t state, std::span<std::uint8_t> buffer,
                                   std::uint32_t& resume) override {
    auto answer = inner_->enumerate(type, state, buffer, resume);
    if (spoil) spoil(buffer, answer);
    return answer;
  }

 private:
  sc::FakeServiceManager* inner_;
};

class InspectionServices : public ::testing::Test {
 protected:
  windows::Sources sources() {
    windows::Sources s;
    s.open_service_manager = [this]() -> Result<std::unique_ptr<sc::ServiceManager>, sc::ScmError> {
      ++opened_;
      if (refuse_open_) return fail(sc::ScmError::of(sc::kErrorAccessDenied));
      auto m = std::make_unique<SpoilingManager>(&manager_);
      m->spoil = spoil_;
      return std::unique_ptr<sc::ServiceManager>(std::move(m));
    };
    return s;
  }
  Result<json::Value, std::string> page(std::uint32_t cursor, std::uint16_t page_size) {
    return windows::execute(InspectionQuery{ServicesQuery{cursor, page_size}}, sources());
  }
  std::string error_of(std::uint32_t cursor, std::uint16_t page_size) {
    auto p = page(cursor, page_size);
    return p.ok() ? "(a page)" : p.error();
  }

  sc::FakeServiceManager manager_;
  std::function<void(std::span<std::uint8_t>, sc::EnumServicesAnswer&)> spoil_;
  bool refuse_open_ = false;
  int opened_ = 0;
};

TEST_F(InspectionServices, PagesChainByNextCursorToTheEnd) {
  manager_.entries = services(120);
  manager_.entries[3] = service("Späť", "Dienst \"3\"\n", sc::kServiceStopped, 0);
  manager_.entries[4].status.process_id = 4242;
  manager_.entries[4].status.status.service_type = sc::kServiceWin32ShareProcess;

  auto first = page(0, 0);
  ASSERT_TRUE(first.ok()) << first.error();
  const json::Array& items = first->find("items")->as_array();
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(text(items[3]),
            R"({"display_name":"Dienst \"3\"\n","name":"Späť","process_id":0,"service_type":16,"state":1})");
  EXPECT_EQ(text(items[4]),
            R"({"display_name":"Service 4","name":"svc4","process_id":4242,"service_type":32,"state":4})");
  EXPECT_EQ(text(*first->find("next_cursor")), "50");
  EXPECT_EQ(first->find("context")->as_string(), "LocalSystem");
  EXPECT_EQ(first->find("kind")->as_string(), "services");
  EXPECT_FALSE(first->find("truncated")->as_bool());

  // Follow the cursors: every service once, in order, then null.
  std::vector<std::string> names;
  json::Value cursor(0);
  int pages = 0;
  while (!cursor.is_null()) {
    auto p = page(static_cast<std::uint32_t>(*cursor.as_number().as_u64()), 30);
    ASSERT_TRUE(p.ok()) << p.error();
    for (const json::Value& item : p->find("items")->as_array()) names.push_back(item.find("name")->as_string());
    cursor = *p->find("next_cursor");
    ++pages;
  }
  EXPECT_EQ(pages, 4);
  ASSERT_EQ(names.size(), 120u);
  EXPECT_EQ(names[119], "svc119");

  // A page that ends at the last entry has no next cursor; one more entry gives one.
  manager_.entries = services(100);
  EXPECT_TRUE(page(50, 50)->find("next_cursor")->is_null());
  manager_.entries = services(101);
  EXPECT_EQ(text(*page(50, 50)->find("next_cursor")), "100");
  // Beyond the end: an empty page.
  EXPECT_TRUE(page(500, 10)->find("items")->as_array().empty());
}

TEST_F(InspectionServices, ManyBatchesWithTheResumeHandle) {
  manager_.entries = services(40);
  manager_.switches.entries_per_call = 7;
  auto p = page(10, 20);
  ASSERT_TRUE(p.ok()) << p.error();
  const json::Array& items = p->find("items")->as_array();
  ASSERT_EQ(items.size(), 20u);
  EXPECT_EQ(items.front().find("name")->as_string(), "svc10");
  EXPECT_EQ(items.back().find("name")->as_string(), "svc29");
  EXPECT_EQ(text(*p->find("next_cursor")), "30");
  // Entry 30 shows that more exist; the scan stops in the fifth batch.
  EXPECT_EQ(manager_.resume_handles, (std::vector<std::uint32_t>{0, 7, 14, 21, 28}));
  EXPECT_EQ(opened_, 1);
}

TEST_F(InspectionServices, BufferRequests) {
  manager_.entries = services(3);
  // Asked for 100000 bytes: once more, exactly that, from the same place.
  manager_.switches.demand = sc::EnumerationSwitches::Demand{100000, 100000};
  auto p = page(0, 0);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->find("items")->as_array().size(), 3u);
  EXPECT_EQ(manager_.buffer_sizes, (std::vector<std::size_t>{65536, 100000}));
  EXPECT_EQ(manager_.resume_handles, (std::vector<std::uint32_t>{0, 0}));

  manager_.switches.demand = sc::EnumerationSwitches::Demand{262145, 262145};
  EXPECT_EQ(error_of(0, 0), kServiceBufferLimit);
  manager_.switches.demand = sc::EnumerationSwitches::Demand{262144, 262144};
  EXPECT_TRUE(page(0, 0).ok());
  manager_.switches.demand = sc::EnumerationSwitches::Demand{65536, UINT32_MAX};
  EXPECT_EQ(error_of(0, 0), kServiceEnumerationUnavailable);
  // Grown once, and still refused.
  manager_.switches.demand = sc::EnumerationSwitches::Demand{70000, UINT32_MAX};
  EXPECT_EQ(error_of(0, 0), kServiceEnumerationUnavailable);
}

TEST_F(InspectionServices, ABatchThatDoesNotAdvance) {
  manager_.entries = services(10);
  manager_.switches.entries_per_call = 2;
  manager_.switches.resume_stalls = true;
  EXPECT_EQ(error_of(0, 0), kServiceNoProgress);
}

TEST_F(InspectionServices, SpoiledRecords) {
  manager_.entries = services(2);
  struct Case {
    const char* name;
    std::function<void(std::span<std::uint8_t>, sc::EnumServicesAnswer&)> spoil;
    std::string_view message;
  } cases[] = {
      {"more records than the buffer holds",
       [](std::span<std::uint8_t>, sc::EnumServicesAnswer& a) { a.services_returned = 65536 / 56 + 1; },
       kServiceEntryBounds},
      {"an odd name pointer",
       [](std::span<std::uint8_t> b, sc::EnumServicesAnswer&) { b[sc::kEnumServiceNameOffset] |= 1; },
       kServiceNameUnavailable},
      {"a display name pointer before the buffer",
       [](std::span<std::uint8_t> b, sc::EnumServicesAnswer&) {
         const std::uint64_t before = reinterpret_cast<std::uintptr_t>(b.data()) - 64;
         std::memcpy(b.data() + sc::kEnumServiceDisplayNameOffset, &before, 8);
       },
       kServiceNameUnavailable},
      {"a name pointer at the buffer's end",
       [](std::span<std::uint8_t> b, sc::EnumServicesAnswer&) {
         const std::uint64_t end = reinterpret_cast<std::uintptr_t>(b.data() + b.size());
         std::memcpy(b.data() + sc::kEnumServiceNameOffset, &end, 8);
       },
       kServiceNameUnavailable},
      {"a name without its NUL before the end",
       [](std::span<std::uint8_t> b, sc::EnumServicesAnswer&) {
         const std::uint64_t last = reinterpret_cast<std::uintptr_t>(b.data() + b.size() - 2);
         b[b.size() - 2] = 'x';
         b[b.size() - 1] = 0;
         std::memcpy(b.data() + sc::kEnumServiceNameOffset, &last, 8);
       },
       kServiceNameBounds},
  };
  for (const Case& c : cases) {
    spoil_ = c.spoil;
    EXPECT_EQ(error_of(0, 0), c.message) << c.name;
  }
  spoil_ = nullptr;
  manager_.entries = {service(std::string(255, 'n'), std::string(511, 'd'))};
  EXPECT_TRUE(page(0, 0).ok()) << "names just within their bounds";
  manager_.entries = {service(std::string(256, 'n'), "d")};
  EXPECT_EQ(error_of(0, 0), kServiceNameBounds);
  manager_.entries = {service("n", std::string(512, 'd'))};
  EXPECT_EQ(error_of(0, 0), kServiceNameBounds);
  refuse_open_ = true;
  EXPECT_EQ(error_of(0, 0), kServiceManagerUnavailable);
}

TEST_F(InspectionServices, ScanAndBatchLimits) {
  manager_.entries.assign(100001, service("s", "d"));  // short names: few, large batches
  EXPECT_EQ(error_of(99990, 20), kServiceScanLimit);
  auto p = page(99990, 9);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->find("items")->as_array().size(), 9u);
  EXPECT_EQ(text(*p->find("next_cursor")), "99999");

  manager_.entries = services(3000);
  manager_.switches.entries_per_call = 1;
  manager_.buffer_sizes.clear();
  EXPECT_EQ(error_of(2500, 10), kServicePageLimit);
  EXPECT_EQ(manager_.buffer_sizes.size(), 2048u);
}

TEST(InspectionServiceTable, TheHostsTableAnswersThroughTheSameRecords) {
  testing::ScopedHostRoot host;
  for (const char* name : {"Beta", "alpha", "Gamma"}) {
    sc::ServiceConfig config;
    config.service_name = name;
    config.display_name = std::string("The ") + name + " service";
    config.binary_path = "/bin/true";
    ASSERT_TRUE(sc::create_service(config).ok());
  }
  sc::EnumerationSwitches two;
  two.entries_per_call = 2;
  sc::set_enumeration_switches(two);
  auto p = windows::execute(InspectionQuery{ServicesQuery{0, 0}});
  sc::set_enumeration_switches({});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(text(*p),
            R"({"context":"LocalSystem","items":[)"
            R"({"display_name":"The alpha service","name":"alpha","process_id":0,"service_type":16,"state":1},)"
            R"({"display_name":"The Beta service","name":"Beta","process_id":0,"service_type":16,"state":1},)"
            R"({"display_name":"The Gamma service","name":"Gamma","process_id":0,"service_type":16,"state":1}],)"
            R"("kind":"services","next_cursor":null,"truncated":false})");

  sc::set_enumeration_switches({std::nullopt, false, sc::EnumerationSwitches::Demand{300000, 300000}});
  auto refused = windows::execute(InspectionQuery{ServicesQuery{0, 0}});
  sc::set_enumeration_switches({});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kServiceBufferLimit);

  // A host root where no service was ever created lists none.
  testing::ScopedHostRoot empty;
  auto none = windows::execute(InspectionQuery{ServicesQuery{0, 0}});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->find("items")->as_array().empty());
}

TEST(InspectionProcesses, PagesFromTheSnapshot) {
  platform::FakeProcessTable table;
  for (std::uint32_t pid = 1; pid <= 7; ++pid) table.add(pid * 4, 1, u"proc" + std::u16string(1, u'0' + pid) + u".exe");
  platform::ProcessEntry full;
  full.pid = 99;
  full.parent_pid = 4;
  full.thread_count = 12;
  full.exe_file.fill(u'x');  // fills the field: no NUL
  table.add_entry(full);
  windows::Sources sources;
  sources.processes = &table;
  auto page = [&](std::uint32_t cursor, std::uint16_t size) {
    return windows::execute(InspectionQuery{ProcessesQuery{cursor, size}}, sources);
  };

  auto first = page(0, 3);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(text(*first),
            R"({"context":"LocalSystem","items":[{"name":"proc1.exe","parent_pid":1,"pid":4,"threads":1},)"
            R"({"name":"proc2.exe","parent_pid":1,"pid":8,"threads":1},)"
            R"({"name":"proc3.exe","parent_pid":1,"pid":12,"threads":1}],"kind":"processes","next_cursor":3,"truncated":false})");
  auto last = page(6, 2);
  ASSERT_TRUE(last.ok());
  ASSERT_EQ(last->find("items")->as_array().size(), 2u);
  EXPECT_EQ(last->find("items")->as_array()[1].find("name")->as_string(), std::string(260, 'x'));
  EXPECT_TRUE(last->find("next_cursor")->is_null());
  auto beyond = page(50, 5);
  EXPECT_TRUE(beyond->find("items")->as_array().empty());
  EXPECT_TRUE(beyond->find("next_cursor")->is_null());

  table.fail_snapshot(true);
  EXPECT_EQ(page(0, 0).error(), kProcessSnapshotUnavailable);

  platform::FakeProcessTable many;
  for (std::uint32_t pid = 1; pid <= 100001; ++pid) many.add(pid, 0, u"p");
  sources.processes = &many;
  EXPECT_EQ(page(99990, 20).error(), kProcessScanLimit);
  auto edge = page(99990, 9);
  ASSERT_TRUE(edge.ok()) << edge.error();
  EXPECT_EQ(edge->find("items")->as_array().size(), 9u);
  EXPECT_EQ(text(*edge->find("next_cursor")), "99999");
}

// The budget loop as written: write, drop the last item, write again.
Result<json::Value, std::string> naive_budget(json::Value document, std::uint64_t start, std::string_view kind) {
  for (;;) {
    const std::string t = text(document);
    if (t.size() <= kResponseLimit) return document;
    json::Array& items = document.find("items")->as_array();
    if (items.empty()) return fail(std::string(kItemTooLarge));
    items.pop_back();
    document.as_object()[0].value = true;  // "truncated" first in these documents
    json::Value cursor(nullptr);
    if (kind == "number") cursor = json::Value(start + items.size());
    if (kind == "keys" || kind == "values") cursor = std::string(kind) + ":" + std::to_string(start + items.size());
    document.as_object()[1].value = std::move(cursor);
  }
}

json::Value budget_document(std::size_t items, std::size_t item_bytes) {
  json::Array list;
  for (std::size_t i = 0; i < items; ++i) list.push_back(json::Object{{"name", std::string(item_bytes + i % 7, 'n')}});
  return json::Object{{"truncated", false}, {"next_cursor", nullptr}, {"items", std::move(list)}, {"kind", "test"}};
}

TEST(InspectionPageBudget, CutsFromTheEndByteForByte) {
  // The first document that fits whole, and the same with one byte more.
  json::Value fits = budget_document(1, 0);
  const std::size_t base = text(fits).size();
  fits.find("items")->as_array()[0].find("name")->as_string().append(kResponseLimit - base, 'n');
  ASSERT_EQ(text(fits).size(), kResponseLimit);
  EXPECT_EQ(page_budget(fits, 10, "number").value(), fits);

  struct Case {
    std::size_t items;
    std::size_t item_bytes;
    std::uint64_t start;
    const char* kind;
  } cases[] = {{100, 600, 0, "number"}, {100, 480, 99900, "number"}, {60, 1500, 40, "values"},
               {10, 9000, 7, "keys"},   {30, 2000, 3, "other"},     {2, 49000, 5, "number"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.items) + "x" + std::to_string(c.item_bytes));
    const json::Value doc = budget_document(c.items, c.item_bytes);
    auto cut = page_budget(doc, c.start, c.kind);
    auto expected = naive_budget(doc, c.start, c.kind);
    ASSERT_TRUE(cut.ok()) << cut.error();
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(text(*cut), text(*expected));
    EXPECT_LE(text(*cut).size(), kResponseLimit);
    EXPECT_TRUE(cut->find("truncated")->as_bool());
  }

  // One item alone too large: an empty page pointing at the start again.
  auto empty = page_budget(budget_document(1, 60000), 42, "values");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->find("items")->as_array().empty());
  EXPECT_EQ(empty->find("next_cursor")->as_string(), "values:42");

  json::Value no_items = json::Object{{"blob", std::string(50000, 'b')}};
  EXPECT_EQ(page_budget(no_items, 0, "number").error(), kDocumentTooLarge);
  json::Value big_rest = json::Object{{"blob", std::string(50000, 'b')}, {"items", json::Array{}}};
  EXPECT_EQ(page_budget(big_rest, 0, "number").error(), kItemTooLarge);
  json::Value invalid = json::Object{{"items", json::Array{std::string("\xFF")}}};
  EXPECT_EQ(page_budget(invalid, 0, "number").error(), kEncodingFailed);
}

TEST(InspectionBuffers, ScmBufferBytes) {
  EXPECT_EQ(scm_buffer_bytes(0).value(), 65536u);
  EXPECT_EQ(scm_buffer_bytes(65536).value(), 65536u);
  EXPECT_EQ(scm_buffer_bytes(65537).value(), 65537u);
  EXPECT_EQ(scm_buffer_bytes(262144).value(), 262144u);
  EXPECT_EQ(scm_buffer_bytes(262145).error(), kServiceBufferLimit);
}

class InspectionRegistry : public ::testing::Test {
 protected:
  static std::vector<std::uint8_t> utf16(std::u16string_view units) {
    return platform::utf16::le_bytes(units);
  }
  void value(std::string_view name, std::uint32_t type, std::vector<std::uint8_t> data,
             std::string_view path = "SOFTWARE\\Ostrel") {
    ASSERT_TRUE(reg::seed::value(reg::RootKey::kLocalMachine, path, name, type, data).ok()) << name;
  }
  Result<json::Value, std::string> page(RegistryRoot root, std::string path, std::optional<std::string> cursor = {},
                                        std::uint16_t size = 0, RegistryView view = RegistryView::kView64) {
    return windows::execute(InspectionQuery{RegistryQuery{root, view, std::move(path), std::move(cursor), size}});
  }
  testing::ScopedHostRoot host_;
};

TEST_F(InspectionRegistry, EveryValueForm) {
  value("sz", reg::kRegSz, utf16(std::u16string(u"abc\0\0", 5)));
  value("expand", reg::kRegExpandSz, utf16(u"%TEMP%"));
  value("multi", reg::kRegMultiSz, utf16(std::u16string(u"one\0two\0\0", 9)));
  value("odd", reg::kRegSz, {'h', 0, 'i', 0, 'x'});
  value("surrogate", reg::kRegSz, utf16(std::u16string(u"a\xD800" u"b", 3)));
  value("bin", reg::kRegBinary, {0x00, 0xAB, 0xFF});
  value("bin_empty", reg::kRegBinary, {});
  value("dword", reg::kRegDword, {0x78, 0x56, 0x34, 0x12, 0x99});
  value("dword_short", reg::kRegDword, {0x01, 0x02});
  value("qword", reg::kRegQword, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  value("qword_short", reg::kRegQword, {1, 2, 3, 4});
  value("big_be", reg::kRegDwordBigEndian, {0, 0, 0, 1});
  value("none", reg::kRegNone, {1, 2, 3});
  value("huge", reg::kRegBinary, std::vector<std::uint8_t>(5000, 7));
  value("huge_sz", reg::kRegSz, std::vector<std::uint8_t>(4098, 'a'));
  value("", reg::kRegSz, utf16(u"default"));

  auto p = page(RegistryRoot::kHklm, "SOFTWARE\\Ostrel");
  ASSERT_TRUE(p.ok()) << p.error();
  const std::string expected =
      R"({"context":"LocalSystem","items":[)"
      R"({"name":"sz","name_truncated":false,"value":{"type":"string","value":"abc"}},)"
      R"({"name":"expand","name_truncated":false,"value":{"type":"expand_string","value":"%TEMP%"}},)"
      R"({"name":"multi","name_truncated":false,"value":{"type":"multi_string","value":"one\u0000two"}},)"
      R"({"name":"odd","name_truncated":false,"value":{"type":"string","value":"hi"}},)"
      "{\"name\":\"surrogate\",\"name_truncated\":false,\"value\":{\"type\":\"string\",\"value\":\"a\xEF\xBF\xBD" "b\"}},"
      R"({"name":"bin","name_truncated":false,"value":{"hex":"00abff","truncated":false,"type":"binary"}},)"
      R"({"name":"bin_empty","name_truncated":false,"value":{"hex":"","truncated":false,"type":"binary"}},)"
      R"({"name":"dword","name_truncated":false,"value":{"type":"dword","value":305419896}},)"
      R"({"name":"dword_short","name_truncated":false,"value":{"bytes":2,"truncated":false,"type":"other"}},)"
      R"({"name":"qword","name_truncated":false,"value":{"type":"qword","value":18446744073709551615}},)"
      R"({"name":"qword_short","name_truncated":false,"value":{"bytes":4,"truncated":false,"type":"other"}},)"
      R"({"name":"big_be","name_truncated":false,"value":{"bytes":4,"truncated":false,"type":"other"}},)"
      R"({"name":"none","name_truncated":false,"value":{"bytes":3,"truncated":false,"type":"other"}},)"
      R"({"name":"huge","name_truncated":false,"value":{"bytes_total":5000,"truncated":true,"type":"binary"}},)"
      R"({"name":"huge_sz","name_truncated":false,"value":{"bytes_total":4098,"truncated":true,"type":"string"}},)"
      R"({"name":"","name_truncated":false,"value":{"type":"string","value":"default"}}],)"
      R"("kind":"registry","next_cursor":null,"path":"SOFTWARE\\Ostrel","root":"HKLM","section":"values",)"
      R"("truncated":false,"view":"view64"})";
  EXPECT_EQ(text(*p), expected);
  EXPECT_EQ(text(oversized_value_metadata("qword", 9)), R"({"bytes_total":9,"truncated":true,"type":"qword"})");
}

TEST_F(InspectionRegistry, SectionsPagesRootsAndViews) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(reg::seed::key(reg::RootKey::kLocalMachine, "SOFTWARE\\Ostrel\\k" + std::to_string(i)).ok());
    value("v" + std::to_string(i), reg::kRegDword, reg::dword_bytes(i));
  }
  // Values and keys page separately; a full page points on even at the end.
  auto values = page(RegistryRoot::kHklm, "SOFTWARE\\Ostrel", std::nullopt, 5);
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(values->find("items")->as_array().size(), 5u);
  EXPECT_EQ(values->find("next_cursor")->as_string(), "values:5");
  auto after = page(RegistryRoot::kHklm, "SOFTWARE\\Ostrel", "values:5", 5);
  EXPECT_TRUE(after->find("items")->as_array().empty());
  EXPECT_TRUE(after->find("next_cursor")->is_null());
  auto keys = page(RegistryRoot::kHklm, "SOFTWARE\\Ostrel", "keys:+3", 10);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->find("section")->as_string(), "keys");
  EXPECT_EQ(text(*keys->find("items")),
            R"([{"name":"k3","name_truncated":false},{"name":"k4","name_truncated":false}])");
  EXPECT_TRUE(keys->find("next_cursor")->is_null());

  // The current user is LocalSystem's own profile; the classes root is machine-wide.
  ASSERT_TRUE(reg::seed::string_value(reg::RootKey::kUsers, "S-1-5-18\\Software\\Ostrel", "Who", "system").ok());
  auto user = page(RegistryRoot::kHkcu, "Software\\Ostrel");
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_EQ(user->find("context")->as_string(), "LocalSystem\\HKEY_CURRENT_USER (system profile)");
  EXPECT_EQ(user->find("root")->as_string(), "HKCU");
  EXPECT_NE(text(*user).find(R"("value":"system")"), std::string::npos);
  ASSERT_TRUE(reg::seed::key(reg::RootKey::kLocalMachine, "SOFTWARE\\Classes\\.ostrel").ok());
  auto classes = page(RegistryRoot::kHkcr, "", "keys:0");
  ASSERT_TRUE(classes.ok()) << classes.error();
  EXPECT_EQ(classes->find("context")->as_string(), "LocalSystem");
  EXPECT_NE(text(*classes).find(R"("name":".ostrel")"), std::string::npos);

  // The 32-bit view reads the redirected key.
  ASSERT_TRUE(reg::seed::string_value(reg::RootKey::kLocalMachine, "SOFTWARE\\Wide", "bits", "32",
                                      reg::kKeyWow6432Key).ok());
  auto narrow = page(RegistryRoot::kHklm, "SOFTWARE\\Wide", std::nullopt, 0, RegistryView::kView32);
  ASSERT_TRUE(narrow.ok()) << narrow.error();
  EXPECT_EQ(narrow->find("view")->as_string(), "view32");
  EXPECT_NE(text(*narrow).find(R"("value":"32")"), std::string::npos);
  EXPECT_EQ(page(RegistryRoot::kHklm, "SOFTWARE\\Wide").error(), kRegistryKeyUnavailable);

  // Absent or unreadable.
  EXPECT_EQ(page(RegistryRoot::kHklm, "SOFTWARE\\Missing").error(), kRegistryKeyUnavailable);
  ASSERT_TRUE(reg::seed::deny(reg::RootKey::kLocalMachine, "SOFTWARE\\Ostrel\\k1", {true, false}).ok());
  EXPECT_EQ(page(RegistryRoot::kHklm, "SOFTWARE\\Ostrel\\k1").error(), kRegistryKeyUnavailable);
}

TEST_F(InspectionRegistry, ABudgetCutPagePointsAtTheFirstDroppedValue) {
  for (int i = 0; i < 40; ++i) value("value-" + std::to_string(i) + std::string(2000, 'x'), reg::kRegDword, reg::dword_bytes(1));
  auto p = page(RegistryRoot::kHklm, "SOFTWARE\\Ostrel", "values:+2", 30);
  ASSERT_TRUE(p.ok()) << p.error();
  const std::size_t kept = p->find("items")->as_array().size();
  EXPECT_LT(kept, 30u);
  EXPECT_GT(kept, 0u);
  EXPECT_TRUE(p->find("truncated")->as_bool());
  EXPECT_EQ(p->find("next_cursor")->as_string(), "values:" + std::to_string(2 + kept));
  EXPECT_LE(text(*p).size(), kResponseLimit);
}

}  // namespace
}  // namespace ostrel::core::inspection
