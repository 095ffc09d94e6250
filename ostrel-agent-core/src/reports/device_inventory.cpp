#include "reports/device_inventory.hpp"

#include <array>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/program_runner.hpp"
#include "ostrel/platform/msi.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/script_texts/device_report_scripts.hpp"
#include "base/saturating.hpp"

namespace ostrel::core::device_inventory {
namespace {

namespace msi = platform::msi;

std::string encoded_command(std::string_view script) {
  auto bytes = platform::utf16::le_bytes_from_utf8(script);
  if (!bytes) return {};
  return encoding::base64_encode(*bytes);
}

json::Value* member(json::Value& object, std::string_view key) { return object.find(key); }

void set_member(json::Value& object, std::string_view key, json::Value value) {
  if (json::Value* v = object.find(key)) {
    *v = std::move(value);
  } else {
    object.as_object().push_back({std::string(key), std::move(value)});
  }
}

// A monotonic stopwatch that starts `ago` in the past.
class Stopwatch {
 public:
  Stopwatch(const MonotonicClock& clock, std::chrono::nanoseconds ago) : clock_(clock), start_(clock.now() - ago) {}
  bool elapsed(std::chrono::nanoseconds span) const { return clock_.now() - start_ >= span; }
  void restart() { start_ = clock_.now(); }

