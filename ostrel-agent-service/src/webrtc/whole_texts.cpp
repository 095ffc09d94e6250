#include "webrtc/whole_texts.hpp"

#include <gst/gst.h>
#include <gst/sctp/sctpreceivemeta.h>

#include "base/encoding.hpp"

namespace ostrel::service::webrtc {

namespace {

constexpr std::string_view kDecoderFactory = "sctpdec";
constexpr std::string_view kStreamPadPrefix = "src_";
constexpr std::uint64_t kLastStream = 65535;

struct StreamProbe {
  std::shared_ptr<WholeTexts> texts;
  int stream = 0;
};

void record_buffer(StreamProbe& probe, GstBuffer* buffer) {
  if (buffer == nullptr) return;
  const GstSctpReceiveMeta* meta = gst_sctp_buffer_get_receive_meta(buffer);
  if (meta == nullptr || (meta->ppid != kPpidString && meta->ppid != kPpidStringPartial)) return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // Unreadable here means unreadable for webrtcbin too; it hands on
    // nothing, and a text it might hand on finds no record.
    return;
  }
  probe.texts->record(probe.stream, {map.data, map.size});
  gst_buffer_unmap(buffer, &map);
}

GstPadProbeReturn stream_probe_cb(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& probe = *static_cast<StreamProbe*>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    record_buffer(probe, GST_PAD_PROBE_INFO_BUFFER(info));
  } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    const guint n = list != nullptr ? gst_buffer_list_length(list) : 0;
    for (guint i = 0; i < n; ++i) record_buffer(probe, gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

// The decoder adds one source pad per stream ("src_<id>") when the stream's
// first message comes, before it pushes it.
void decoder_pad_added_cb(GstElement*, GstPad* pad, gpointer data) {
  if (pad == nullptr || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  gchar* raw = gst_pad_get_name(pad);
  const std::string name = raw != nullptr ? raw : "";
  g_free(raw);
  if (!name.starts_with(kStreamPadPrefix)) return;
  const auto stream = core::encoding::parse_unsigned(std::string_view(name).substr(kStreamPadPrefix.size()), kLastStream);
  if (!stream) return;
  auto* probe = new StreamProbe{*static_cast<std::shared_ptr<WholeTexts>*>(data), static_cast<int>(*stream)};
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    stream_probe_cb, probe, [](gpointer d) { delete static_cast<StreamProbe*>(d); });
}

void release_texts(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<WholeTexts>*>(data); }

void element_added_cb(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = element != nullptr ? gst_element_get_factory(element) : nullptr;
  const gchar* name = factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
  if (name == nullptr || std::string_view(name) != kDecoderFactory) return;
  g_signal_connect_data(element, "pad-added", G_CALLBACK(decoder_pad_added_cb),
                        new std::shared_ptr<WholeTexts>(*static_cast<std::shared_ptr<WholeTexts>*>(data)),
                        release_texts, GConnectFlags{});
}

}  // namespace

Status<std::string> WholeTexts::watch(GstElement* webrtcbin, const std::shared_ptr<WholeTexts>& texts) {
  if (webrtcbin == nullptr || !GST_IS_BIN(webrtcbin) ||
      g_signal_connect_data(webrtcbin, "deep-element-added", G_CALLBACK(element_added_cb),
                            new std::shared_ptr<WholeTexts>(texts), release_texts, GConnectFlags{}) == 0) {
    return fail(std::string(kNoSctpDecoderWatch));
  }
  return {};
}

void WholeTexts::record(int stream, std::span<const std::uint8_t> bytes) {
  Message message;
  message.size = bytes.size();
  if (bytes.size() <= max_bytes_) message.text.assign(core::encoding::as_chars(bytes));
  std::lock_guard lock(mu_);
  if (overflowed_) return;
  if (waiting_ >= most_waiting_) {
    overflowed_ = true;
    streams_.clear();
    waiting_ = 0;
    return;
  }
  streams_[stream].push_back(std::move(message));
  ++waiting_;
}

std::optional<WholeTexts::Message> WholeTexts::take(int stream, std::string_view cut) {
  std::lock_guard lock(mu_);
  auto found = streams_.find(stream);
  if (overflowed_ || found == streams_.end() || found->second.empty()) return std::nullopt;
  Message message = std::move(found->second.front());
  found->second.pop_front();
  --waiting_;
  if (message.size > max_bytes_) {
    if (cut.size() > message.size) return std::nullopt;
    return message;
  }
  const std::string_view whole = message.text;
  if (!whole.starts_with(cut) || (whole.size() != cut.size() && whole[cut.size()] != '\0')) return std::nullopt;
  return message;
}

void WholeTexts::forget(int stream) {
  std::lock_guard lock(mu_);
  auto found = streams_.find(stream);
  if (found == streams_.end()) return;
  waiting_ -= found->second.size();
  streams_.erase(found);
}

}  // namespace ostrel::service::webrtc
