// A computer-use worker's line on any bytes: read as a worker message and as
// a bare result. Whatever result reads is bounded to at most 65,536 bytes;
// a bounded value that is not a replacement reads back as the result with
// entries dropped from the end, and for small observations it is the same
// text as rewriting the whole value after every removal.
#include <cstdint>

#include "base/json_writer.hpp"
#include "computer_use/desktop_cua.hpp"
#include "cua_process/worker_message.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace ostrel::core;
using desktop_cua::DesktopCuaResult;

void bound(const DesktopCuaResult& result) {
  const json::Value bounded = DesktopCuaResult(result).into_bounded_value();
  auto text = json::write_compact(bounded);
  OSTREL_FUZZ_CHECK(text.ok() && text->size() <= desktop_cua::kResultLimit);
  if (auto back = DesktopCuaResult::read(bounded)) {
    const auto& seen = back->observation;
    OSTREL_FUZZ_CHECK(seen.elements.size() <= result.observation.elements.size());
    OSTREL_FUZZ_CHECK(seen.windows.size() <= result.observation.windows.size());
    OSTREL_FUZZ_CHECK(seen.windows.size() == result.observation.windows.size() || seen.elements.empty());
    DesktopCuaResult expected = result;
    expected.observation.elements.resize(seen.elements.size());
    expected.observation.windows.resize(seen.windows.size());
    expected.observation.truncated = seen.truncated;
    OSTREL_FUZZ_CHECK(*back == expected);
    const bool removed = seen.elements.size() < result.observation.elements.size() ||
                         seen.windows.size() < result.observation.windows.size();
    OSTREL_FUZZ_CHECK(seen.truncated == (result.observation.truncated || removed));
  } else {
    OSTREL_FUZZ_CHECK(bounded.find("applied_steps") == nullptr);
  }
  if (result.observation.elements.size() + result.observation.windows.size() <= 64) {
    OSTREL_FUZZ_CHECK(*text == json::write_compact(desktop_cua::bounded_value_by_rewriting(result)).value_or(""));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cua_process = ostrel::service::cua_process;
  const std::string_view text = ostrel::fuzz::as_text(data, size);
  if (auto message = cua_process::read_worker_message_text(text)) {
    if (auto* r = std::get_if<cua_process::WorkerMessage::Result>(&message->message)) bound(r->result);
  } else {
    (void)message.error().message();
  }
  if (auto result = DesktopCuaResult::read_text(text)) bound(*result);
  return 0;
}
