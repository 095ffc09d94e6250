#include "identity/heartbeat_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <utility>

#include "base/curl_client.hpp"
#include "base/encoding.hpp"
#include "ostrel/platform/unicode.hpp"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;


long to_ms(std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 1)); }

// Pool key: one idle list per scheme, host and port. Fails with the fixed
// texts for an unparsable URL or a scheme other than http/https.
Result<std::string, std::string> origin_key(const std::string& url) {
  if (url.find('\0') != std::string::npos) return fail(std::string("invalid URL"));
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return fail(std::string("HTTP request failed"));
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } free_parsed{parsed};
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail(std::string("invalid URL"));
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* text = nullptr;
    if (curl_url_get(parsed, which, &text, flags) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME, 0);
  if (scheme != "http" && scheme != "https") return fail(std::string("unsupported URL scheme"));
  std::string host = part(CURLUPART_HOST, 0);
  if (host.empty()) return fail(std::string("invalid URL"));
  return scheme + "://" + encoding::ascii_lowercase(host) + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Per-transfer state seen by the libcurl callbacks.
struct Transfer {
  std::size_t limit = 0;
  std::string body;
  bool head_complete = false;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer->body.size() + bytes > transfer->limit) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// Tracks whether the final reply head has been read: an interim 1xx head is
// followed by a new status line, which clears the mark again.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) transfer->head_complete = false;
  if (line == "\r\n" || line == "\n") transfer->head_complete = true;
  return size * count;
}

}  // namespace

struct HeartbeatHttpAgent::Impl {
  struct Idle {
    std::string key;
    CURL* handle;
  };

  HeartbeatHttpOptions options;
  CURLSH* share = nullptr;
  curl_slist* headers = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  mutable std::mutex pool_mutex;
  std::deque<Idle> idle;  // oldest first

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].unlock();
  }

  explicit Impl(HeartbeatHttpOptions o) : options(std::move(o)) {
    ensure_curl_initialised();
    // Connections stay with their easy handle (pooled below); DNS answers and
    // TLS sessions are shared across all handles.
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // Only the content type is ours; curl's default Accept and Expect go.
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
  }

  ~Impl() {
    for (Idle& entry : idle) curl_easy_cleanup(entry.handle);
    idle.clear();
    if (share != nullptr) curl_share_cleanup(share);
    curl_slist_free_all(headers);
  }

  CURL* new_handle() {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return nullptr;
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A sealed POST is bound to its address; it must never go elsewhere.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    if (share != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share);
    trust_agent_anchors(handle, &options.extra_ca_file);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    return handle;
  }

  // A handle goes back to the pool with the time-outs of its last request.
  struct Timeouts {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds request;
    std::chrono::milliseconds stall;
  };
  static void set_timeouts(CURL* handle, const Timeouts& t) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, to_ms(t.connect));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, to_ms(t.request));
    // libcurl has no per-read/per-write time-out: a transfer that moves no
    // byte for that long (rounded up to whole seconds) is aborted.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>((t.stall.count() + 999) / 1000, 1)));
  }
  Timeouts configured() const {
    return {options.connect_timeout, options.request_timeout, std::max(options.read_timeout, options.write_timeout)};
  }

  Result<HeartbeatReply, std::string> post(std::string_view url, std::string_view body, const Timeouts& timeouts);

  // The most recently parked handle for this origin, or a fresh one.
  CURL* take(const std::string& key) {
    {
      std::lock_guard<std::mutex> guard(pool_mutex);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->key == key) {
          CURL* handle = it->handle;
          idle.erase(std::next(it).base());
          return handle;
        }
      }
    }
    return new_handle();
  }

  // Parks a handle whose connection is still open, within the pool limits.
  void give_back(const std::string& key, CURL* handle) {
    CURL* discard = nullptr;
    {
      std::lock_guard<std::mutex> guard(pool_mutex);
      const auto same_host = static_cast<std::size_t>(
          std::count_if(idle.begin(), idle.end(), [&](const Idle& e) { return e.key == key; }));
      if (same_host >= options.max_idle_per_host || options.max_idle_connections == 0) {
        discard = handle;
      } else {
        if (idle.size() >= options.max_idle_connections) {
          discard = idle.front().handle;
          idle.pop_front();
        }
        idle.push_back(Idle{key, handle});
      }
    }
    if (discard != nullptr) curl_easy_cleanup(discard);
  }
};

