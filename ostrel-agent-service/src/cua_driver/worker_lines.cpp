#include "cua_driver/worker_lines.hpp"

#include <utility>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace ostrel::service::cua_driver {
namespace {

namespace json = core::json;
using core::desktop_cua::DesktopCuaRequest;
using core::desktop_cua::DesktopCuaResult;
using json::Error;
using json::RecordReader;
using json::Unknown;
using json::Value;

}  // namespace

Result<StartMessage, Error> read_start_message(std::string_view line) {
  return json::read_text(line, [](const Value& value) -> Result<StartMessage, Error> {
    StartMessage message;
    RecordReader r(value, Unknown::kRefuse);
    r.optional("control_epoch", message.control_epoch)
        .required("kind", message.kind)
        .required("request", message.request, [](const Value& v) { return DesktopCuaRequest::read(v); });
    if (auto s = r.finish(); !s) return fail(s.error());
    return message;
  });
}

Result<ContinueMessage, Error> read_continue_message(std::string_view line) {
  return json::read_text(line, [](const Value& value) -> Result<ContinueMessage, Error> {
    ContinueMessage message;
    RecordReader r(value, Unknown::kRefuse);
    r.required("allowed", message.allowed)
        .required("expires_at_ms", message.expires_at_ms)
        .required("kind", message.kind)
        .required("sequence", message.sequence);
    if (auto s = r.finish(); !s) return fail(s.error());
    return message;
  });
}

std::string authorize_line(std::uint64_t sequence, bool mutating) {
  // Nothing in it can fail to write.
  auto text = json::write_compact(json::Object{{"kind", "authorize"}, {"mutating", mutating}, {"sequence", sequence}});
  return std::move(text).value() + "\n";
}

Result<std::string, Error> result_line(DesktopCuaResult result) {
  auto text = json::write_compact(json::Object{{"kind", "result"}, {"result", std::move(result).into_bounded_value()}});
  if (!text) return fail(std::move(text).error());
  return std::move(text).value() + "\n";
}

std::uint64_t unix_ms(const core::WallClock& clock) { return core::unix_now_ms(clock); }

LineInput::LineInput(std::FILE* stream) : stream_(stream) {
  (void)std::setvbuf(stream_, nullptr, _IOFBF, kWorkerReadBuffer);
}

std::optional<std::string> LineInput::read_line(std::size_t limit) {
  std::string line;
  while (line.size() < limit) {
    const int c = std::getc(stream_);
    if (c == EOF) {
      // A last line without its line feed counts; an empty input does not.
      if (std::ferror(stream_) != 0 || line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
  // `limit` bytes without a line feed: only the end of input may follow.
  const int c = std::getc(stream_);
  if (c == EOF && std::ferror(stream_) == 0) return line;
  return std::nullopt;
}

bool LineOutput::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size()) return false;
  return std::fflush(stream_) == 0;
}

}  // namespace ostrel::service::cua_driver
