#include "webrtc/signaling_connection.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/curl_client.hpp"
#include "base/encoding.hpp"

namespace ostrel::service::webrtc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using webrtc_diagnostics::ConnectError;
using webrtc_diagnostics::ConnectFailureClass;
using webrtc_diagnostics::IoErrorKind;

struct SignalingTlsConfig::Impl {
  // The streams need a non-const context; SSL_CTX is safe to share once set up.
  mutable ssl::context context{ssl::context::tls_client};
  // The extra anchor file (empty: SSL_CERT_FILE at each connection); none
  // for the system store alone.
  std::optional<std::string> extra_ca_file;

  // The anchors for a new connection: the process's shared store as it is now.
  core::TrustStore trust_store() const {
    return extra_ca_file ? core::agent_trust_store(&*extra_ca_file) : core::system_trust_store();
  }
};

SignalingTlsConfig::SignalingTlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalingTlsConfig::~SignalingTlsConfig() = default;

core::TrustStore SignalingTlsConfig::trust_store() const { return impl_->trust_store(); }

namespace {

Result<std::shared_ptr<const SignalingTlsConfig>, std::string> make_config(
    std::optional<std::string> extra_ca_file) {
  try {
    auto impl = std::make_unique<SignalingTlsConfig::Impl>();
    impl->extra_ca_file = std::move(extra_ca_file);
    SSL_CTX* ctx = impl->context.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
      return fail(std::string(kTlsVerifierUnavailable));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Each connection verifies against the shared store it takes when it
    // starts; one that cannot be made now fails the configuration.
    if (!impl->trust_store()) return fail(std::string(kTlsVerifierUnavailable));
    return std::shared_ptr<const SignalingTlsConfig>(std::make_shared<SignalingTlsConfig>(std::move(impl)));
  } catch (const std::exception&) {
    return fail(std::string(kTlsVerifierUnavailable));
  }
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Runs handlers until `done` is set or the deadline passes; whether it was set.
bool run_until(asio::io_context& ioc, const bool& done, Clock::time_point deadline) {
  while (!done) {
    if (ioc.stopped()) ioc.restart();
    if (ioc.run_one_until(deadline) == 0) {
      if (done) break;
      if (Clock::now() >= deadline || ioc.stopped()) return done;
    }
  }
  return true;
}

// Lets every handler still queued run out (after a close, with an error).
void drain(asio::io_context& ioc) {
  ioc.restart();
  ioc.run_for(std::chrono::seconds(1));
}

const boost::system::error_category& http_category() {
  return http::make_error_code(http::error::end_of_stream).category();
}
const boost::system::error_category& websocket_category() {
  return websocket::make_error_code(websocket::error::closed).category();
}

std::string tls_display_text(const boost::system::error_code& ec, SSL* ssl_handle) {
  std::string text = ec.message();
  if (ssl_handle != nullptr) {
    const long verify = SSL_get_verify_result(ssl_handle);
    if (verify != X509_V_OK) {
      text += " (";
      text += X509_verify_cert_error_string(verify);
      text += ")";
    }
  }
  return text;
}

// The class of an error of the TCP, TLS or WebSocket layer.
ConnectError classify(const boost::system::error_code& ec, SSL* ssl_handle) {
  if (ec == asio::error::eof) return ConnectError::io(IoErrorKind::kUnexpectedEof, std::nullopt, ec.message());
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category()) {
    return ConnectError::tls(tls_display_text(ec, ssl_handle));
  }
  if (ec.category() == boost::system::system_category()) {
    return ConnectError::io(webrtc_diagnostics::io_kind_of_os_error(ec.value()), ec.value(), ec.message());
  }
  if (ec.category() == http_category()) return ConnectError::of(ConnectFailureClass::kHttpFormat, ec.message());
  if (ec.category() == websocket_category()) {
    if (ec == websocket::error::closed) return ConnectError::of(ConnectFailureClass::kConnectionClosed);
    if (ec == websocket::error::buffer_overflow || ec == websocket::error::message_too_big) {
      return ConnectError::of(ConnectFailureClass::kCapacity, ec.message());
    }
    return ConnectError::of(ConnectFailureClass::kProtocol, ec.message());
  }
  return ConnectError::io(IoErrorKind::kOther, std::nullopt, ec.message());
}

bool fits_request_line(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == ' ' || platform::is_ascii_control(c); });
}

