#include "support_runtime/runtime_config.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "base/agent_logging.hpp"
#include "base/clock.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/path_text.hpp"
#include "support_runtime/cua_barrier.hpp"
#include "support_runtime/screenshot_consent.hpp"
#include "support_runtime/stored_room.hpp"

namespace ostrel::service::support_runtime {
namespace {

// Set at most once; the value is never freed, so references stay valid.
std::atomic<const RuntimeConfig*> g_runtime{nullptr};

std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string name = platform::path_utf8(part);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

std::filesystem::path RuntimeConfig::state_path() const { return state_directory / std::string(kStateFileName); }

bool valid_device_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? text[i] != '-' : !platform::is_hex_digit(text[i])) return false;
  }
  return true;
}

bool same_config(const RuntimeConfig& a, const RuntimeConfig& b) {
  return components(a.state_directory) == components(b.state_directory) && a.device_uuid == b.device_uuid &&
         a.admin_signing_key_id == b.admin_signing_key_id &&
         a.admin_signing_public_key == b.admin_signing_public_key;
}

std::uint64_t now_ms() { return core::unix_ms_saturating(std::chrono::system_clock::now()); }

Status<std::string> prepare_state_directory(const std::filesystem::path& path) {
  auto entry = platform::query_entry(path);
  if (!entry.ok() || !entry->exists()) return fail(std::string(kDataDirectoryUnavailable));
  if (entry->kind != platform::EntryKind::kDirectory) return fail(std::string(kDataDirectoryReparseRefused));
  return {};
}

Status<std::string> init(const std::filesystem::path& state_directory, std::string device_uuid,
                         std::string admin_signing_key_id, std::string admin_signing_public_key,
                         RuntimeHost host) {
  auto fresh = std::make_unique<RuntimeConfig>(RuntimeConfig{state_directory, std::move(device_uuid),
                                                             std::move(admin_signing_key_id),
                                                             std::move(admin_signing_public_key)});
  if (!valid_device_uuid(fresh->device_uuid) || fresh->admin_signing_key_id.empty() ||
      fresh->admin_signing_public_key.empty() || !fresh->state_directory.is_absolute()) {
    return fail(std::string(kIdentityInvalid));
  }
  if (const RuntimeConfig* current = g_runtime.load(std::memory_order_acquire)) {
    if (same_config(*current, *fresh)) return {};
    return fail(std::string(kReinitializationRefused));
  }
  if (auto prepared = prepare_state_directory(fresh->state_directory); !prepared) return prepared;

  // Markers that a process which ended half-way left behind would refuse
  // screenshots, peer input and computer use for good.
  if (host == RuntimeHost::kService) {
    if (auto removed = recover_stale_cua_marker(*fresh, now_ms()); removed.removed) {
      core::log_agent_event(removed.pid ? "Removed the computer-use worker marker left by process " +
                                              std::to_string(*removed.pid)
                                        : std::string("Removed an unreadable computer-use worker marker"));
    }
  }
  if (clear_expired_screenshot_prompt(*fresh) == PromptClearing::kRemovedInvalid) {
    core::log_agent_event("Removed an unreadable screenshot prompt marker");
  }

  const RuntimeConfig* expected = nullptr;
  if (!g_runtime.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    return fail(std::string(kInitializationRace));
  }
  fresh.release();  // owned by the slot for the life of the process
  return {};
}

Result<const RuntimeConfig*, std::string> config() {
  const RuntimeConfig* current = g_runtime.load(std::memory_order_acquire);
  if (current == nullptr) return fail(std::string(kNotInitialized));
  return current;
}

void reset_runtime_for_testing() {
  // Earlier values stay alive: references to them may still be held.
  static std::vector<std::unique_ptr<const RuntimeConfig>> retired;
  if (const RuntimeConfig* old = g_runtime.exchange(nullptr, std::memory_order_acq_rel)) retired.emplace_back(old);
  reset_local_state_for_testing();
}

}  // namespace ostrel::service::support_runtime
