#include "base/https_get.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "base/curl_client.hpp"

namespace ostrel::core {
namespace {

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool overflow = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t bytes = size * count;
  if (sink->body.size() + bytes > sink->limit) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, bytes);
  return bytes;
}

struct EasyHandle {
  CURL* handle = curl_easy_init();
  ~EasyHandle() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  EasyHandle() = default;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
};

}  // namespace

std::string_view message(HttpsGetError error) {
  switch (error) {
    case HttpsGetError::kInvalidUrl: return "request URL is not an https URL";
    case HttpsGetError::kTransport: return "HTTPS request failed";
    case HttpsGetError::kBodyTooLarge: return "HTTPS response body is too large";
  }
  return "HTTPS request failed";
}

namespace {

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

// A POST when `post_body` is given, else a GET.
Result<HttpsGetReply, HttpsGetError> perform(std::string_view url_text, const std::string_view* post_body,
                                             const HttpsGetOptions& options) {
  ensure_curl_initialised();

  if (url_text.substr(0, 8) != "https://" || url_text.find('\0') != std::string_view::npos) {
    return fail(HttpsGetError::kInvalidUrl);
  }
  const std::string url(url_text);
  EasyHandle easy;
  CURL* handle = easy.handle;
  if (handle == nullptr) return fail(HttpsGetError::kTransport);

  const long timeout_ms = static_cast<long>(std::max<std::int64_t>(options.timeout.count(), 1));
  // libcurl has no per-read/per-write time-out: a transfer that moves no byte
  // for that long (in whole seconds, rounded up) is aborted instead.
  const long stall_s = static_cast<long>(std::max<std::int64_t>((options.timeout.count() + 999) / 1000, 1));
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  HeaderList headers;
  if (post_body != nullptr) {
    headers.list = curl_slist_append(headers.list, "Content-Type: application/json");
    headers.list = curl_slist_append(headers.list, "Accept:");
    headers.list = curl_slist_append(headers.list, "Expect:");
    if (headers.list == nullptr) return fail(HttpsGetError::kTransport);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, post_body->empty() ? "" : post_body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Nothing of one request may carry over into another's.
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall_s);
  trust_agent_anchors(handle);
  Sink sink;
  sink.limit = options.max_body_bytes;
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(handle);
  if (sink.overflow) return fail(HttpsGetError::kBodyTooLarge);
  if (rc != CURLE_OK) return fail(HttpsGetError::kTransport);
  HttpsGetReply reply;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace

Result<HttpsGetReply, HttpsGetError> https_get(std::string_view url, const HttpsGetOptions& options) {
  return perform(url, nullptr, options);
}

Result<HttpsGetReply, HttpsGetError> https_post_json(std::string_view url, std::string_view body,
                                                     const HttpsGetOptions& options) {
  return perform(url, &body, options);
}

}  // namespace ostrel::core
