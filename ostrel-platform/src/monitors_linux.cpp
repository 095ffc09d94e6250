#include "ostrel/platform/monitors.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "display_standin.hpp"
#include "ostrel/platform/hresult.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "x11_linux.hpp"

namespace ostrel::platform::monitors {
namespace {

class RandrSource final : public MonitorSource {
 public:
  explicit RandrSource(std::string display) : name_(std::move(display)) {}

  std::optional<std::vector<std::optional<MonitorInfo>>> monitors() override {
    std::lock_guard lock(mu_);
    if (display_ && x11::connection_lost(display_.get())) display_.reset();
    if (!display_) display_ = x11::open_display(name_);
    if (!display_) return std::nullopt;
    const auto layout = x11::monitor_layout(display_.get());
    if (layout.empty()) return std::nullopt;
    return std::vector<std::optional<MonitorInfo>>(layout.begin(), layout.end());
  }

 private:
  const std::string name_;
  std::mutex mu_;
  x11::DisplayPtr display_;
};

// Never destroyed, like the input sinks.
std::mutex& sources_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<MonitorSource>& override_slot() {
  static auto* source = new std::shared_ptr<MonitorSource>;
  return *source;
}
std::map<std::string, std::shared_ptr<MonitorSource>>& display_sources() {
  static auto* sources = new std::map<std::string, std::shared_ptr<MonitorSource>>;
  return *sources;
}

std::shared_ptr<MonitorSource> current_source() {
  {
    std::lock_guard lock(sources_mutex());
    if (override_slot()) return override_slot();
  }
  auto identity = tokens::current_process_identity();
  const std::string display = identity ? sessions::session_x_display(identity->token.session_id) : std::string();
  if (display.empty()) return nullptr;
  std::lock_guard lock(sources_mutex());
  auto& slot = display_sources()[display];
  if (!slot) slot = randr_monitor_source(display);
  return slot;
}

DeviceName device_field(std::u16string_view name) {
  DeviceName field{};
  std::copy_n(name.begin(), std::min(name.size(), field.size()), field.begin());
  return field;
}

}  // namespace

std::optional<std::vector<MonitorEntry>> MonitorSource::entries() {
  auto list = monitors();
  if (!list) return std::nullopt;
  std::vector<MonitorEntry> out;
  out.reserve(list->size());
  for (auto& info : *list) out.push_back(MonitorEntry{std::move(info), {}, MonitorDpi{}});
  return out;
}

FixedMonitorSource::FixedMonitorSource(std::optional<std::vector<std::optional<MonitorInfo>>> list) {
  if (!list) return;
  entries_.emplace();
  for (auto& info : *list) entries_->push_back(MonitorEntry{std::move(info), {}, MonitorDpi{}});
}

std::shared_ptr<FixedMonitorSource> FixedMonitorSource::of_entries(std::optional<std::vector<MonitorEntry>> entries) {
  std::shared_ptr<FixedMonitorSource> source(new FixedMonitorSource());
  source->entries_ = std::move(entries);
  return source;
}

std::optional<std::vector<std::optional<MonitorInfo>>> FixedMonitorSource::monitors() {
  if (!entries_) return std::nullopt;
  std::vector<std::optional<MonitorInfo>> out;
  out.reserve(entries_->size());
  for (const MonitorEntry& e : *entries_) out.push_back(e.info);
  return out;
}

std::shared_ptr<MonitorSource> randr_monitor_source(std::string display) {
  return std::make_shared<RandrSource>(std::move(display));
}

void set_process_monitor_source(std::shared_ptr<MonitorSource> source) {
  std::lock_guard lock(sources_mutex());
  override_slot() = std::move(source);
}

bool enum_display_monitors(const std::function<bool(const MonitorHandle&)>& callback) {
  auto source = current_source();
  if (!source) return false;
  auto list = source->entries();
  if (!list) return false;
  // Numbered as the display devices are: only monitors whose information reads.
  std::size_t readable = 0;
  for (const MonitorEntry& entry : *list) {
    const std::u16string device =
        !entry.device.empty() ? entry.device : display_standin::device_name(readable);
    if (entry.info) ++readable;
    if (!callback(MonitorHandle(entry.info, device_field(device), entry.dpi))) break;
  }
  return true;
}

std::optional<MonitorInfo> get_monitor_info(const MonitorHandle& monitor) { return monitor.info_; }

std::optional<MonitorInfoEx> get_monitor_info_ex(const MonitorHandle& monitor) {
  if (!monitor.info_) return std::nullopt;
  return MonitorInfoEx{*monitor.info_, monitor.device_};
}

std::int32_t get_dpi_for_monitor(const MonitorHandle& monitor, std::uint32_t dpi_type, std::uint32_t* dpi_x,
                                 std::uint32_t* dpi_y) {
  if (dpi_type > kMdtRawDpi || dpi_x == nullptr || dpi_y == nullptr || !monitor.dpi_) return hresult::kInvalidArg;
  *dpi_x = monitor.dpi_->x;
  *dpi_y = monitor.dpi_->y;
  return hresult::kOk;
}

int get_system_metrics(int index) {
  std::vector<Rect> rects;
  std::optional<Rect> primary;
  const bool listed = enum_display_monitors([&](const MonitorHandle& m) {
    if (auto info = get_monitor_info(m)) {
      rects.push_back(info->monitor);
      if ((info->flags & kMonitorInfoPrimary) != 0 && !primary) primary = info->monitor;
    }
    return true;
  });
  if (!listed || rects.empty()) return 0;
  Rect all = rects.front();
  for (const Rect& r : rects) {
    all.left = std::min(all.left, r.left);
    all.top = std::min(all.top, r.top);
    all.right = std::max(all.right, r.right);
    all.bottom = std::max(all.bottom, r.bottom);
  }
  const auto span = [](std::int32_t from, std::int32_t to) {
    const std::int64_t d = std::int64_t{to} - from;
    return d > 0 && d <= std::numeric_limits<int>::max() ? static_cast<int>(d) : 0;
  };
  switch (index) {
    case kSmCxScreen: return primary ? span(primary->left, primary->right) : 0;
    case kSmCyScreen: return primary ? span(primary->top, primary->bottom) : 0;
    case kSmXVirtualScreen: return all.left;
    case kSmYVirtualScreen: return all.top;
    case kSmCxVirtualScreen: return span(all.left, all.right);
    case kSmCyVirtualScreen: return span(all.top, all.bottom);
    case kSmCMonitors: return static_cast<int>(rects.size());
    default: return 0;
  }
}

}  // namespace ostrel::platform::monitors
