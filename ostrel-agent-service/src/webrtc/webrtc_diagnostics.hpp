// The one-line texts of a failed signaling connect, and the host rule the
// connect shares with them. Pure functions; any thread.
//
// A connect failure is described by its class (what went wrong at which
// layer) and, per class, the one detail the text shows: the error kind and
// operating-system code of an I/O failure, the TLS library's display text,
// or the HTTP status that came instead of the upgrade. Nothing else of an
// error (its message, the server's words) ever reaches the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::service::webrtc_diagnostics {

// The error kinds an I/O failure is named by; everything else is kOther.
enum class IoErrorKind : std::uint8_t {
  kNotFound,
  kPermissionDenied,
  kConnectionRefused,
  kConnectionReset,
  kConnectionAborted,
  kNotConnected,
  kAddressInUse,
  kAddressNotAvailable,
  kBrokenPipe,
  kAlreadyExists,
  kWouldBlock,
  kInvalidInput,
  kInvalidData,
  kTimedOut,
  kWriteZero,
  kInterrupted,
  kUnsupported,
  kUnexpectedEof,
  kOther,
};

// "not_found", ..., "unexpected_eof", "other".
std::string_view io_kind_name(IoErrorKind kind);
// The kind of an operating-system error number (errno here); kOther for
// numbers outside the list.
IoErrorKind io_kind_of_os_error(int code);

enum class ConnectFailureClass : std::uint8_t {
  kConnectionClosed,
  kAlreadyClosed,
  kIo,
  kTls,
  kCapacity,
  kProtocol,
  kWriteBufferFull,
  kUtf8,
  kAttackAttempt,
  kUrl,
  kHttp,
  kHttpFormat,
};

struct ConnectError {
  ConnectFailureClass failure = ConnectFailureClass::kIo;
  IoErrorKind io_kind = IoErrorKind::kOther;  // kIo
  std::optional<int> os_code;                 // kIo: none for errors of our own
  std::string tls_text;                       // kTls: the TLS library's display text
  int http_status = 0;                        // kHttp
  std::string detail;                         // internal; never part of the text

  static ConnectError io(IoErrorKind kind, std::optional<int> os_code, std::string detail = {});
  static ConnectError tls(std::string display_text);
  static ConnectError http(int status);
  static ConnectError of(ConnectFailureClass failure, std::string detail = {});
};

inline constexpr std::string_view kConnectFailurePrefix = "WebRTC signaling connection failed (";

// "WebRTC signaling connection failed (...)" as the failure table gives it.
std::string format_connect_failure(const ConnectError& error);

// The TLS class of a display text: the first row of the class table whose
// substrings occur in the ASCII-lowercased text; "tls_other" when none does.
std::string_view tls_error_class(std::string_view display_text);

// A bracketed IPv6 literal ("[" first, "]" last, two characters or more)
// without its brackets; every other text unchanged.
std::string_view socket_host(std::string_view host);

}  // namespace ostrel::service::webrtc_diagnostics