HeartbeatHttpAgent::HeartbeatHttpAgent(HeartbeatHttpOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

HeartbeatHttpAgent::~HeartbeatHttpAgent() = default;

const HeartbeatHttpOptions& HeartbeatHttpAgent::options() const { return impl_->options; }

std::size_t HeartbeatHttpAgent::idle_connection_count() const {
  std::lock_guard<std::mutex> guard(impl_->pool_mutex);
  return impl_->idle.size();
}

Result<HeartbeatReply, std::string> HeartbeatHttpAgent::post_json(std::string_view url,
                                                                  std::string_view body) {
  return impl_->post(url, body, impl_->configured());
}

Result<HeartbeatReply, std::string> HeartbeatHttpAgent::post_json(std::string_view url, std::string_view body,
                                                                  std::chrono::milliseconds timeout) {
  return impl_->post(url, body, Impl::Timeouts{timeout, timeout, timeout});
}

Result<HeartbeatReply, std::string> HeartbeatHttpAgent::Impl::post(std::string_view url, std::string_view body,
                                                                   const Timeouts& timeouts) {
  const std::string url_text(url);
  auto key = origin_key(url_text);
  if (!key.ok()) return fail(std::move(key).error());

  CURL* handle = take(key.value());
  if (handle == nullptr) return fail(std::string("HTTP request failed"));
  set_timeouts(handle, timeouts);

  Transfer transfer;
  transfer.limit = options.max_reply_bytes;
  curl_easy_setopt(handle, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  const CURLcode code = curl_easy_perform(handle);

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_socket_t socket = CURL_SOCKET_BAD;
  curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket);
  std::string failure = code == CURLE_OK ? std::string() : transport_failure_text(handle, code);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
  if (code == CURLE_OK && socket != CURL_SOCKET_BAD) {
    give_back(key.value(), handle);
  } else {
    curl_easy_cleanup(handle);
  }

  // The status decides once the reply head is in, even if the body then fails.
  if (transfer.head_complete && status >= 400) {
    return fail("HTTP status " + std::to_string(status));
  }
  if (code != CURLE_OK) {
    if (transfer.too_large) return fail(options.reply_too_large_text);
    if (transfer.head_complete) return fail(options.invalid_reply_text);
    return fail(std::move(failure));
  }
  if (status >= 400) return fail("HTTP status " + std::to_string(status));
  if (!platform::is_valid_utf8(transfer.body)) {
    if (!options.replace_invalid_utf8) return fail(options.invalid_reply_text);
    transfer.body = platform::decode_utf8_lossy(transfer.body);
  }
  return HeartbeatReply{std::move(transfer.body), static_cast<std::uint16_t>(status)};
}

std::shared_ptr<HeartbeatHttpAgent> heartbeat_http_agent(std::chrono::milliseconds timeout) {
  HeartbeatHttpOptions options;
  options.connect_timeout = timeout;
  options.read_timeout = timeout;
  options.write_timeout = timeout;
  options.request_timeout = timeout;
  return std::make_shared<HeartbeatHttpAgent>(std::move(options));
}

std::shared_ptr<HeartbeatHttpAgent> shared_heartbeat_http_agent() {
  // Never destroyed: worker threads may still post while the process exits.
  static auto* const agent = new std::shared_ptr<HeartbeatHttpAgent>(heartbeat_http_agent(10s));
  return *agent;
}

HttpHeartbeatTransport::HttpHeartbeatTransport() : agent_(shared_heartbeat_http_agent()) {}

HttpHeartbeatTransport::HttpHeartbeatTransport(std::shared_ptr<HeartbeatHttpAgent> agent)
    : agent_(std::move(agent)) {}

Result<HeartbeatReply, std::string> HttpHeartbeatTransport::request_with_timeout(
    std::string_view url, std::string_view body) {
  return agent_->post_json(url, body);
}

Result<std::string, std::string> HttpHeartbeatTransport::enroll_json(std::string_view url,
                                                                     std::string_view body) {
  auto reply = request_with_timeout(url, body);
  if (!reply.ok()) return fail(std::move(reply).error());
  return std::move(reply).value().body;
}

Result<HeartbeatReply, std::string> HttpHeartbeatTransport::post_json(std::string_view url,
                                                                      std::string_view body,
                                                                      std::string_view) {
  return request_with_timeout(url, body);
}

}  // namespace ostrel::core
