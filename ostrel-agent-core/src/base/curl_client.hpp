// What every libcurl client of the agent shares: the process-wide library
// initialisation and the trust anchors of its TLS connections: the TLS
// library's own store, the machine's root store (certificate_store.hpp),
// where an installation's private CA lives, and the file SSL_CERT_FILE names.
// The heartbeat transport, the one-shot HTTPS requests and the Gateway
// health check use it; so does every later HTTPS client in this library. A
// TLS client on another library (the signaling WebSocket) adds the same
// extra anchors through add_agent_extra_anchors.
//
// Any thread. A client calls ensure_curl_initialised before its first handle
// and trust_agent_anchors on each easy handle it creates.
#pragma once

#include <curl/curl.h>

#include <string>

struct ssl_ctx_st;

namespace ostrel::core {

// curl_global_init, once per process; later calls return at once.
void ensure_curl_initialised();

// Adds the agent's trust anchors to every new TLS connection of `handle`:
// the machine root store's certificates, read when the connection is made,
// and `extra_ca_file` when it is given and not empty, else the file
// SSL_CERT_FILE names then (so a change applies to the next connection). The
// TLS library's store stays. A store or file that cannot be read or holds
// something other than certificates fails the connection. `extra_ca_file`
// must outlive the handle.
void trust_agent_anchors(CURL* handle, const std::string* extra_ca_file = nullptr);

// The agent's fixed text for a transfer that failed before a complete reply
// head ("connection failed", "DNS lookup failed", "I/O error or request
// timeout", ...); no library text leaks into it.
std::string transport_failure_text(CURL* handle, CURLcode code);

// The extra anchors alone, into an OpenSSL context that already trusts the
// system store: the machine root store's certificates, then `extra_ca_file`
// when given and not empty, else the file SSL_CERT_FILE names now; nothing
// to add is success. False when the machine store or the file cannot be
// loaded.
[[nodiscard]] bool add_agent_extra_anchors(ssl_ctx_st* ssl_ctx, const std::string* extra_ca_file = nullptr);

}  // namespace ostrel::core
