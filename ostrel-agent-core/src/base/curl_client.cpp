#include "base/curl_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "ostrel/platform/certificate_store.hpp"
#include "ostrel/platform/environment.hpp"

namespace ostrel::core {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// Every certificate of `pem` into `store`; false when a block does not read.
bool add_pem_certificates(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  for (;;) {
    std::unique_ptr<X509, X509Deleter> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    // A certificate the store holds already is no fault.
    if (X509_STORE_add_cert(store, certificate.get()) != 1) ERR_clear_error();
  }
  // The end of the text reads as "no start line"; anything else is damage.
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end = last == 0 || ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return clean_end;
}

CURLcode add_extra_anchors(CURL*, void* ssl_ctx, void* user) {
  return add_agent_extra_anchors(static_cast<SSL_CTX*>(ssl_ctx), static_cast<const std::string*>(user))
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

bool add_agent_extra_anchors(ssl_ctx_st* ssl_ctx, const std::string* extra_ca_file) {
  auto machine = platform::machine_root_certificates_pem();
  if (!machine) return false;
  if (!machine->empty() && !add_pem_certificates(SSL_CTX_get_cert_store(ssl_ctx), *machine)) return false;
  const std::string file = extra_ca_file != nullptr && !extra_ca_file->empty()
                               ? *extra_ca_file
                               : platform::get_env("SSL_CERT_FILE").value_or("");
  if (file.empty()) return true;
  return SSL_CTX_load_verify_locations(ssl_ctx, file.c_str(), nullptr) == 1;
}

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void trust_agent_anchors(CURL* handle, const std::string* extra_ca_file) {
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &add_extra_anchors);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, extra_ca_file);
}

std::string transport_failure_text(CURL* handle, CURLcode code) {
  long proxy_status = 0;
  curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  if (proxy_status == 407) return "proxy authentication failed";
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return "invalid URL";
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The scheme was checked before the transfer: here libcurl refuses the
      // reply itself (e.g. a status line it takes for HTTP/0.9).
      return status == 0 ? "invalid HTTP status line" : "invalid HTTP response header";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "DNS lookup failed";
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return "connection failed";
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects";
    case CURLE_WEIRD_SERVER_REPLY:
      return status == 0 ? "invalid HTTP status line" : "invalid HTTP response header";
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return "I/O error or request timeout";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return "proxy connection failed";
    default:
      return "HTTP request failed";
  }
}

}  // namespace ostrel::core
