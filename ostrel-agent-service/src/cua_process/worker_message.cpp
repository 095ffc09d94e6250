#include "cua_process/worker_message.hpp"

#include <string>
#include <utility>

#include "base/json_reader.hpp"

namespace ostrel::service::cua_process {
namespace {

namespace json = core::json;
using core::desktop_cua::DesktopCuaResult;
using json::Error;
using json::ErrorKind;
using json::RecordReader;
using json::Unknown;

}  // namespace

ostrel::Result<WorkerMessage, Error> read_worker_message(const json::Value& value) {
  // "kind" decides the other members.
  auto kind = json::read_tag(value, "kind");
  if (!kind) return fail(kind.error());
  RecordReader r(value, Unknown::kRefuse);
  std::string ignored;
  r.required("kind", ignored);
  WorkerMessage message;
  if (*kind == "authorize") {
    auto& a = message.message.emplace<WorkerMessage::Authorize>();
    r.required("sequence", a.sequence).required("mutating", a.mutating);
  } else if (*kind == "result") {
    auto& a = message.message.emplace<WorkerMessage::Result>();
    r.required("result", a.result, [](const json::Value& v) { return DesktopCuaResult::read(v); });
  } else {
    return fail(Error{ErrorKind::kInvalidValue, "kind"});
  }
  if (auto s = r.finish(); !s) return fail(s.error());
  return message;
}

ostrel::Result<WorkerMessage, Error> read_worker_message_text(std::string_view line) {
  return json::read_text(line, [](const json::Value& v) { return read_worker_message(v); });
}

}  // namespace ostrel::service::cua_process
