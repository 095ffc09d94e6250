#include "webrtc/webrtc_diagnostics.hpp"

#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "base/encoding.hpp"

namespace ostrel::service::webrtc_diagnostics {
namespace {

struct TlsClassRow {
  std::string_view name;
  std::vector<std::string_view> substrings;
};

// Tested in this order: an issuer problem is named before the generic
// "invalid peer certificate" that some libraries wrap it in.
const std::array<TlsClassRow, 7>& tls_class_rows() {
  static const std::array<TlsClassRow, 7> rows{{
      {"tls_invalid_dns_name", {"invalid dns name", "invaliddnsname", "no host name"}},
      {"tls_certificate_name_mismatch",
       {"notvalidforname", "not valid for name", "name mismatch", "hostname mismatch", "ip address mismatch",
        "does not match the server name"}},
      {"tls_certificate_unknown_issuer",
       {"unknownissuer", "unknown issuer", "unknownca", "unknown ca", "untrustedroot", "untrusted root",
        "authority that is not trusted", "unknown authority", "unknown certificate authority", "self-signed",
        "self signed", "unable to get local issuer", "unable to verify the first certificate"}},
      {"tls_certificate_time_invalid",
       {"expired", "notvalidyet", "not valid yet", "certificate is not yet valid", "certificate has expired"}},
      {"tls_certificate_revoked", {"revoked", "certificate revoked"}},
      {"tls_certificate_rejected",
       {"invalidcertificate", "invalid certificate", "invalid peer certificate", "badcertificate",
        "bad certificate", "certificate verify failed", "certificate verification failed", "certificate rejected",
        "certificateunknown"}},
      {"tls_handshake_failed",
       {"handshakefailure", "handshake failure", "handshake failed", "alertreceived", "alert received",
        "unexpected eof"}},
  }};
  return rows;
}

}  // namespace

std::string_view io_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound: return "not_found";
    case IoErrorKind::kPermissionDenied: return "permission_denied";
    case IoErrorKind::kConnectionRefused: return "connection_refused";
    case IoErrorKind::kConnectionReset: return "connection_reset";
    case IoErrorKind::kConnectionAborted: return "connection_aborted";
    case IoErrorKind::kNotConnected: return "not_connected";
    case IoErrorKind::kAddressInUse: return "address_in_use";
    case IoErrorKind::kAddressNotAvailable: return "address_not_available";
    case IoErrorKind::kBrokenPipe: return "broken_pipe";
    case IoErrorKind::kAlreadyExists: return "already_exists";
    case IoErrorKind::kWouldBlock: return "would_block";
    case IoErrorKind::kInvalidInput: return "invalid_input";
    case IoErrorKind::kInvalidData: return "invalid_data";
    case IoErrorKind::kTimedOut: return "timed_out";
    case IoErrorKind::kWriteZero: return "write_zero";
    case IoErrorKind::kInterrupted: return "interrupted";
    case IoErrorKind::kUnsupported: return "unsupported";
    case IoErrorKind::kUnexpectedEof: return "unexpected_eof";
    case IoErrorKind::kOther: return "other";
  }
  return "other";
}

IoErrorKind io_kind_of_os_error(int code) {
  const std::error_condition c(code, std::generic_category());
  static const std::array<std::pair<std::errc, IoErrorKind>, 17> table{{
      {std::errc::no_such_file_or_directory, IoErrorKind::kNotFound},
      {std::errc::permission_denied, IoErrorKind::kPermissionDenied},
      {std::errc::operation_not_permitted, IoErrorKind::kPermissionDenied},
      {std::errc::connection_refused, IoErrorKind::kConnectionRefused},
      {std::errc::connection_reset, IoErrorKind::kConnectionReset},
      {std::errc::connection_aborted, IoErrorKind::kConnectionAborted},
      {std::errc::not_connected, IoErrorKind::kNotConnected},
      {std::errc::address_in_use, IoErrorKind::kAddressInUse},
      {std::errc::address_not_available, IoErrorKind::kAddressNotAvailable},
      {std::errc::broken_pipe, IoErrorKind::kBrokenPipe},
      {std::errc::file_exists, IoErrorKind::kAlreadyExists},
      {std::errc::operation_would_block, IoErrorKind::kWouldBlock},
      {std::errc::resource_unavailable_try_again, IoErrorKind::kWouldBlock},
      {std::errc::invalid_argument, IoErrorKind::kInvalidInput},
      {std::errc::timed_out, IoErrorKind::kTimedOut},
      {std::errc::interrupted, IoErrorKind::kInterrupted},
      {std::errc::function_not_supported, IoErrorKind::kUnsupported},
  }};
  for (const auto& [errc, kind] : table) {
    if (c == errc) return kind;
  }
  return IoErrorKind::kOther;
}

ConnectError ConnectError::io(IoErrorKind kind, std::optional<int> code, std::string detail) {
  ConnectError e;
  e.failure = ConnectFailureClass::kIo;
  e.io_kind = kind;
  e.os_code = code;
  e.detail = std::move(detail);
  return e;
}

ConnectError ConnectError::tls(std::string display_text) {
  ConnectError e;
  e.failure = ConnectFailureClass::kTls;
  e.tls_text = std::move(display_text);
  return e;
}

ConnectError ConnectError::http(int status) {
  ConnectError e;
  e.failure = ConnectFailureClass::kHttp;
  e.http_status = status;
  return e;
}

ConnectError ConnectError::of(ConnectFailureClass failure, std::string detail) {
  ConnectError e;
  e.failure = failure;
  e.detail = std::move(detail);
  return e;
}

std::string format_connect_failure(const ConnectError& error) {
  auto text = [](std::string_view detail) {
    std::string out(kConnectFailurePrefix);
    out.append(detail);
    out.push_back(')');
    return out;
  };
  switch (error.failure) {
    case ConnectFailureClass::kConnectionClosed: return text("closed");
    case ConnectFailureClass::kAlreadyClosed: return text("already_closed");
    case ConnectFailureClass::kIo: {
      std::string detail = "io=";
      detail.append(io_kind_name(error.io_kind));
      detail.append(", os=");
      detail.append(error.os_code ? std::to_string(*error.os_code) : std::string("none"));
      return text(detail);
    }
    case ConnectFailureClass::kTls: return text("tls=" + std::string(tls_error_class(error.tls_text)));
    case ConnectFailureClass::kCapacity: return text("capacity");
    case ConnectFailureClass::kProtocol: return text("protocol");
    case ConnectFailureClass::kWriteBufferFull: return text("write_buffer_full");
    case ConnectFailureClass::kUtf8: return text("utf8");
    case ConnectFailureClass::kAttackAttempt: return text("attack_attempt");
    case ConnectFailureClass::kUrl: return text("url");
    case ConnectFailureClass::kHttp:
      if (error.http_status >= 100 && error.http_status <= 599) {
        return text("http_status=" + std::to_string(error.http_status));
      }
      return text("http_status=invalid");
    case ConnectFailureClass::kHttpFormat: return text("http_format");
  }
  return text("protocol");
}

std::string_view tls_error_class(std::string_view display_text) {
  const std::string lower = core::encoding::ascii_lowercase(display_text);
  for (const TlsClassRow& row : tls_class_rows()) {
    for (std::string_view s : row.substrings) {
      if (lower.find(s) != std::string::npos) return row.name;
    }
  }
  return "tls_other";
}

std::string_view socket_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace ostrel::service::webrtc_diagnostics
