#include "operations/inspection/windows.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "base/saturating.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::core::inspection {
namespace {

namespace sc = platform::service_control;

constexpr std::string_view kContext = "LocalSystem";

json::Value cursor_value(std::string_view kind, std::uint64_t position) {
  if (kind == "number") return json::Value(position);
  if (kind == "keys" || kind == "values") return json::Value(std::string(kind) + ":" + std::to_string(position));
  return json::Value(nullptr);
}

json::Value listing_document(std::string_view kind, json::Array items, json::Value next_cursor) {
  return json::Object{
      {"context", std::string(kContext)},
      {"items", std::move(items)},
      {"kind", std::string(kind)},
      {"next_cursor", std::move(next_cursor)},
      {"truncated", false},
  };
}

std::uint32_t page_of(std::uint16_t page_size) {
  return page_size == 0 ? kDefaultPageSize : std::min<std::uint32_t>(page_size, kMaxPageSize);
}

// --- services ------------------------------------------------------------------

std::uint32_t read_u32(const std::vector<std::uint8_t>& buffer, std::size_t offset) {
  std::uint32_t v = 0;
  std::memcpy(&v, buffer.data() + offset, sizeof v);
  return v;
}

std::uint64_t read_u64(const std::vector<std::uint8_t>& buffer, std::size_t offset) {
  std::uint64_t v = 0;
  std::memcpy(&v, buffer.data() + offset, sizeof v);
  return v;
}

// A name the record points at: inside the buffer, at an even address, its
// NUL within `bound` units and the buffer.
Result<std::string, std::string> pointed_name(const std::vector<std::uint8_t>& buffer, std::uint64_t pointer,
                                              std::size_t bound) {
  const auto base = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buffer.data()));
  const std::uint64_t end = base + buffer.size();
  if (end < base) return fail(std::string(kServiceBufferBounds));
  if (pointer % 2 != 0 || pointer < base || pointer >= end) return fail(std::string(kServiceNameUnavailable));
  const std::size_t offset = static_cast<std::size_t>(pointer - base);
  const std::size_t limit = std::min<std::size_t>((buffer.size() - offset) / 2, bound);
  std::u16string units;
  for (std::size_t i = 0; i < limit; ++i) {
    char16_t unit = 0;
    std::memcpy(&unit, buffer.data() + offset + 2 * i, sizeof unit);
    if (unit == u'\0') return platform::utf16::to_utf8_lossy(units);
    units.push_back(unit);
  }
  return fail(std::string(kServiceNameBounds));
}

Result<json::Value, std::string> service_item(const std::vector<std::uint8_t>& buffer, std::size_t index) {
  const std::size_t record = index * sc::kEnumServiceRecordBytes;
  auto name = pointed_name(buffer, read_u64(buffer, record + sc::kEnumServiceNameOffset), kServiceNameUnits);
  if (!name) return fail(std::move(name).error());
  auto display =
      pointed_name(buffer, read_u64(buffer, record + sc::kEnumServiceDisplayNameOffset), kDisplayNameUnits);
  if (!display) return fail(std::move(display).error());
  const std::size_t status = record + sc::kEnumServiceStatusOffset;
  return json::Value(json::Object{
      {"display_name", std::move(display).value()},
      {"name", std::move(name).value()},
      {"process_id", read_u32(buffer, status + 28)},
      {"service_type", read_u32(buffer, status + 0)},
      {"state", read_u32(buffer, status + 4)},
  });
}

Result<json::Value, std::string> list_services(const ServicesQuery& query, std::uint32_t page,
                                               const windows::Sources& sources) {
  auto opened = sources.open_service_manager ? sources.open_service_manager()
                                             : Result<std::unique_ptr<sc::ServiceManager>, sc::ScmError>(
                                                   fail(sc::ScmError::of(sc::kErrorInvalidHandle)));
  if (!opened || !*opened) return fail(std::string(kServiceManagerUnavailable));
  std::unique_ptr<sc::ServiceManager> manager = std::move(opened).value();  // closed on every path

  const std::uint64_t end = std::uint64_t{query.cursor} + page;
  std::uint64_t k = 0;
  std::uint32_t resume = 0;
  std::uint32_t batches = 1;
  json::Array items;
  for (;;) {
    std::vector<std::uint8_t> buffer(kFirstEnumerationBuffer, 0);
    const std::uint32_t before = resume;
    sc::EnumServicesAnswer answer = manager->enumerate(sc::kServiceTypeAll, sc::kServiceStateAll, buffer, resume);
    if (!answer.succeeded && answer.services_returned == 0) {
      auto size = scm_buffer_bytes(answer.bytes_needed);
      if (!size) return fail(std::move(size).error());
      if (*size == kFirstEnumerationBuffer) return fail(std::string(kServiceEnumerationUnavailable));
      buffer.assign(*size, 0);
      resume = before;
      answer = manager->enumerate(sc::kServiceTypeAll, sc::kServiceStateAll, buffer, resume);
      if (!answer.succeeded && answer.services_returned == 0) return fail(std::string(kServiceEnumerationUnavailable));
    }
    if (std::uint64_t{answer.services_returned} * sc::kEnumServiceRecordBytes > buffer.size()) {
      return fail(std::string(kServiceEntryBounds));
    }
    bool complete = false;
    for (std::size_t j = 0; j < answer.services_returned; ++j) {
      if (k >= query.cursor) {
        auto item = service_item(buffer, j);
        if (!item) return fail(std::move(item).error());
        items.push_back(std::move(item).value());
      }
      if (k == end) {
        complete = true;
        break;
      }
      if (k == kLastScanIndex) return fail(std::string(kServiceScanLimit));
      ++k;
    }
    if (complete || answer.succeeded) break;
    if (resume == before || answer.services_returned == 0) return fail(std::string(kServiceNoProgress));
    if (++batches > kMaxEnumerationBatches) return fail(std::string(kServicePageLimit));
  }
  manager.reset();

  json::Value next_cursor(nullptr);
  if (items.size() > page) {
    items.pop_back();
    next_cursor = json::Value(end);
  }
  return page_budget(listing_document("services", std::move(items), std::move(next_cursor)), query.cursor, "number");
}