 private:
  const MonotonicClock& clock_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::uint64_t now_ms(const WallClock& clock) { return unix_now_ms(clock); }

Result<json::Value, std::string> read_inventory_output(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return fail_text(kHelperInvalidOutput);
  json::Value document = std::move(parsed).value();
  json::make_document(document);
  return document;
}

Result<json::Value, std::string> collect_hardware(const json::Value& arguments, const std::atomic<bool>& stop,
                                                  const Authorize& authorize, const CollectOptions& options) {
  return collect(script_texts::kHardwareInventory, false, arguments, stop, authorize, options);
}

Result<json::Value, std::string> collect_software(const json::Value& arguments, const std::atomic<bool>& stop,
                                                  const Authorize& authorize, const CollectOptions& options) {
  return collect(script_texts::kSoftwareInventory, true, arguments, stop, authorize, options);
}

Result<json::Value, std::string> collect(std::string_view script, bool software, const json::Value& arguments,
                                         const std::atomic<bool>& stop, const Authorize& authorize,
                                         const CollectOptions& options) {
  if (!arguments.is_object() || !arguments.as_object().empty()) return fail_text(kInvalidArguments);
  if (stop.load()) return fail_text(kCancelled);
  if (!authorize()) return fail_text(kAuthorizationLost);

  const std::string encoded = encoded_command(script);
  // Below the system directory only: SystemRoot is the caller's to set, and
  // a program found through it would run with the service's rights.
  const auto powershell = platform::system_program_path(platform::SystemProgram::kPowerShell);
  if (powershell.empty() || encoded.empty()) return fail_text(kHelperUnavailable);

  // In a job: a background child of the script dies with the run instead of
  // holding its pipes open.
  program_runner::Program program;
  program.executable = powershell;
  program.arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", encoded};
  program.output_limit = kStdoutLimit;
  program.error_limit = kStderrLimit;

  const MonotonicClock& mono = *options.clocks.monotonic;
  Stopwatch since_authorization(mono, std::chrono::seconds(2));
  program_runner::Watch watch;
  watch.clocks = options.clocks;
  watch.stop = &stop;
  watch.interval = kWatchInterval;
  watch.time_limit = options.timeout;
  watch.still_wanted = [&] {
    if (!since_authorization.elapsed(kAuthorizationInterval)) return true;
    if (!authorize()) return false;
    since_authorization.restart();
    return true;
  };
  auto ran = program_runner::run(program, watch);
  if (!ran) {
    return fail_text(ran.error().stage == program_runner::RunError::Stage::kStart ? kHelperUnavailable
                                                                               : kHelperFailed);
  }
  switch (ran->ending) {
    case program_runner::Ending::kExited: break;
    case program_runner::Ending::kStopped: return fail_text(kCancelled);
    case program_runner::Ending::kRefused: return fail_text(kAuthorizationLost);
    case program_runner::Ending::kTimedOut: return fail_text(kHelperTimeout);
  }
  const platform::CapturedOutput& out = ran->output;
  if (out.error || ran->error.error || *ran->exit_code != 0) return fail_text(kHelperFailed);

  auto read = read_inventory_output(out.bytes);
  if (!read) return read;
  json::Value document = std::move(read).value();
  set_member(document, "collected_at_ms", now_ms(*options.clocks.wall));

  if (software) merge_msi_products(document, enumerate_msi_products(stop, authorize, mono));
  if (auto bounded = bound_inventory_items(document); !bounded) return fail(bounded.error());
  if (out.truncated) set_member(document, "partial", true);
  json::make_document(document);

  if (stop.load() || !authorize()) return fail_text(kAuthorizationLost);
  return document;
}

// ---- Windows Installer products -------------------------------------------------

std::string_view install_context_text(std::uint32_t context) {
  switch (context) {
    case msi::kContextUserManaged: return "user_managed";
    case msi::kContextUserUnmanaged: return "user_unmanaged";
    case msi::kContextMachine: return "machine";
    default: return "unknown";
  }
}

std::optional<std::string> msi_product_property(std::u16string_view product_code,
                                                const std::optional<std::u16string>& user_sid, std::uint32_t context,
                                                std::u16string_view property) {
  const std::u16string code(product_code);
  const std::u16string name(property);
  std::array<char16_t, 512> buffer{};
  std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
  const std::uint32_t r = msi::get_product_info_ex(code.c_str(), user_sid ? user_sid->c_str() : nullptr, context,
                                                   name.c_str(), buffer.data(), &length);
  if (r != msi::kErrorSuccess) return std::nullopt;
  std::u16string_view text(buffer.data(), std::min<std::size_t>(length, buffer.size()));
  if (auto nul = text.find(u'\0'); nul != std::u16string_view::npos) text = text.substr(0, nul);
  return platform::utf16::to_utf8_lossy(text);
}

Result<MsiProducts, std::string> enumerate_msi_products(const std::atomic<bool>& stop, const Authorize& authorize,
                                                        const MonotonicClock& clock) {
  MsiProducts out;
  Stopwatch since_authorization(clock, std::chrono::seconds(2));
  struct Pass {
    std::uint32_t context;
    std::optional<std::u16string> sid;
  };
  const Pass passes[] = {{msi::kContextMachine, std::nullopt},
                         {msi::kContextUserManaged | msi::kContextUserUnmanaged, std::u16string(msi::kEveryoneSid)}};
  for (const Pass& pass : passes) {
    for (std::uint32_t index = 0; index < kMsiItemLimit; ++index) {
      if (out.items.size() >= kMsiItemLimit) {
        out.incomplete = true;
        return out;
      }
      if (stop.load()) return fail(std::string(kCancelled));
      if (since_authorization.elapsed(kAuthorizationInterval)) {
        if (!authorize()) return fail(std::string(kAuthorizationLost));
        since_authorization.restart();
      }
      std::array<char16_t, 39> code{};
      std::array<char16_t, 256> sid{};
      std::uint32_t sid_length = 256;
      std::uint32_t installed = 0;
      const std::uint32_t r = msi::enum_products_ex(nullptr, pass.sid ? pass.sid->c_str() : nullptr, pass.context,
                                                    index, code.data(), &installed, sid.data(), &sid_length);
      if (r == msi::kErrorNoMoreItems) break;
      if (r != msi::kErrorSuccess) {
        out.incomplete = true;
        break;
      }
      const std::u16string_view code_view(code.data(), code.size());
      const std::size_t nul = code_view.find(u'\0');
      if (nul == 0 || nul == std::u16string_view::npos) {
        out.incomplete = true;
        continue;
      }
      const std::u16string product(code_view.substr(0, nul));
      std::optional<std::u16string> product_sid;
      if (installed != msi::kContextMachine) {
        if (sid_length < 1 || sid_length > 256) {
          out.incomplete = true;
          continue;
        }
        std::u16string_view s(sid.data(), std::min<std::size_t>(sid_length, 256));
        if (auto n = s.find(u'\0'); n != std::u16string_view::npos) s = s.substr(0, n);
        product_sid = std::u16string(s);
      }
      auto state = msi_product_property(product, product_sid, installed, u"State");
      if (!state || *state != "5") continue;
      auto name = msi_product_property(product, product_sid, installed, u"InstalledProductName");
      if (!name) {
        out.incomplete = true;
        continue;
      }
      auto text_or_null = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
      json::Object item{
          {"category", "msi"},
          {"install_context", install_context_text(installed)},
          {"install_date", text_or_null(msi_product_property(product, product_sid, installed, u"InstallDate"))},
          {"name", *name},
          {"product_code", platform::utf16::to_utf8_lossy(product)},
          {"publisher", text_or_null(msi_product_property(product, product_sid, installed, u"Publisher"))},
          {"status", "installed"},
          {"version", text_or_null(msi_product_property(product, product_sid, installed, u"VersionString"))},
      };
      out.items.push_back(std::move(item));
    }
  }
  if (out.items.size() >= kMsiItemLimit) out.incomplete = true;
  return out;
}

void merge_msi_products(json::Value& document, const Result<MsiProducts, std::string>& products) {
  json::Value* sources = member(document, "sources");
  if (!sources || !sources->is_array()) {
    set_member(document, "sources", json::Array{});
    sources = member(document, "sources");
  }
  // Member pointers last only until the next member is added.
  if (!products) {
    sources->as_array().push_back(json::Object{
        {"error", "enumeration_failed"}, {"name", "windows_installer_all_contexts"}, {"status", "unavailable"}});
    set_member(document, "partial", true);
    return;
  }
  json::Value* items = member(document, "items");
  if (items && items->is_array()) {
    for (const json::Value& product : products->items) {
      const json::Value* code = product.find("product_code");
      if (!code || !code->is_string()) continue;
      std::erase_if(items->as_array(), [&](const json::Value& item) {
        const json::Value* category = item.find("category");
        const json::Value* is_msi = item.find("msi");
        const json::Value* other = item.find("product_code");
        return category && category->is_string() && category->as_string() == "uninstall" && is_msi &&
               is_msi->is_bool() && is_msi->as_bool() && other && other->is_string() &&
               other->as_string().size() == code->as_string().size() &&
               encoding::equals_ignoring_ascii_case(other->as_string(), code->as_string());
      });
    }
    for (const json::Value& product : products->items) items->as_array().push_back(product);
  }
  sources = member(document, "sources");
  sources->as_array().push_back(json::Object{
      {"item_count", static_cast<std::uint64_t>(products->items.size())},
      {"item_limit", kMsiItemLimit},
      {"name", "windows_installer_all_contexts"},
      {"status", products->incomplete ? "truncated" : "available"},
      {"user_identifiers_omitted", true},
  });
  if (products->incomplete) set_member(document, "partial", true);
}

// ---- Size bounding ------------------------------------------------------------------

Status<std::string> bound_inventory_items(json::Value& document) {
  json::Value* items = member(document, "items");
  if (!document.is_object() || !items || !items->is_array()) return fail(std::string(kHelperInvalidOutput));
  json::Array all = std::move(items->as_array());
  items->as_array().clear();
  auto base = json::write(document, json::Layout::kCompact, json::KeyOrder::kSorted);
  if (!base) {
    items->as_array() = std::move(all);
    return fail(std::string(kHelperInvalidOutput));
  }
  if (base->size() > kDocumentLimit) {
    items->as_array() = std::move(all);
    return fail(std::string(kExceedsSizeLimit));
  }
  std::size_t total = base->size();
  json::Array kept;
  std::uint64_t omitted = 0;
  for (json::Value& item : all) {
    auto text = json::write(item, json::Layout::kCompact, json::KeyOrder::kSorted);
    if (!text) {
      items->as_array() = std::move(all);
      return fail(std::string(kHelperInvalidOutput));
    }
    std::size_t add = text->size() + (kept.empty() ? 0 : 1);
    const std::size_t sum = saturating_add(total, add);
    if (sum <= kItemsLimit) {
      total = sum;
      kept.push_back(std::move(item));
    } else {
      ++omitted;
    }
  }
  if (omitted > 0) {
    set_member(document, "partial", true);
    if (json::Value* sources = member(document, "sources"); sources && sources->is_array()) {
      for (json::Value& source : sources->as_array()) {
        if (!source.is_object()) continue;
        if (json::Value* status = source.find("status");
            status && status->is_string() && status->as_string() == "available") {
          *status = "truncated_to_size_limit";
        }
        set_member(source, "item_rows_omitted_due_to_size_limit", omitted);
      }
    }
  }
  member(document, "items")->as_array() = std::move(kept);
  return {};
}

}  // namespace ostrel::core::device_inventory
