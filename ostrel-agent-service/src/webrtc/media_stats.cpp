#include "webrtc/media_stats.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <cmath>

#include "base/agent_logging.hpp"
#include "base/saturating.hpp"
#include "webrtc/media_probes.hpp"

namespace ostrel::service::webrtc {

namespace {

void add_to(std::optional<std::uint64_t>& sum, std::uint64_t value) {
  if (!sum) {
    sum = value;
    return;
  }
  *sum = core::saturating_add(*sum, value);
}

void add_u64(const GstStructure* s, const char* name, std::optional<std::uint64_t>& sum) {
  guint64 value = 0;
  if (gst_structure_get_uint64(s, name, &value)) add_to(sum, value);
}

void add_uint(const GstStructure* s, const char* name, std::optional<std::uint64_t>& sum) {
  guint value = 0;
  if (gst_structure_get_uint(s, name, &value)) add_to(sum, value);
}

std::optional<std::uint32_t> get_uint(const GstStructure* s, const char* name) {
  guint value = 0;
  if (!gst_structure_get_uint(s, name, &value)) return std::nullopt;
  return value;
}

const GstStructure* nested(const GstStructure* s, const char* name) {
  const GValue* v = gst_structure_get_value(s, name);
  // The type through its function: the macro reads a variable of the library,
  // which a delay-loaded library cannot lend.
  if (v == nullptr || !G_VALUE_HOLDS(v, gst_structure_get_type())) return nullptr;
  return gst_value_get_structure(v);
}

void read_outbound(const GstStructure* entry, WebRtcTransportStats& out) {
  add_u64(entry, "packets-sent", out.outbound_packets);
  add_u64(entry, "bytes-sent", out.outbound_bytes);
  add_uint(entry, "nack-count", out.nack_received);
  add_uint(entry, "pli-count", out.pli_received);
  add_uint(entry, "fir-count", out.fir_received);
  if (const GstStructure* source = nested(entry, "gst-rtpsource-stats")) {
    gboolean have_sr = FALSE;
    out.outbound_sender_report_present =
        gst_structure_get_boolean(source, "have-sr", &have_sr) ? std::optional<bool>(have_sr != FALSE) : std::nullopt;
    out.outbound_sender_report_packets = get_uint(source, "sr-packet-count");
  }
}

void read_remote_inbound(const GstStructure* entry, std::uint32_t ssrc, WebRtcTransportStats& out) {
  if (const GstStructure* source = nested(entry, "gst-rtpsource-stats")) {
    gboolean have_rb = FALSE;
    if (gst_structure_get_boolean(source, "have-rb", &have_rb) && have_rb && get_uint(source, "rb-ssrc") == ssrc) {
      out.receiver_report_round_trip_raw = get_uint(source, "rb-round-trip");
      out.receiver_report = ReceiverReportBlock::from_structure(source, ssrc);
    }
  }
  gdouble fraction = 0;
  if (gst_structure_get_double(entry, "fraction-lost", &fraction) && std::isfinite(fraction) && fraction >= 0.0 &&
      fraction <= 1.0) {
    out.remote_fraction_lost = fraction;
  }
  out.remote_rtt_ms.reset();
  if (out.receiver_report_round_trip_raw && out.receiver_report) {
    out.remote_rtt_ms = receiver_report_rtt_ms(ssrc, *out.receiver_report, true, *out.receiver_report_round_trip_raw);
  }
}

}  // namespace

WebRtcTransportStats parse_webrtc_stats(const GstStructure* reply, std::uint32_t ssrc) {
  WebRtcTransportStats out;
  if (reply == nullptr) return out;
  const gint n = gst_structure_n_fields(reply);
  for (gint i = 0; i < n; ++i) {
    const GstStructure* entry = nested(reply, gst_structure_nth_field_name(reply, i));
    if (entry == nullptr) continue;
    gint type = 0;
    if (!gst_structure_get_enum(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type)) continue;
    if (get_uint(entry, "ssrc") != ssrc) continue;
    if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) read_outbound(entry, out);
    if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) read_remote_inbound(entry, ssrc, out);
  }
  return out;
}

namespace {

template <typename T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, bool>) return std::string("Some(") + (*v ? "true" : "false") + ")";
  if constexpr (std::is_floating_point_v<T>) {
    std::string text = std::to_string(*v);
    return "Some(" + text + ")";
  } else {
    return "Some(" + std::to_string(*v) + ")";
  }
}

const char* yes(bool b) { return b ? "true" : "false"; }

}  // namespace

