// EnumServicesStatusExW on this host's service table: the 64-bit record
// layout with names inside the caller's buffer, the size answer when the
// buffer is too small, the resume handle, the filters and the test switches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/service_control.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::service_control {
namespace {

struct Record {
  std::u16string name;
  std::u16string display;
  std::uint32_t fields[9];
};

// Reads record `i` back as a caller would, checking that both names lie in
// the buffer at even addresses.
Record record_at(const std::vector<std::uint8_t>& buffer, std::size_t i) {
  Record r{};
  const std::uint8_t* at = buffer.data() + i * kEnumServiceRecordBytes;
  const auto base = reinterpret_cast<std::uintptr_t>(buffer.data());
  for (auto [offset, out] : {std::pair{kEnumServiceNameOffset, &r.name}, std::pair{kEnumServiceDisplayNameOffset, &r.display}}) {
    std::uint64_t pointer = 0;
    std::memcpy(&pointer, at + offset, 8);
    EXPECT_EQ(pointer % 2, 0u);
    EXPECT_GE(pointer, base + kEnumServiceRecordBytes);
    EXPECT_LT(pointer, base + buffer.size());
    for (std::size_t u = pointer - base; u + 1 < buffer.size(); u += 2) {
      char16_t c;
      std::memcpy(&c, buffer.data() + u, 2);
      if (c == 0) break;
      out->push_back(c);
    }
  }
  std::memcpy(r.fields, at + kEnumServiceStatusOffset, sizeof r.fields);
  return r;
}

class ServiceEnumeration : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"charlie", "Alpha", "bravo"}) {
      ServiceConfig config;
      config.service_name = name;
      config.display_name = std::string("Display ") + name;
      config.binary_path = "/bin/true";
      config.service_type = std::string(name) == "bravo" ? kServiceWin32ShareProcess : kServiceWin32OwnProcess;
      ASSERT_TRUE(create_service(config).ok());
    }
    auto opened = open_service_manager(kScManagerConnect | kScManagerEnumerateService);
    ASSERT_TRUE(opened.ok());
    manager_ = std::move(opened).value();
  }
  void TearDown() override {
    set_enumeration_switches({});
    faults::clear();
  }

  testing::ScopedHostRoot host_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(ServiceEnumeration, RecordsNamesAndResume) {
  std::vector<std::uint8_t> buffer(65536, 0);
  std::uint32_t resume = 0;
  EnumServicesAnswer all = manager_->enumerate(kServiceTypeAll, kServiceStateAll, buffer, resume);
  ASSERT_TRUE(all.succeeded);
  ASSERT_EQ(all.services_returned, 3u);
  EXPECT_EQ(resume, 0u);
  const Record alpha = record_at(buffer, 0);
  EXPECT_EQ(alpha.name, u"Alpha");
  EXPECT_EQ(alpha.display, u"Display Alpha");
  EXPECT_EQ(alpha.fields[0], kServiceWin32OwnProcess);
  EXPECT_EQ(alpha.fields[1], kServiceStopped);
  EXPECT_EQ(alpha.fields[7], 0u);  // no process while stopped
  EXPECT_EQ(record_at(buffer, 1).name, u"bravo");
  EXPECT_EQ(record_at(buffer, 1).fields[0], kServiceWin32ShareProcess);
  EXPECT_EQ(record_at(buffer, 2).name, u"charlie");

  // Filters: only shared-process services; only active ones (none run).
  resume = 0;
  EXPECT_EQ(manager_->enumerate(kServiceWin32ShareProcess, kServiceStateAll, buffer, resume).services_returned, 1u);
  EXPECT_EQ(manager_->enumerate(kServiceTypeAll, kServiceActive, buffer, resume).services_returned, 0u);

  // A buffer for one record and a bit: one entry, the size of the other two, and where to go on.
  const std::size_t one = kEnumServiceRecordBytes + 2 * (5 + 1) + 2 * (13 + 1);
  std::vector<std::uint8_t> small(one + 10, 0);
  resume = 0;
  EnumServicesAnswer partial = manager_->enumerate(kServiceTypeAll, kServiceStateAll, small, resume);
  EXPECT_FALSE(partial.succeeded);
  EXPECT_EQ(partial.error, kErrorMoreData);
  EXPECT_EQ(partial.services_returned, 1u);
  EXPECT_EQ(partial.bytes_needed, 2 * kEnumServiceRecordBytes + 2 * (5 + 1 + 13 + 1) + 2 * (7 + 1 + 15 + 1));
  EXPECT_EQ(resume, 1u);
  EXPECT_EQ(record_at(small, 0).name, u"Alpha");

  // Too small for any: nothing returned, the handle stays.
  std::vector<std::uint8_t> tiny(40, 0);
  EnumServicesAnswer none = manager_->enumerate(kServiceTypeAll, kServiceStateAll, tiny, resume);
  EXPECT_EQ(none.services_returned, 0u);
  EXPECT_EQ(none.error, kErrorMoreData);
  EXPECT_EQ(resume, 1u);

  // Going on from the handle returns the rest.
  EnumServicesAnswer rest = manager_->enumerate(kServiceTypeAll, kServiceStateAll, buffer, resume);
  EXPECT_TRUE(rest.succeeded);
  EXPECT_EQ(rest.services_returned, 2u);
  EXPECT_EQ(record_at(buffer, 0).name, u"bravo");
}

TEST_F(ServiceEnumeration, SwitchesAndFaults) {
  std::vector<std::uint8_t> buffer(65536, 0);
  std::uint32_t resume = 0;
  EnumerationSwitches switches;
  switches.entries_per_call = 1;
  switches.resume_stalls = true;
  set_enumeration_switches(switches);
  EnumServicesAnswer stalled = manager_->enumerate(kServiceTypeAll, kServiceStateAll, buffer, resume);
  EXPECT_EQ(stalled.services_returned, 1u);
  EXPECT_EQ(stalled.error, kErrorMoreData);
  EXPECT_EQ(resume, 0u);

  set_enumeration_switches({std::nullopt, false, EnumerationSwitches::Demand{300000, 300000}});
  EnumServicesAnswer demand = manager_->enumerate(kServiceTypeAll, kServiceStateAll, buffer, resume);
  EXPECT_EQ(demand.services_returned, 0u);
  EXPECT_EQ(demand.bytes_needed, 300000u);

  set_enumeration_switches({});
  faults::inject("EnumServicesStatusExW", kErrorAccessDenied);
  EnumServicesAnswer refused = manager_->enumerate(kServiceTypeAll, kServiceStateAll, buffer, resume);
  EXPECT_FALSE(refused.succeeded);
  EXPECT_EQ(refused.error, kErrorAccessDenied);
  EXPECT_EQ(refused.services_returned, 0u);

  faults::inject("OpenSCManagerW", kErrorAccessDenied);
  EXPECT_EQ(open_service_manager(kScManagerConnect).error().code, kErrorAccessDenied);
}

}  // namespace
}  // namespace ostrel::platform::service_control
