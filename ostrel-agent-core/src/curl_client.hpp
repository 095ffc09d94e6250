// What every libcurl client of the agent shares: the process-wide library
// initialisation and the trust anchors of its TLS connections (the system
// store, plus the file SSL_CERT_FILE names, as the service's environment may
// point it at a private CA). The heartbeat transport and the Gateway health
// check use it; so does every later HTTPS client in this library. A TLS
// client on another library (the signaling WebSocket) adds the same extra
// anchors through add_agent_extra_anchors.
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

// Adds the agent's extra trust anchors to every new TLS connection of
// `handle`: `extra_ca_file` when it is given and not empty, else the file
// SSL_CERT_FILE names when the connection is made (so a change applies to
// the next connection). The system store stays. A file that cannot be loaded
// fails the connection. `extra_ca_file` must outlive the handle.
void trust_agent_anchors(CURL* handle, const std::string* extra_ca_file = nullptr);

// The agent's fixed text for a transfer that failed before a complete reply
// head ("connection failed", "DNS lookup failed", "I/O error or request
// timeout", ...); no library text leaks into it.
std::string transport_failure_text(CURL* handle, CURLcode code);

// The extra anchors alone, into an OpenSSL context that already trusts the
// system store: `extra_ca_file` when given and not empty, else the file
// SSL_CERT_FILE names now; nothing to add is success. False when the file
// cannot be loaded.
[[nodiscard]] bool add_agent_extra_anchors(ssl_ctx_st* ssl_ctx, const std::string* extra_ca_file = nullptr);

}  // namespace ostrel::core
