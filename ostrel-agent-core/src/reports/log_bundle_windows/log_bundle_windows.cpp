#include "reports/log_bundle_windows/log_bundle_windows.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <span>
#include <vector>

#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/system_metrics.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/platform/windows_event_log.hpp"

namespace ostrel::core::device_diagnostics::windows {
namespace {

namespace evt = platform::windows_event_log;
namespace scm = platform::service_control;
namespace reg = platform::registry;

struct Source {
  std::string_view channel;
  std::string_view provider;
  std::string_view query;
};

constexpr std::array<Source, 2> kSources = {{
    {"System", "Service Control Manager",
     "*[System[Provider[@Name='Service Control Manager'] and TimeCreated[timediff(@SystemTime) <= 604800000] and "
     "(EventID >= 7000 and EventID <= 7009 or EventID=7011 or EventID >= 7023 and EventID <= 7026 or EventID >= "
     "7031 and EventID <= 7036 or EventID=7040 or EventID=7045)] and EventData[Data='OstrelAgent' or Data='Ostrel "
     "Agent']]"},
    {"Application", "MsiInstaller",
     "*[System[Provider[@Name='MsiInstaller'] and TimeCreated[timediff(@SystemTime) <= 604800000] and "
     "(EventID=1033 or EventID=11707 or EventID=11708)] and EventData[Data='Ostrel Agent']]"},
}};

// An optional "+", then decimal digits only, without overflow.
template <typename T>
std::optional<T> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool system_event_id(std::uint32_t id) {
  return (id >= 7000 && id <= 7009) || id == 7011 || (id >= 7023 && id <= 7026) || (id >= 7031 && id <= 7036) ||
         id == 7040 || id == 7045;
}

// The event object, or nothing when the rendered event fails a check.
std::optional<json::Value> accepted_event(const Source& source, std::string_view xml) {
  const auto provider = xml_attribute(xml, "Provider", "Name");
  if (!provider || *provider != source.provider) return std::nullopt;
  const auto channel = xml_element(xml, "Channel");
  if (!channel || *channel != source.channel) return std::nullopt;
  const auto id_text = xml_element(xml, "EventID");
  const auto id = id_text ? decimal<std::uint32_t>(*id_text) : std::nullopt;
  if (!id) return std::nullopt;
  if (source.channel == "System") {
    if (!system_event_id(*id) || !(contains(xml, ">OstrelAgent</Data>") || contains(xml, ">Ostrel Agent</Data>")))
      return std::nullopt;
  } else if (!(*id == 1033 || *id == 11707 || *id == 11708) ||
             !(contains(xml, ">Ostrel Agent</Data>") || contains(xml, ">Ostrel Agent</ProductName>"))) {
    return std::nullopt;
  }
  const auto record_text = xml_element(xml, "EventRecordID");
  const auto record = record_text ? decimal<std::uint64_t>(*record_text) : std::nullopt;
  if (!record) return std::nullopt;
  const auto time = xml_attribute(xml, "TimeCreated", "SystemTime");
  if (!time || !valid_iso_timestamp(*time)) return std::nullopt;
  return json::Object{{"channel", std::string(*channel)},
                      {"event_id", *id},
                      {"provider", *provider},
                      {"record_id", *record},
                      {"timestamp_utc", *time}};
}

// The rendered XML of an event, or nothing when it cannot be rendered within
// the size bound.
std::optional<std::string> rendered(const evt::EvtHandle& event) {
  std::uint32_t needed = 0;
  const std::uint32_t probe = evt::evt_render(event, evt::kEvtRenderEventXml, {}, needed);
  if (probe != evt::kErrorInsufficientBuffer || needed < 1 || needed > kLargestRenderedEvent) return std::nullopt;
  std::vector<std::uint8_t> buffer(needed);
  std::uint32_t used = 0;
  if (evt::evt_render(event, evt::kEvtRenderEventXml, buffer, used) != 0 || used > buffer.size()) return std::nullopt;
  std::u16string units = platform::utf16::units_from_le_bytes(std::span(buffer).first(used));
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return platform::utf16::to_utf8_lossy(units);
}

std::string windows_error_text(std::string_view verb, std::string_view channel, std::uint32_t code) {
  return "Could not " + std::string(verb) + " the " + std::string(channel) + " event log (Windows error " +
         std::to_string(code) + ")";
}

std::string_view state_name(std::uint32_t state) {
  switch (state) {
    case 1: return "stopped";
    case 2: return "start_pending";
    case 3: return "stop_pending";
    case 4: return "running";
    case 5: return "continue_pending";
    case 6: return "pause_pending";
    case 7: return "paused";
    default: return "unknown";
  }
}

std::string_view start_mode_name(std::uint32_t start_type) {
  switch (start_type) {
    case 0: return "boot";
    case 1: return "system";
    case 2: return "automatic";
    case 3: return "manual";
    case 4: return "disabled";
    default: return "unknown";
  }
}

}  // namespace

Result<json::Value, std::string> event_log() {
  json::Array events;
  bool truncated = false;
  for (const Source& source : kSources) {
    auto results = evt::evt_query(source.channel, source.query,
                                  evt::kEvtQueryChannelPath | evt::kEvtQueryReverseDirection);
    if (!results) {
      if (results.error() == evt::kErrorEvtChannelNotFound || results.error() == evt::kErrorEvtQueryResultStale)
        continue;
      return fail(windows_error_text("query", source.channel, results.error()));
    }
    for (std::uint32_t read = 0; read < kEventsPerSource; ++read) {
      auto event = evt::evt_next(*results, std::chrono::milliseconds(kEventReadWaitMs));
      if (!event) {
        if (event.error() == evt::kErrorNoMoreItems) break;
        if (event.error() == evt::kErrorTimeout) {
          truncated = true;
          break;
        }
        return fail(windows_error_text("read", source.channel, event.error()));
      }
      const auto xml = rendered(*event);
      auto accepted = xml ? accepted_event(source, *xml) : std::nullopt;
      if (accepted) {
        events.push_back(std::move(*accepted));
      } else {
        truncated = true;
      }
    }
    if (evt::evt_next(*results, std::chrono::milliseconds(0))) truncated = true;
  }
  return json::Value(json::Object{
      {"events", std::move(events)},
      {"fields", json::Array{"channel", "provider", "event_id", "record_id", "timestamp_utc"}},
      {"lookback_days", 7},
      {"truncated", truncated},
  });
}

json::Value agent_status() {
  json::Value build = nullptr;
  json::Value version = nullptr;
  if (auto numbers = platform::os_version_numbers()) {
    build = numbers->build;
    version = std::to_string(numbers->major) + "." + std::to_string(numbers->minor);
  }
  json::Value query_error_code = nullptr;
  json::Value start_mode = nullptr;
  json::Value state = nullptr;
  if (auto manager = scm::open_service_manager(scm::kScManagerConnect); !manager) {
    query_error_code = manager.error().code;
  } else if (auto status = scm::query_service_status(kServiceName); !status) {
    query_error_code = status.error().code;
  } else {
    state = state_name(status->status.current_state);
    if (auto config = scm::query_service_config(kServiceName)) start_mode = start_mode_name(config->start_type);
  }
  return json::Object{
      {"os", json::Object{{"architecture", "x86_64"}, {"build", std::move(build)}, {"version", std::move(version)}}},
      {"service", json::Object{{"name", kServiceName},
                               {"query_error_code", std::move(query_error_code)},
                               {"start_mode", std::move(start_mode)},
                               {"state", std::move(state)}}},
  };
}

std::optional<std::string> configured_data_directory() {
  constexpr std::string_view kPrefix = "OSTREL_DATA_DIRECTORY=";
  constexpr std::size_t kLongestValue = 65536;
  constexpr std::size_t kLongestDirectory = 4096;
  auto key = reg::open_key(reg::local_machine(), u"SYSTEM\\CurrentControlSet\\Services\\OstrelAgent", 0,
                           reg::kKeyQueryValue);
  if (!key) return std::nullopt;
  reg::ValueReport report;
  if (!reg::query_value(*key, u"Environment", std::nullopt, &report).ok()) return std::nullopt;
  if (report.type != reg::kRegMultiSz || report.data_size < 4 || report.data_size > kLongestValue ||
      report.data_size % 2 != 0)
    return std::nullopt;
  std::vector<std::uint8_t> data(report.data_size);
  reg::ValueReport read;
  if (!reg::query_value(*key, u"Environment", std::span(data), &read).ok() || read.type != reg::kRegMultiSz ||
      read.data_size > data.size())
    return std::nullopt;
  const std::u16string units = platform::utf16::units_from_le_bytes(std::span(data).first(read.data_size));
  std::size_t start = 0;
  while (start < units.size()) {
    std::size_t end = units.find(u'\0', start);
    if (end == std::u16string::npos) end = units.size();
    const std::u16string_view piece(units.data() + start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    auto text = platform::utf16::to_utf8(piece);
    if (!text) return std::nullopt;
    if (!text->starts_with(kPrefix)) continue;
    std::string value = text->substr(kPrefix.size());
    if (value.empty() || value.size() > kLongestDirectory || value.find('\0') != std::string::npos)
      return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> xml_element(std::string_view xml, std::string_view name) {
  const std::string plain = "<" + std::string(name) + ">";
  std::size_t start = xml.find(plain);
  if (start != std::string_view::npos) {
    start += plain.size();
  } else {
    const std::size_t open = xml.find("<" + std::string(name) + " ");
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t tag_end = xml.find('>', open);
    if (tag_end == std::string_view::npos) return std::nullopt;
    start = tag_end + 1;
  }
  const std::size_t end = xml.find("</" + std::string(name) + ">", start);
  if (end == std::string_view::npos) return std::nullopt;
  return xml.substr(start, end - start);
}

std::optional<std::string> xml_attribute(std::string_view xml, std::string_view element, std::string_view attribute) {
  const std::size_t open = xml.find("<" + std::string(element) + " ");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t tag_end = xml.find('>', open);
  if (tag_end == std::string_view::npos) return std::nullopt;
  const std::string_view tag = xml.substr(open, tag_end - open);
  const std::string key = " " + std::string(attribute) + "=";
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t quote_at = at + key.size();
  if (quote_at >= tag.size() || (tag[quote_at] != '"' && tag[quote_at] != '\'')) return std::nullopt;
  const std::size_t close = tag.find(tag[quote_at], quote_at + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(quote_at + 1, close - quote_at - 1));
}

bool valid_iso_timestamp(std::string_view text) {
  if (text.size() < 20 || text.size() > 28 || text.back() != 'Z') return false;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (i == 4 || i == 7) {
      if (c != '-') return false;
    } else if (i == 10) {
      if (c != 'T') return false;
    } else if (i == 13 || i == 16) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || c == '.')) {
      return false;
    }
  }
  return true;
}

}  // namespace ostrel::core::device_diagnostics::windows