std::string curl_part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

Result<std::shared_ptr<const SignalingTlsConfig>, std::string> SignalingTlsConfig::create(
    const std::string& extra_ca_file) {
  return make_config(extra_ca_file);
}

Result<std::shared_ptr<const SignalingTlsConfig>, std::string> SignalingTlsConfig::system_store_only() {
  return make_config(std::nullopt);
}

Result<std::shared_ptr<const SignalingTlsConfig>, std::string> signaling_tls_config() {
  // Made once, on first use; never replaced, also when making it failed.
  static const Result<std::shared_ptr<const SignalingTlsConfig>, std::string> config =
      SignalingTlsConfig::create();
  return config;
}

std::string SignalingUrl::request_target() const {
  std::string target = path.empty() ? std::string("/") : path;
  if (query) {
    target.push_back('?');
    target += *query;
  }
  return target;
}

Result<SignalingUrl, std::string> parse_signaling_url(std::string_view text) {
  const std::string owned(text);
  if (owned.find('\0') != std::string::npos) return fail(std::string("URL holds a NUL character"));
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return fail(std::string("URL parser unavailable"));
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } free_parsed{parsed};
  const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(std::string(curl_url_strerror(rc)));
  SignalingUrl url;
  url.scheme = core::encoding::ascii_lowercase(curl_part(parsed, CURLUPART_SCHEME));
  url.host = curl_part(parsed, CURLUPART_HOST);
  if (const std::string port = curl_part(parsed, CURLUPART_PORT); !port.empty()) {
    const auto value = core::encoding::parse_unsigned(port, 65535);
    if (!value) return fail(std::string("invalid port"));
    url.port = static_cast<std::uint16_t>(*value);
  }
  url.path = curl_part(parsed, CURLUPART_PATH);
  if (url.path.empty()) url.path = "/";
  char* query = nullptr;
  if (curl_url_get(parsed, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query != nullptr) {
    url.query = std::string(query);
    curl_free(query);
  }
  return url;
}

// --- The socket ---------------------------------------------------------------

struct ControlSignalingSocket::Impl {
  explicit Impl(std::shared_ptr<const SignalingTlsConfig> c)
      : config(std::move(c)), ws(ioc, config->impl().context) {}

  ~Impl() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    drain(ioc);
  }

  SSL* ssl_handle() { return ws.next_layer().native_handle(); }

  asio::io_context ioc;
  std::shared_ptr<const SignalingTlsConfig> config;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  bool read_pending = false;
  bool read_complete = false;
  boost::system::error_code read_error;
  std::deque<SignalingFrame> control_frames;
  bool closed = false;
};

ControlSignalingSocket::ControlSignalingSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlSignalingSocket::~ControlSignalingSocket() = default;

Status<std::string> ControlSignalingSocket::send_text(std::string_view text) {
  Impl& s = *impl_;
  if (s.closed) return fail(std::string("signaling connection is closed"));
  bool done = false;
  boost::system::error_code error;
  s.ws.text(true);
  s.ws.async_write(asio::buffer(text.data(), text.size()), [&](const boost::system::error_code& ec, std::size_t) {
    error = ec;
    done = true;
  });
  // No time-out once the connection is open: a write waits for the kernel.
  run_until(s.ioc, done, Clock::time_point::max());
  if (error) {
    s.closed = true;
    return fail(error.message());
  }
  return {};
}

