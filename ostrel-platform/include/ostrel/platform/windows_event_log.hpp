// The Windows event log's query side (EvtQuery, EvtNext, EvtRender,
// EvtClose), as far as the agent reads it.
//
// Stand-in model on this host:
// - A channel is the file host_root()/eventlog/<channel>.events, written by
//   tests with `append_event`: one record per line, each the event's
//   rendered XML in UTF-8 (no line feed inside), oldest first. A channel
//   without its file does not exist (kErrorEvtChannelNotFound).
// - The query language is the part of the structured event query that the
//   agent uses: "*[" expression "]" where an expression joins terms with
//   "and" and "or" ("and" binds tighter) and parentheses; inside "System[...]"
//   the terms Provider[@Name='...'], TimeCreated[timediff(@SystemTime) <= N]
//   and EventID with =, !=, <, <=, >, >= and a number; inside "EventData[...]"
//   the term Data='...' (true when any Data element holds that text). Any
//   other query is refused with kErrorEvtInvalidQuery. Provider names and
//   Data texts compare without regard to ASCII case, as Windows compares
//   strings in queries. timediff is the
//   milliseconds from the event's SystemTime to now on the wall clock.
// - The query is evaluated when it is opened; EvtNext hands out the matches
//   (newest first with kEvtQueryReverseDirection) and never waits.
//
// Windows: EvtQuery, EvtNext, EvtRender and EvtClose themselves; the
// switches below apply there too. Channels and their records are Windows'
// own: append_event and create_channel are the stand-in's only, and
// report_event writes through an event source.
//
// Handles belong to one thread at a time; any thread may open them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::platform::windows_event_log {

// Win32 error codes the calls answer with.
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorTimeout = 1460;
inline constexpr std::uint32_t kErrorEvtInvalidQuery = 15001;
inline constexpr std::uint32_t kErrorEvtChannelNotFound = 15007;
inline constexpr std::uint32_t kErrorEvtQueryResultStale = 15011;

// EvtQuery flags.
inline constexpr std::uint32_t kEvtQueryChannelPath = 0x1;
inline constexpr std::uint32_t kEvtQueryReverseDirection = 0x200;
// EvtRender flag.
inline constexpr std::uint32_t kEvtRenderEventXml = 1;

struct EvtObject;

// EVT_HANDLE of a query result set or of one event; closed when destroyed.
class EvtHandle {
 public:
  EvtHandle() = default;
  explicit EvtHandle(std::shared_ptr<EvtObject> object) : object_(std::move(object)) {}
  bool valid() const { return object_ != nullptr; }
  EvtObject* get() const { return object_.get(); }
  void close() { object_.reset(); }

 private:
  std::shared_ptr<EvtObject> object_;
};

// EvtQuery on a channel path. Errors: kErrorEvtChannelNotFound,
// kErrorEvtInvalidQuery, kErrorInvalidParameter (flags without
// kEvtQueryChannelPath), kErrorEvtQueryResultStale (switch below).
[[nodiscard]] Result<EvtHandle, std::uint32_t> evt_query(std::string_view channel, std::string_view query,
                                                         std::uint32_t flags);

// EvtNext for one event, waiting at most `timeout`. kErrorNoMoreItems after
// the last match; kErrorInvalidHandle for a handle that is not a result set.
[[nodiscard]] Result<EvtHandle, std::uint32_t> evt_next(const EvtHandle& results,
                                                        std::chrono::milliseconds timeout);

// EvtRender of an event as XML: UTF-16LE text and a NUL unit into `buffer`.
// `buffer_used` receives the bytes written, or with kErrorInsufficientBuffer
// (also for an empty buffer) the bytes needed. Returns 0 on success.
std::uint32_t evt_render(const EvtHandle& event, std::uint32_t flags, std::span<std::uint8_t> buffer,
                         std::uint32_t& buffer_used);

// ---------------------------------------------------------------- tests only

// EVENTLOG_*_TYPE of report_event.
inline constexpr std::uint16_t kEventLogErrorType = 0x0001;
inline constexpr std::uint16_t kEventLogWarningType = 0x0002;
inline constexpr std::uint16_t kEventLogInformationType = 0x0004;

// RegisterEventSourceW(source), ReportEventW of one event with `text` as its
// single insertion string, DeregisterEventSource: an event in the
// "Application" channel whose provider is `source`. The stand-in appends
// the event's rendered record (Level 2, 3 or 4 for the types above, the
// text as its one Data element).
[[nodiscard]] bool report_event(std::string_view source, std::uint16_t type, std::uint32_t event_id,
                                std::string_view text);

#if !defined(_WIN32)
// The stand-in's channels, for tests (Windows' channels are its own).
// Appends one rendered event to a channel's file, creating the channel.
// `xml` must not hold a line feed.
[[nodiscard]] bool append_event(std::string_view channel, std::string_view xml);
// Creates an empty channel.
[[nodiscard]] bool create_channel(std::string_view channel);
#endif

// Ways in which the event log misbehaves, for a channel, in this process,
// from the next query on.
struct ChannelSwitches {
  // evt_query fails with kErrorEvtQueryResultStale.
  bool stale_query = false;
  // The n-th evt_next of a query (0 for the first) fails with kErrorTimeout.
  std::optional<std::uint32_t> timeout_at;
};
void set_channel_switches(std::string_view channel, const ChannelSwitches& switches);
void clear_channel_switches();

}  // namespace ostrel::platform::windows_event_log