std::uint64_t complete_stats_request(const StatsRequestContext& context,
                                     const std::optional<WebRtcTransportStats>& stats, MediaInstant now) {
  PeerState& peer = *context.peer;
  if (!peer.route.session_live.load() || peer.peer_generation.load() != context.generation) return 0;
  const bool backpressured = appsrc_backpressure_is_sustained(peer.backpressure_start.get(), now);

  LossObservation window;
  {
    std::lock_guard lock(context.reports->mu);
    std::optional<float> fraction;
    if (stats && stats->remote_fraction_lost) fraction = static_cast<float>(*stats->remote_fraction_lost);
    window = context.reports->cache.observe_at(stats ? stats->receiver_report : std::nullopt, fraction,
                                               stats ? stats->remote_rtt_ms : std::nullopt, now);
  }
  const bool report_new = window.changed;
  const bool report_present = stats && stats->receiver_report.has_value();

  if (stats) {
    peer.transport_feedback.with([&](std::optional<TransportFeedbackContext>& slot) {
      std::optional<MediaInstant> last;
      if (report_new && report_present) {
        last = now;
      } else if (slot && slot->peer_generation == context.generation) {
        last = slot->last_receiver_report_at;
      }
      slot = TransportFeedbackContext{last, context.generation, now};
    });
  }

  std::optional<float> reported;
  if (stats && stats->remote_fraction_lost) reported = static_cast<float>(*stats->remote_fraction_lost);
  const std::optional<float> loss = effective_receiver_loss_fraction(reported, window.loss, window.reset);

  std::uint64_t sequence = 0;
  peer.network_feedback.with([&](std::optional<NetworkFeedback>& slot) {
    const bool same = slot && slot->peer_generation == context.generation;
    std::optional<NetworkFeedback> update;
    if (report_new) {
      update = NetworkFeedback{loss, stats ? stats->remote_rtt_ms : std::nullopt, now, context.generation, 0,
                               backpressured};
    } else if (backpressured) {
      update = NetworkFeedback{std::nullopt, std::nullopt, now, context.generation, 0, true};
    } else if (same && slot->appsrc_backpressure) {
      update = NetworkFeedback{std::nullopt, std::nullopt, now, context.generation, 0, false};
    }
    if (!update) return;
    sequence = saturating_increment(peer.stats_samples);
    update->sample_id = sequence;
    slot = update;
  });
  if (sequence != 0) notify_media_wakeup(peer.wakeup);

  if (media_diagnostics_enabled() && stats) {
    std::optional<std::uint32_t> ppm;
    if (window.loss && !std::isnan(*window.loss)) {
      const double scaled = std::round(static_cast<double>(*window.loss) * 1'000'000.0);
      ppm = static_cast<std::uint32_t>(std::clamp(scaled, 0.0, 4294967295.0));
    }
    const auto& rb = stats->receiver_report;
    core::log_agent_event(
        "WebRTC transport stats (sample=" + std::to_string(sequence) + ", outbound_packets=" +
        opt(stats->outbound_packets) + ", outbound_bytes=" + opt(stats->outbound_bytes) +
        ", nack_received=" + opt(stats->nack_received) + ", pli_received=" + opt(stats->pli_received) +
        ", fir_received=" + opt(stats->fir_received) + ", remote_fraction_lost=" + opt(stats->remote_fraction_lost) +
        ", remote_rtt_ms=" + opt(stats->remote_rtt_ms) + ", appsrc_backpressured=" + yes(backpressured) +
        ", receiver_report_present=" + yes(report_present) + ", receiver_report_new=" + yes(report_new) +
        ", receiver_report_lsr=" + opt(rb ? std::optional<std::uint32_t>(rb->lsr) : std::nullopt) +
        ", receiver_report_dlsr=" + opt(rb ? std::optional<std::uint32_t>(rb->dlsr) : std::nullopt) +
        ", receiver_report_highest_sequence=" +
        opt(rb ? std::optional<std::uint32_t>(rb->extended_highest_sequence) : std::nullopt) +
        ", receiver_report_round_trip_raw=" + opt(stats->receiver_report_round_trip_raw) +
        ", outbound_sender_report_present=" + opt(stats->outbound_sender_report_present) +
        ", outbound_sender_report_packets=" + opt(stats->outbound_sender_report_packets) +
        ", receiver_report_packets_lost=" + opt(rb ? std::optional<std::int32_t>(rb->cumulative_lost) : std::nullopt) +
        ", loss_window_ppm=" + opt(ppm) + ")");
  }
  return sequence;
}

namespace {

void stats_done(GstPromise* promise, gpointer data) {
  const auto& context = *static_cast<StatsRequestContext*>(data);
  std::optional<WebRtcTransportStats> stats;
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
    if (const GstStructure* reply = gst_promise_get_reply(promise)) stats = parse_webrtc_stats(reply, context.ssrc);
  }
  complete_stats_request(context, stats, std::chrono::steady_clock::now());
}

}  // namespace

void request_webrtc_stats(GstElement* webrtcbin, StatsRequestContext context) {
  GstPromise* promise = gst_promise_new_with_change_func(stats_done, new StatsRequestContext(std::move(context)),
                                                         [](gpointer d) { delete static_cast<StatsRequestContext*>(d); });
  g_signal_emit_by_name(webrtcbin, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

}  // namespace ostrel::service::webrtc