Result<SignalingFrame, SignalingReadError> ControlSignalingSocket::read_frame(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  auto take_control = [&]() -> std::optional<SignalingFrame> {
    if (s.control_frames.empty()) return std::nullopt;
    SignalingFrame frame = std::move(s.control_frames.front());
    s.control_frames.pop_front();
    return frame;
  };
  if (auto frame = take_control()) return std::move(*frame);
  if (s.closed && !s.read_pending) {
    return fail(SignalingReadError{SignalingReadFailure::kFailed, "signaling connection is closed"});
  }
  if (!s.read_pending) {
    s.read_pending = true;
    s.read_complete = false;
    s.ws.async_read(s.buffer, [impl = &s](const boost::system::error_code& ec, std::size_t) {
      impl->read_error = ec;
      impl->read_complete = true;
    });
  }
  const auto deadline = Clock::now() + timeout;
  if (timeout <= std::chrono::milliseconds(0)) {
    // No wait: only what the kernel holds already is taken.
    if (s.ioc.stopped()) s.ioc.restart();
    s.ioc.poll();
  }
  while (!s.read_complete && s.control_frames.empty()) {
    if (s.ioc.stopped()) s.ioc.restart();
    if (s.ioc.run_one_until(deadline) == 0 && (Clock::now() >= deadline || s.ioc.stopped())) break;
  }
  if (auto frame = take_control()) return std::move(*frame);
  if (!s.read_complete) return fail(SignalingReadError{SignalingReadFailure::kTimedOut, {}});
  s.read_pending = false;
  s.read_complete = false;
  if (s.read_error == websocket::error::closed) {
    s.closed = true;
    return SignalingFrame{SignalingFrameKind::kClose, {}};
  }
  if (s.read_error) {
    s.closed = true;
    return fail(SignalingReadError{SignalingReadFailure::kFailed, s.read_error.message()});
  }
  SignalingFrame frame;
  frame.kind = s.ws.got_binary() ? SignalingFrameKind::kBinary : SignalingFrameKind::kText;
  frame.payload = beast::buffers_to_string(s.buffer.data());
  s.buffer.consume(s.buffer.size());
  return frame;
}

// --- Connecting ------------------------------------------------------------

