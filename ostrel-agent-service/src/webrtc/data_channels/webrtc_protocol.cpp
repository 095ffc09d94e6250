#include "webrtc/data_channels/webrtc_protocol.hpp"

#include <utility>

#include "base/json_reader.hpp"

namespace ostrel::service::webrtc_protocol {
namespace {

namespace json = core::json;
using core::input_control::InputEvent;
using core::input_control::read_input_event;

// Deeper nesting fails as a syntax error, as the browser's peers expect of a
// bounded reader.
constexpr std::size_t kMaxDepth = 128;

DecodeError data_error() { return DecodeError{DecodeError::Category::kData, 0, 0}; }

// The offset of the opening bracket that goes one level past `max_depth`,
// in a text the parser accepted up to there.
std::size_t too_deep_offset(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return i;
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
    }
  }
  return text.size();
}

// Line and column (1-based) of the byte at `offset`; at the end of the text
// the column counts the bytes of the last line.
DecodeError positioned(DecodeError::Category category, std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::uint64_t column = offset - line_start;
  if (offset < text.size()) ++column;
  return DecodeError{category, line, column};
}

std::optional<std::uint64_t> single_unsigned(const json::Object& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const json::Member& m : object) {
    if (m.key != key) continue;
    if (found != nullptr) return std::nullopt;  // given twice: neither counts
    found = &m.value;
  }
  if (found == nullptr || !found->is_number()) return std::nullopt;
  const json::Number& n = found->as_number();
  if (n.form() != json::Number::Form::kUnsigned) return std::nullopt;
  return n.unsigned_value();
}

Result<InputEvent, json::Error> read_event(const json::Value& v) { return read_input_event(v); }

template <typename Body, typename Fill>
Result<DataChannelBody, DecodeError> read_body(json::RecordReader& reader, Fill fill) {
  Body body;
  fill(reader, body);
  if (!reader.finish()) return fail(data_error());
  return DataChannelBody{std::move(body)};
}

}  // namespace

const std::string& DataChannelBody::id() const {
  return std::visit([](const auto& b) -> const std::string& { return b.id; }, value);
}

std::string_view DataChannelBody::type() const { return kMessageTypes[value.index()]; }

bool DataChannelBody::controlled() const {
  return std::holds_alternative<Input>(value) || std::holds_alternative<Pointer>(value) ||
         std::holds_alternative<ClipboardSet>(value) || std::holds_alternative<ClipboardGet>(value);
}

std::string data_channel_json_error_summary(const DecodeError& error) {
  std::string_view category = "data";
  switch (error.category) {
    case DecodeError::Category::kData:
      category = "data";
      break;
    case DecodeError::Category::kIo:
      category = "io";
      break;
    case DecodeError::Category::kEof:
      category = "eof";
      break;
    case DecodeError::Category::kSyntax:
      category = "syntax";
      break;
  }
  return std::string(category) + " at line " + std::to_string(error.line) + ", column " +
         std::to_string(error.column);
}

Result<json::Value, DecodeError> parse_data_channel_json(std::string_view text) {
  json::ParseOptions options;
  options.max_depth = kMaxDepth;
  options.duplicates = json::DuplicateKeys::kKeepAll;
  auto parsed = json::parse(text, options);
  if (parsed) return std::move(parsed).value();
  const json::Error& e = parsed.error();
  if (e.kind == json::ErrorKind::kTooDeep) {
    return fail(positioned(DecodeError::Category::kSyntax, text, too_deep_offset(text, kMaxDepth)));
  }
  const std::size_t offset = e.offset == json::Error::kNoOffset ? text.size() : e.offset;
  const bool ended = e.kind != json::ErrorKind::kTrailingData && offset >= text.size();
  return fail(positioned(ended ? DecodeError::Category::kEof : DecodeError::Category::kSyntax, text, offset));
}

MessageNumbers read_message_numbers(const json::Value& value) {
  MessageNumbers out;
  if (!value.is_object()) return out;
  const json::Object& object = value.as_object();
  out.control_epoch = single_unsigned(object, "control_epoch");
  out.view_generation = single_unsigned(object, "view_generation");
  out.desktop_generation = single_unsigned(object, "desktop_generation");
  return out;
}

