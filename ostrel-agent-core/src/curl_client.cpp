#include "curl_client.hpp"

#include <openssl/ssl.h>

#include <mutex>

#include "ostrel/platform/environment.hpp"

namespace ostrel::core {
namespace {

CURLcode add_extra_anchors(CURL*, void* ssl_ctx, void* user) {
  const auto* configured = static_cast<const std::string*>(user);
  const std::string file = configured != nullptr && !configured->empty()
                               ? *configured
                               : platform::get_env("SSL_CERT_FILE").value_or("");
  if (file.empty()) return CURLE_OK;
  if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ssl_ctx), file.c_str(), nullptr) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void trust_agent_anchors(CURL* handle, const std::string* extra_ca_file) {
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &add_extra_anchors);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, extra_ca_file);
}

}  // namespace ostrel::core