Result<ConnectedSignaling, ConnectError> connect_signaling_socket(SignalingUrl url,
                                                                  std::shared_ptr<const SignalingTlsConfig> config,
                                                                  const SignalingConnectOptions& options) {
  if (!config) return fail(ConnectError::io(IoErrorKind::kOther, std::nullopt, std::string(kTlsVerifierUnavailable)));
  core::TrustStore anchors = config->trust_store();
  if (!anchors) return fail(ConnectError::io(IoErrorKind::kOther, std::nullopt, std::string(kTlsVerifierUnavailable)));
  const std::string target = url.request_target();
  if (!fits_request_line(target) || !fits_request_line(url.host)) {
    return fail(ConnectError::of(ConnectFailureClass::kUrl, "URL cannot form a request"));
  }
  if (url.scheme != "wss") {
    return fail(ConnectError::io(IoErrorKind::kInvalidInput, std::nullopt, std::string(kSignalingRequiresWss)));
  }
  const std::string host(webrtc_diagnostics::socket_host(url.host));
  if (host.empty()) {
    return fail(ConnectError::io(IoErrorKind::kInvalidInput, std::nullopt, std::string(kSignalingUrlHasNoHost)));
  }
  const std::uint16_t port = url.port.value_or(kDefaultSignalingPort);

  auto impl = std::make_unique<ControlSignalingSocket::Impl>(std::move(config));
  ControlSignalingSocket::Impl& s = *impl;
  tcp::socket& socket = beast::get_lowest_layer(s.ws).socket();
  auto close_socket = [&] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };

  const auto deadline = Clock::now() + options.tcp_deadline;
  boost::system::error_code resolve_error;
  tcp::resolver resolver(s.ioc);
  const auto addresses = resolver.resolve(host, std::to_string(port), resolve_error);
  if (resolve_error) return fail(ConnectError::io(IoErrorKind::kOther, std::nullopt, resolve_error.message()));

  std::optional<ConnectError> last_error;
  bool connected = false;
  for (const auto& entry : addresses) {
    const auto now = Clock::now();
    if (now >= deadline) {
      return fail(ConnectError::io(IoErrorKind::kTimedOut, std::nullopt, std::string(kSignalingTcpConnectTimedOut)));
    }
    bool done = false;
    boost::system::error_code error;
    socket.async_connect(entry.endpoint(), [&](const boost::system::error_code& ec) {
      error = ec;
      done = true;
    });
    if (!run_until(s.ioc, done, deadline)) {
      close_socket();
      drain(s.ioc);
      last_error = ConnectError::io(IoErrorKind::kTimedOut, std::nullopt, "connection timed out");
      continue;
    }
    if (error) {
      close_socket();
      last_error = ConnectError::io(webrtc_diagnostics::io_kind_of_os_error(error.value()), error.value(),
                                    error.message());
      continue;
    }
    connected = true;
    break;
  }
  if (!connected) {
    if (last_error) return fail(std::move(*last_error));
    return fail(ConnectError::io(IoErrorKind::kAddressNotAvailable, std::nullopt,
                                 std::string(kNoEndpointAddressResolved)));
  }

  boost::system::error_code option_error;
  socket.set_option(tcp::no_delay(true), option_error);
  if (option_error) {
    close_socket();
    return fail(ConnectError::io(webrtc_diagnostics::io_kind_of_os_error(option_error.value()), option_error.value(),
                                 option_error.message()));
  }

  // One handshake step under its time-out; a step cut short by it fails
  // as an interrupted handshake.
  auto handshake_step = [&](auto start) -> std::optional<ConnectError> {
    bool done = false;
    boost::system::error_code error;
    start([&](const boost::system::error_code& ec) {
      error = ec;
      done = true;
    });
    if (!run_until(s.ioc, done, Clock::now() + options.handshake_timeout)) {
      close_socket();
      drain(s.ioc);
      return ConnectError::io(IoErrorKind::kOther, std::nullopt, std::string(kHandshakeInterrupted));
    }
    if (error) return classify(error, s.ssl_handle());
    return std::nullopt;
  };

  SSL* handle = s.ssl_handle();
  if (SSL_set1_verify_cert_store(handle, anchors.get()) != 1) {
    close_socket();
    return fail(ConnectError::io(IoErrorKind::kOther, std::nullopt, std::string(kTlsVerifierUnavailable)));
  }
  if (!is_ip_literal(host)) SSL_set_tlsext_host_name(handle, host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  const int bound = is_ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                        : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (bound != 1) {
    close_socket();
    return fail(ConnectError::tls("invalid dns name"));
  }
  s.ws.next_layer().set_verify_mode(ssl::verify_peer);
  if (auto e = handshake_step([&](auto h) { s.ws.next_layer().async_handshake(ssl::stream_base::client, h); })) {
    close_socket();
    return fail(std::move(*e));
  }

  // The plain upgrade: no header beyond the standard ones.
  s.ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.erase(http::field::user_agent);
  }));
  const std::string host_header = url.port ? url.host + ":" + std::to_string(*url.port) : url.host;
  websocket::response_type response;
  if (auto e = handshake_step([&](auto h) {
        s.ws.async_handshake(response, host_header, target, [h](const boost::system::error_code& ec) { h(ec); });
      })) {
    if (e->failure == ConnectFailureClass::kProtocol && response.result_int() != 101 && response.result_int() != 0) {
      e = ConnectError::http(static_cast<int>(response.result_int()));
    }
    close_socket();
    return fail(std::move(*e));
  }

  // Pings and pongs are still answered by the stream; they are also handed
  // to the session, whose rules may refuse them. A close ends the read.
  ControlSignalingSocket::Impl* const frames = impl.get();
  s.ws.control_callback([frames](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    frames->control_frames.push_back(SignalingFrame{
        kind == websocket::frame_type::ping ? SignalingFrameKind::kPing : SignalingFrameKind::kPong,
        std::string(payload)});
  });

  ConnectedSignaling connected_signaling;
  connected_signaling.handshake.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    connected_signaling.handshake.headers[core::encoding::ascii_lowercase(std::string(field.name_string()))] =
        std::string(field.value());
  }
  connected_signaling.socket.reset(new ControlSignalingSocket(std::move(impl)));
  return connected_signaling;
}

Result<ConnectedSignaling, std::string> connect_control_signaling(SignalingUrl url) {
  auto config = signaling_tls_config();
  if (!config) return fail(std::move(config).error());
  return connect_control_signaling(std::move(url), std::move(config).value());
}

Result<ConnectedSignaling, std::string> connect_control_signaling(SignalingUrl url,
                                                                  std::shared_ptr<const SignalingTlsConfig> config,
                                                                  const SignalingConnectOptions& options) {
  if (!config) return fail(std::string(kTlsVerifierUnavailable));
  auto connected = connect_signaling_socket(std::move(url), std::move(config), options);
  if (!connected) return fail(webrtc_diagnostics::format_connect_failure(connected.error()));
  return std::move(connected).value();
}

}  // namespace ostrel::service::webrtc
