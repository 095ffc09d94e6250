#include "service_records.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ostrel/platform/utf16.hpp"

namespace ostrel::platform::service_control {
namespace {

bool matches(const ServiceEntry& entry, std::uint32_t service_type, std::uint32_t service_state) {
  if ((entry.status.status.service_type & service_type) == 0) return false;
  const bool active = entry.status.status.current_state != kServiceStopped;
  return active ? (service_state & kServiceActive) != 0 : (service_state & kServiceInactive) != 0;
}

std::size_t name_bytes(const std::u16string& name) { return (name.size() + 1) * sizeof(char16_t); }

// UTF-16 units of UTF-8 text without converting it: one per lead byte, two
// for a character beyond the BMP (ill-formed bytes count one each).
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

void put_record_u32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }

struct Names {
  std::u16string name;
  std::u16string display;
  std::size_t bytes() const { return kEnumServiceRecordBytes + name_bytes(name) + name_bytes(display); }
};

}  // namespace

EnumServicesAnswer write_service_records(std::span<const ServiceEntry> all, std::uint32_t service_type,
                                         std::uint32_t service_state, std::span<std::uint8_t> buffer,
                                         std::uint32_t& resume_handle, const EnumerationSwitches& switches) {
  EnumServicesAnswer answer;
  if (switches.demand && buffer.size() < switches.demand->satisfied_by) {
    answer.error = kErrorMoreData;
    answer.bytes_needed = switches.demand->bytes_needed;
    return answer;
  }

  std::vector<const ServiceEntry*> matching;
  for (const ServiceEntry& e : all) {
    if (matches(e, service_type, service_state)) matching.push_back(&e);
  }
  const std::size_t start = std::min<std::size_t>(resume_handle, matching.size());
  std::size_t index = start;
  std::size_t records_end = 0;
  std::size_t strings_begin = buffer.size() & ~std::size_t{1};  // names stay at even offsets
  const auto address = [&buffer](std::size_t offset) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buffer.data() + offset));
  };
  const auto place = [&](const std::u16string& text) {
    strings_begin -= name_bytes(text);
    std::memcpy(buffer.data() + strings_begin, text.data(), text.size() * sizeof(char16_t));
    std::memset(buffer.data() + strings_begin + text.size() * sizeof(char16_t), 0, sizeof(char16_t));
    return address(strings_begin);
  };
  while (index < matching.size()) {
    if (switches.entries_per_call && answer.services_returned >= *switches.entries_per_call) break;
    const ServiceEntry& e = *matching[index];
    const Names names{utf16::from_utf8_lossy(e.service_name), utf16::from_utf8_lossy(e.display_name)};
    if (records_end + names.bytes() > strings_begin) break;
    std::uint8_t* record = buffer.data() + records_end;
    std::memset(record, 0, kEnumServiceRecordBytes);
    const std::uint64_t name_at = place(names.name);
    const std::uint64_t display_at = place(names.display);
    std::memcpy(record + kEnumServiceNameOffset, &name_at, sizeof name_at);
    std::memcpy(record + kEnumServiceDisplayNameOffset, &display_at, sizeof display_at);
    const ServiceStatus& s = e.status.status;
    const std::uint32_t fields[] = {s.service_type,    s.current_state,  s.controls_accepted,
                                    s.win32_exit_code, s.service_specific_exit_code,
                                    s.check_point,     s.wait_hint,      e.status.process_id,
                                    0};
    for (std::size_t f = 0; f < std::size(fields); ++f) put_record_u32(record + kEnumServiceStatusOffset + 4 * f, fields[f]);
    records_end += kEnumServiceRecordBytes;
    ++answer.services_returned;
    ++index;
  }

  if (index == matching.size()) {
    answer.succeeded = true;
    resume_handle = 0;
    return answer;
  }
  std::uint64_t needed = 0;
  for (std::size_t i = index; i < matching.size(); ++i) {
    needed += kEnumServiceRecordBytes + (utf16_units(matching[i]->service_name) + 1) * sizeof(char16_t) +
              (utf16_units(matching[i]->display_name) + 1) * sizeof(char16_t);
  }
  answer.error = kErrorMoreData;
  answer.bytes_needed = static_cast<std::uint32_t>(std::min<std::uint64_t>(needed, std::numeric_limits<std::uint32_t>::max()));
  if (!switches.resume_stalls) resume_handle = static_cast<std::uint32_t>(index);
  return answer;
}

EnumServicesAnswer FakeServiceManager::enumerate(std::uint32_t service_type, std::uint32_t service_state,
                                                 std::span<std::uint8_t> buffer, std::uint32_t& resume_handle) {
  buffer_sizes.push_back(buffer.size());
  resume_handles.push_back(resume_handle);
  return write_service_records(entries, service_type, service_state, buffer, resume_handle, switches);
}

}  // namespace ostrel::platform::service_control
