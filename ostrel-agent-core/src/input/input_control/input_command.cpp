#include "input/input_control/input_command.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace ostrel::core::input_control {
namespace {

using json::Error;
using json::ErrorKind;

constexpr std::string_view kResultJson[] = {"injected", "rejected"};
constexpr std::string_view kResultDisplay[] = {"Injected", "Rejected"};
constexpr std::string_view kFailureJson[] = {"expired", "unsupported_desktop", "helper_unavailable",
                                             "send_input_failed"};
constexpr std::string_view kFailureDisplay[] = {"Expired", "UnsupportedDesktop", "HelperUnavailable",
                                                "SendInputFailed"};

json::ParseOptions keep_all() {
  json::ParseOptions o;
  o.duplicates = json::DuplicateKeys::kKeepAll;
  return o;
}

Result<CommandResult, Error> read_result(const json::Value& v) {
  if (!v.is_string()) return fail(Error{ErrorKind::kWrongType});
  for (std::size_t i = 0; i < std::size(kResultJson); ++i) {
    if (v.as_string() == kResultJson[i]) return static_cast<CommandResult>(i);
  }
  return fail(Error{ErrorKind::kInvalidValue});
}

Result<CommandFailure, Error> read_failure(const json::Value& v) {
  if (!v.is_string()) return fail(Error{ErrorKind::kWrongType});
  for (std::size_t i = 0; i < std::size(kFailureJson); ++i) {
    if (v.as_string() == kFailureJson[i]) return static_cast<CommandFailure>(i);
  }
  return fail(Error{ErrorKind::kInvalidValue});
}

Result<InputEvent, Error> read_event_member(const json::Value& v) {
  // No default event: null is not one.
  if (v.is_null()) return fail(Error{ErrorKind::kWrongType});
  return read_input_event(v);
}

}  // namespace

std::string_view json_name(CommandResult r) { return kResultJson[static_cast<std::size_t>(r)]; }
std::string_view json_name(CommandFailure f) { return kFailureJson[static_cast<std::size_t>(f)]; }
std::string_view display_name(CommandResult r) { return kResultDisplay[static_cast<std::size_t>(r)]; }
std::string_view display_name(CommandFailure f) { return kFailureDisplay[static_cast<std::size_t>(f)]; }

Result<KeyCommand, Error> read_key_command(const json::Value& value) {
  KeyCommand c;
  json::RecordReader r(value, json::Unknown::kSkip);
  r.required("id", c.id)
      .required("session_id", c.session_id)
      .required("device_id", c.device_id)
      .required("expires_at_ms", c.expires_at_ms)
      .required("input", c.input, read_event_member);
  if (auto s = r.finish(); !s) return fail(s.error());
  return c;
}

Result<KeyCommand, Error> parse_key_command(std::string_view text) {
  return json::read_text(text, read_key_command, keep_all());
}

Result<std::string, Error> write_key_command(const KeyCommand& c) {
  json::Writer w;
  w.begin_object()
      .field("id", std::string_view(c.id))
      .field("session_id", std::string_view(c.session_id))
      .field("device_id", std::string_view(c.device_id))
      .field("expires_at_ms", c.expires_at_ms)
      .key("input");
  write_input_event(w, c.input);
  w.end_object();
  return std::move(w).finish();
}

Result<CommandAck, Error> read_command_ack(const json::Value& value) {
  CommandAck a;
  json::RecordReader r(value, json::Unknown::kSkip);
  r.required("command_id", a.command_id)
      .required("session_id", a.session_id)
      .required("result", a.result, read_result)
      .optional("reason", a.reason, read_failure);
  if (auto s = r.finish(); !s) return fail(s.error());
  return a;
}

Result<CommandAck, Error> parse_command_ack(std::string_view text) {
  return json::read_text(text, read_command_ack, keep_all());
}

Result<std::string, Error> write_command_ack(const CommandAck& a) {
  json::Writer w;
  w.begin_object()
      .field("command_id", std::string_view(a.command_id))
      .field("session_id", std::string_view(a.session_id))
      .field("result", json_name(a.result))
      .key("reason");
  if (a.reason) {
    w.string(json_name(*a.reason));
  } else {
    w.null();
  }
  w.end_object();
  return std::move(w).finish();
}

bool valid_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_path_identifier(std::string_view text) { return valid_identifier(text) && text != "." && text != ".."; }

CommandAck rejected_command_ack(std::string_view command_id, std::string_view session_id, CommandFailure reason) {
  return CommandAck{std::string(command_id), std::string(session_id), CommandResult::kRejected, reason};
}

}  // namespace ostrel::core::input_control