// --- processes -----------------------------------------------------------------

std::string exe_file_name(const platform::ProcessEntry& entry) {
  return platform::utf16::to_utf8_lossy(platform::utf16::until_nul(entry.exe_file));
}

Result<json::Value, std::string> list_processes(const ProcessesQuery& query, std::uint32_t page,
                                                platform::ProcessTable& table) {
  auto snapshot = table.snapshot();
  if (!snapshot) return fail(std::string(kProcessSnapshotUnavailable));
  const std::uint64_t end = std::uint64_t{query.cursor} + page;
  std::uint64_t i = 0;
  json::Array items;
  for (const platform::ProcessEntry& entry : *snapshot) {
    if (i >= query.cursor && items.size() <= page) {
      items.push_back(json::Object{
          {"name", exe_file_name(entry)},
          {"parent_pid", entry.parent_pid},
          {"pid", entry.pid},
          {"threads", entry.thread_count},
      });
    }
    i = saturating_add(i, 1);
    if (i > end) break;
    if (i > kLastScanIndex) return fail(std::string(kProcessScanLimit));
  }
  json::Value next_cursor(nullptr);
  if (items.size() > page) {
    items.pop_back();
    next_cursor = json::Value(end);
  }
  return page_budget(listing_document("processes", std::move(items), std::move(next_cursor)), query.cursor,
                     "number");
}

}  // namespace

Result<std::string, json::Error> write_document(const json::Value& document) {
  return json::write(document, json::Layout::kCompact, json::KeyOrder::kSorted);
}

Result<json::Value, std::string> page_budget(json::Value document, std::uint64_t start, std::string_view cursor_kind) {
  auto text = write_document(document);
  if (!text) return fail(std::string(kEncodingFailed));
  if (text->size() <= kResponseLimit) return document;
  json::Value* items = document.find("items");
  if (items == nullptr || !items->is_array()) return fail(std::string(kDocumentTooLarge));

  // Each item is written once; a shorter page measures as the document
  // around an empty list plus the kept items and their commas, which is
  // byte for byte what writing it whole gives.
  json::Array taken = std::move(items->as_array());
  items->as_array().clear();
  std::vector<std::size_t> prefix{0};
  prefix.reserve(taken.size() + 1);
  for (const json::Value& item : taken) {
    auto item_text = write_document(item);
    if (!item_text) return fail(std::string(kEncodingFailed));
    prefix.push_back(prefix.back() + item_text->size());
  }
  std::size_t kept = taken.size();
  for (;;) {
    if (kept == 0) return fail(std::string(kItemTooLarge));
    --kept;
    json::Object& object = document.as_object();
    json::set_member(object, "truncated", true);
    json::set_member(object, "next_cursor", cursor_value(cursor_kind, saturating_add(start, kept)));
    auto around = write_document(document);
    if (!around) return fail(std::string(kEncodingFailed));
    const std::size_t size = around->size() + prefix[kept] + (kept > 0 ? kept - 1 : 0);
    if (size <= kResponseLimit) break;
  }
  taken.resize(kept);
  document.find("items")->as_array() = std::move(taken);
  return document;
}

Result<std::uint32_t, std::string> scm_buffer_bytes(std::uint32_t requested) {
  if (requested <= kFirstEnumerationBuffer) return kFirstEnumerationBuffer;
  if (requested <= kLargestEnumerationBuffer) return requested;
  return fail(std::string(kServiceBufferLimit));
}

json::Value oversized_value_metadata(std::string_view type_name, std::uint32_t bytes_total) {
  return json::Object{{"bytes_total", bytes_total}, {"truncated", true}, {"type", std::string(type_name)}};
}

namespace windows {

Sources system_sources() {
  Sources sources;
  sources.open_service_manager = [] {
    return sc::open_service_manager(sc::kScManagerConnect | sc::kScManagerEnumerateService);
  };
  sources.processes = &platform::system_process_table();
  return sources;
}

Result<json::Value, std::string> execute(const InspectionQuery& query) { return execute(query, system_sources()); }

Result<json::Value, std::string> execute(const InspectionQuery& query, const Sources& sources) {
  if (auto valid = InspectionQuery::validate(query); !valid) return fail(std::string(valid.error()));
  if (const auto* services = std::get_if<ServicesQuery>(&query.query)) {
    return list_services(*services, page_of(services->page_size), sources);
  }
  if (const auto* processes = std::get_if<ProcessesQuery>(&query.query)) {
    platform::ProcessTable& table = sources.processes ? *sources.processes : platform::system_process_table();
    return list_processes(*processes, page_of(processes->page_size), table);
  }
  const auto& r = std::get<RegistryQuery>(query.query);
  return registry(r.root, r.view, r.path, r.cursor, page_of(r.page_size));
}

}  // namespace windows
}  // namespace ostrel::core::inspection
