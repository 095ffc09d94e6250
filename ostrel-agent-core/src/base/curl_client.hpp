// What every TLS client of the agent shares: the process-wide libcurl
// initialisation and the trust anchors: the TLS library's own store, the
// machine's root store (certificate_store.hpp), where an installation's
// private CA lives, and the file SSL_CERT_FILE names. They are parsed once
// into one OpenSSL store that every connection references, and parsed again
// only when one of them changes. The heartbeat transport, the one-shot HTTPS
// requests, the update download and the Gateway health check use it through
// trust_agent_anchors; a TLS client on another library (the signaling
// WebSocket) takes the store itself from agent_trust_store.
//
// Any thread. A client calls ensure_curl_initialised before its first handle
// and trust_agent_anchors on each easy handle it creates.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

struct x509_store_st;

namespace ostrel::core {

// curl_global_init, once per process; later calls return at once.
void ensure_curl_initialised();

// One reference to a shared store (X509_STORE_up_ref); released on reset.
struct TrustStoreRelease {
  void operator()(x509_store_st* store) const;
};
using TrustStore = std::unique_ptr<x509_store_st, TrustStoreRelease>;

// The anchors for a new connection as they are now: the TLS library's store,
// the machine root store's certificates, and `extra_ca_file` when it is given
// and not empty, else the file SSL_CERT_FILE names now. Every caller with the
// same sources gets the same store until one of them changes; a connection
// keeps the store it started with. Null when the machine store or the file
// cannot be read or holds something other than certificates. The store is
// shared: callers only verify against it, they never add to it or set flags.
[[nodiscard]] TrustStore agent_trust_store(const std::string* extra_ca_file = nullptr);

// The TLS library's store alone, whatever the environment says.
[[nodiscard]] TrustStore system_trust_store();

// Verifies every new TLS connection of `handle` against agent_trust_store
// (with `extra_ca_file`), taken when the connection is made, so a change
// applies to the next connection. A store that cannot be made fails the
// connection. `extra_ca_file` must outlive the handle.
void trust_agent_anchors(CURL* handle, const std::string* extra_ca_file = nullptr);

// The agent's fixed text for a transfer that failed before a complete reply
// head ("connection failed", "DNS lookup failed", "I/O error or request
// timeout", ...); no library text leaks into it.
std::string transport_failure_text(CURL* handle, CURLcode code);

}  // namespace ostrel::core
