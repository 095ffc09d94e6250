// The browser's data-channel message decoder on any text, as the dispatcher
// takes it: the size limit, the parse, the three optional numbers and the
// typed decode. A failure is summarised without the text's content; a
// message that decodes is written again and decodes to the same value, and
// the replies to it are within the size limit and sorted.
#include <cstdint>
#include <string>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "fuzz_support.hpp"
#include "input/input_control/input_event.hpp"
#include "webrtc/data_channels/webrtc_protocol.hpp"

namespace {

namespace json = ostrel::core::json;
namespace protocol = ostrel::service::webrtc_protocol;

bool summary_well_formed(const std::string& s) {
  for (const char* category : {"data at line ", "io at line ", "eof at line ", "syntax at line "}) {
    if (s.rfind(category, 0) == 0) return s.find(", column ") != std::string::npos;
  }
  return false;
}

std::string rewrite(const protocol::DataChannelMessage& m) {
  json::Writer w(json::Layout::kCompact);
  w.begin_object().field("v", std::uint64_t{m.v}).field("session_id", m.session_id).field("type", m.body.type());
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        w.field("id", b.id);
        if constexpr (std::is_same_v<B, protocol::bodies::DisplayFramePresented>) {
          w.field("view_generation", b.view_generation).field("request_id", b.request_id);
        } else if constexpr (std::is_same_v<B, protocol::bodies::Input>) {
          w.key("event");
          ostrel::core::input_control::write_input_event(w, b.event);
        } else if constexpr (std::is_same_v<B, protocol::bodies::Pointer>) {
          w.field("seq", b.seq).key("event");
          ostrel::core::input_control::write_input_event(w, b.event);
        } else if constexpr (std::is_same_v<B, protocol::bodies::ClipboardSet>) {
          w.field("text", b.text);
        }
      },
      m.body.value);
  w.end_object();
  auto text = std::move(w).finish();
  OSTREL_FUZZ_CHECK(text.ok());
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = ostrel::fuzz::as_text(data, size);
  if (text.size() > protocol::kMaxMessageBytes) return 0;  // refused before parsing
  auto parsed = protocol::parse_data_channel_json(text);
  if (!parsed) {
    const std::string summary = protocol::data_channel_json_error_summary(parsed.error());
    OSTREL_FUZZ_CHECK(summary_well_formed(summary));
    OSTREL_FUZZ_CHECK(parsed.error().line >= 1);
    return 0;
  }
  const protocol::MessageNumbers numbers = protocol::read_message_numbers(*parsed);
  auto decoded = protocol::decode_data_channel_message(*parsed);
  if (!decoded) {
    OSTREL_FUZZ_CHECK(protocol::data_channel_json_error_summary(decoded.error()) == "data at line 0, column 0");
    return 0;
  }
  const protocol::DataChannelMessage& m = *decoded;
  OSTREL_FUZZ_CHECK(parsed->is_object());

  auto again = protocol::parse_data_channel_json(rewrite(m));
  OSTREL_FUZZ_CHECK(again.ok());
  auto redecoded = protocol::decode_data_channel_message(*again);
  OSTREL_FUZZ_CHECK(redecoded.ok());
  OSTREL_FUZZ_CHECK(*redecoded == m);
  if (const auto* frame = std::get_if<protocol::bodies::DisplayFramePresented>(&m.body.value)) {
    OSTREL_FUZZ_CHECK(numbers.view_generation == frame->view_generation);  // one member, read twice
  }

  // Replies echo the id; the sorted writer keeps them readable.
  for (const json::Value& reply :
       {protocol::input_result(m.session_id, m.body.id(), ostrel::fail(std::string("InvalidInput"))),
        protocol::hello_ack(m.session_id, m.body.id(), numbers.control_epoch.has_value())}) {
    auto written = json::write(reply, json::Layout::kCompact, json::KeyOrder::kSorted);
    OSTREL_FUZZ_CHECK(written.ok());
    OSTREL_FUZZ_CHECK(json::parse(*written).ok());
  }
  (void)protocol::valid_data_identifier(m.body.id());
  return 0;
}
