// The four controlled message types once the dispatcher has admitted them:
// each remote action is tied to the stream generation the browser saw, runs
// on the current input desktop through the active-desktop dispatch, keeps
// the held-input record up to date, and is answered with `input_result` or
// `clipboard_result` (a pointer message only by log lines). Called by the
// dispatcher on the input worker's thread.
#pragma once

#include <cstdint>
#include <optional>

#include "webrtc/data_channels/data_channel.hpp"
#include "webrtc/data_channels/data_channel_dispatch.hpp"
#include "webrtc/data_channels/desktop_dispatch.hpp"
#include "webrtc/data_channels/webrtc_protocol.hpp"

namespace ostrel::service::webrtc {

inline constexpr std::string_view kStalePointer = "Dropped stale unordered WebRTC pointer event";
inline constexpr std::string_view kPointerRejected = "WebRTC pointer rejected: ";

// The stream qualifies for a message: a generation that is not 0 and below
// 2^53, live media, a desktop name, the message's desktop_generation equal
// to the generation, and capture bounds.
bool stream_qualifies(const desktop_dispatch::DesktopStreamSnapshot& snapshot,
                      std::optional<std::uint64_t> desktop_generation, bool bounds_present);

// `snapshot` is the dispatcher's copy of the stream snapshot.
void handle_input(const DataChannelContext& context, DataChannelWorkerState& worker, DataChannel& channel,
                  const webrtc_protocol::bodies::Input& body, const webrtc_protocol::MessageNumbers& numbers,
                  const desktop_dispatch::DesktopStreamSnapshot& snapshot);
void handle_pointer(const DataChannelContext& context, DataChannelWorkerState& worker,
                    const webrtc_protocol::bodies::Pointer& body, const webrtc_protocol::MessageNumbers& numbers,
                    const desktop_dispatch::DesktopStreamSnapshot& snapshot);
void handle_clipboard_set(const DataChannelContext& context, DataChannel& channel,
                          const webrtc_protocol::bodies::ClipboardSet& body,
                          const webrtc_protocol::MessageNumbers& numbers);
void handle_clipboard_get(const DataChannelContext& context, DataChannel& channel,
                          const webrtc_protocol::bodies::ClipboardGet& body,
                          const webrtc_protocol::MessageNumbers& numbers);

}  // namespace ostrel::service::webrtc