Result<DataChannelMessage, DecodeError> decode_data_channel_message(const json::Value& value) {
  if (!value.is_object()) return fail(data_error());
  DataChannelMessage message;
  std::string type;
  json::RecordReader reader(value, json::Unknown::kSkip);
  reader.required("v", message.v).required("session_id", message.session_id).required("type", type);

  Result<DataChannelBody, DecodeError> body = fail(data_error());
  if (type == "hello") {
    body = read_body<bodies::Hello>(reader, [](auto& r, auto& b) { r.required("id", b.id); });
  } else if (type == "display_frame_presented") {
    body = read_body<bodies::DisplayFramePresented>(reader, [](auto& r, auto& b) {
      r.required("id", b.id).required("view_generation", b.view_generation).required("request_id", b.request_id);
    });
  } else if (type == "input") {
    body = read_body<bodies::Input>(reader, [](auto& r, auto& b) { r.required("id", b.id).required("event", b.event, read_event); });
  } else if (type == "pointer") {
    body = read_body<bodies::Pointer>(reader, [](auto& r, auto& b) {
      r.required("id", b.id).required("seq", b.seq).required("event", b.event, read_event);
    });
  } else if (type == "clipboard_set") {
    body = read_body<bodies::ClipboardSet>(reader,
                                           [](auto& r, auto& b) { r.required("id", b.id).required("text", b.text); });
  } else if (type == "clipboard_get") {
    body = read_body<bodies::ClipboardGet>(reader, [](auto& r, auto& b) { r.required("id", b.id); });
  }
  if (!body) return fail(data_error());
  message.body = std::move(body).value();
  return message;
}

bool valid_data_identifier(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdentifierBytes) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::vector<std::string> hello_capabilities(bool display_view) {
  std::vector<std::string> out{"input", "clipboard", "desktop_generation"};
  if (display_view) {
    out.emplace_back("display_view_v1");
    out.emplace_back("display_all_v1");
  }
  return out;
}

namespace {

json::Object envelope(std::string_view session_id, std::string_view type, std::string_view id) {
  return json::Object{{"v", json::Value(kProtocolVersion)},
                      {"session_id", json::Value(session_id)},
                      {"type", json::Value(type)},
                      {"id", json::Value(id)}};
}

}  // namespace

json::Value hello_ack(std::string_view session_id, std::string_view id, bool display_view) {
  json::Object o = envelope(session_id, "hello_ack", id);
  json::Array capabilities;
  for (std::string& c : hello_capabilities(display_view)) capabilities.emplace_back(std::move(c));
  o.push_back({"capabilities", json::Value(std::move(capabilities))});
  return o;
}

json::Value input_result(std::string_view session_id, std::string_view id, const Status<std::string>& result) {
  json::Object o = envelope(session_id, "input_result", id);
  o.push_back({"ok", json::Value(result.ok())});
  if (!result) o.push_back({"error", json::Value(result.error())});
  return o;
}

json::Value clipboard_result(std::string_view session_id, std::string_view id,
                             const Result<std::optional<std::string>, std::string>& result) {
  json::Object o = envelope(session_id, "clipboard_result", id);
  o.push_back({"ok", json::Value(result.ok())});
  if (result) {
    o.push_back({"text", *result ? json::Value(**result) : json::Value()});
  } else {
    o.push_back({"error", json::Value(result.error())});
  }
  return o;
}

json::Value display_frame_result(std::string_view session_id, std::string_view id, std::string_view request_id,
                                 std::uint64_t view_generation, const Status<std::string>& result) {
  json::Object o = envelope(session_id, "display_frame_result", id);
  o.push_back({"request_id", json::Value(request_id)});
  o.push_back({"view_generation", json::Value(view_generation)});
  o.push_back({"ok", json::Value(result.ok())});
  o.push_back({"error", result ? json::Value() : json::Value(result.error())});
  return o;
}

}  // namespace ostrel::service::webrtc_protocol
