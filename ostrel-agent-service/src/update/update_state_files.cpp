#include "update/update_state_files.hpp"

#include "base/json_writer.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/system_info.hpp"

namespace ostrel::service {
namespace {

namespace pf = platform;

enum class Move : std::uint8_t { kReplace, kNoReplace };

Status<std::string> write_state_file(const std::filesystem::path& target, const core::json::Value& value,
                                     const core::WallClock& clock, Move move) {
  auto text = core::json::write_canonical(value);
  if (!text) return fail(text.error().message());
  const std::filesystem::path temporary =
      state_file_temporary_path(target, core::unix_now_ms(clock), move == Move::kReplace ? ".tmp" : ".new");
  const core::StateFileLock lock(temporary);
  core::TemporaryStage stage = core::TemporaryStage::kCreate;
  if (auto written = core::write_temporary_file(temporary, *text, core::TemporaryCreation::kCreateNew, &stage);
      !written) {
    if (stage == core::TemporaryStage::kWrite) (void)pf::remove_file(temporary);
    return fail(written.error().text());
  }
  auto moved = move == Move::kReplace ? pf::replace_file(temporary, target) : pf::publish_no_replace(temporary, target);
  if (!moved) {
    (void)pf::remove_file(temporary);
    return fail(std::string(move == Move::kReplace ? kPersistFailed : kPublishFailed));
  }
  return {};
}

}  // namespace

bool string_is(const core::json::Value& object, std::string_view key, std::string_view expected) {
  const std::string* value = core::json::string_member(object, key);
  return value != nullptr && *value == expected;
}

Status<std::string> remove_path(const std::filesystem::path& path) {
  if (auto removed = pf::remove_file(path); !removed) return fail(removed.error().text());
  return {};
}

std::filesystem::path state_file_temporary_path(const std::filesystem::path& target, std::uint64_t unix_ms,
                                                std::string_view suffix) {
  std::filesystem::path temporary = target;
  temporary.replace_extension(std::to_string(pf::current_process_id()) + "." + std::to_string(unix_ms) +
                              std::string(suffix));
  return temporary;
}

Status<std::string> write_atomic_json(const std::filesystem::path& target, const core::json::Value& value) {
  return write_atomic_json(target, value, *core::system_clocks().wall);
}

Status<std::string> write_atomic_json(const std::filesystem::path& target, const core::json::Value& value,
                                      const core::WallClock& clock) {
  return write_state_file(target, value, clock, Move::kReplace);
}

Status<std::string> write_atomic_json_no_replace(const std::filesystem::path& target, const core::json::Value& value) {
  return write_atomic_json_no_replace(target, value, *core::system_clocks().wall);
}

Status<std::string> write_atomic_json_no_replace(const std::filesystem::path& target, const core::json::Value& value,
                                                 const core::WallClock& clock) {
  return write_state_file(target, value, clock, Move::kNoReplace);
}

}  // namespace ostrel::service
