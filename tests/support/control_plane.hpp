// The test control plane (tests/control-plane/server.mjs) as a child process:
// started by a test, talked to over its HTTPS control API, stopped when the
// object goes. One instance per test; every call comes from the test thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/platform/result.hpp"
#include "temp_dir.hpp"

namespace ostrel::testing {

// One request the control plane received, as it recorded it.
struct RecordedRequest {
  long seq = 0;
  std::string route;  // "GET /health"; empty when no route matched
  std::string method;
  std::string path;          // without the query
  std::string query_string;  // raw text after "?"
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;    // raw bytes
  int status = 0;      // answer status; 0 when the connection was dropped
  std::string opened;  // opened plaintext of a sealed request as JSON text, or empty
  std::string error;   // why the route refused the request, or empty
};

class ControlPlane {
 public:
  struct Options {
    std::chrono::milliseconds start_timeout{20000};
  };

  // Starts node with the server script and waits for its ready line.
  static Result<std::unique_ptr<ControlPlane>, std::string> start(Options options);
  static Result<std::unique_ptr<ControlPlane>, std::string> start() { return start(Options{}); }

  // Closes the child's stdin, sends SIGTERM and, after a grace period, SIGKILL.
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  int port() const { return port_; }
  const std::string& origin() const { return origin_; }  // "https://127.0.0.1:PORT"
  const std::string& ca_file() const { return ca_file_; }
  // The same routes behind a certificate of a CA that nobody trusts.
  const std::string& untrusted_origin() const { return untrusted_origin_; }
  // By IP address, behind a certificate of the test CA for "localhost" only.
  const std::string& name_only_origin() const { return name_only_origin_; }
  // The operator page and its WebSocket, plain HTTP: "http://127.0.0.1:PORT".
  const std::string& operator_origin() const { return operator_origin_; }
  const std::filesystem::path& state_dir() const { return state_dir_.path(); }
  const std::string& admin_signing_key_id() const { return admin_signing_key_id_; }
  const std::string& admin_signing_public_key() const { return admin_signing_public_key_; }
  const std::string& admin_signing_fingerprint() const { return admin_signing_fingerprint_; }
  const std::string& admin_hpke_key_id() const { return admin_hpke_key_id_; }
  const std::string& admin_hpke_public_key() const { return admin_hpke_public_key_; }
  // The key id of the provisioning signing key it was started with; empty
  // when it has none (the build was given its pinned key).
  const std::string& provisioning_key_id() const { return provisioning_key_id_; }

  // Queues one-shot behaviours (a JSON array text, e.g. R"([{"status":503}])")
  // for a route ("GET /health" or a unique pattern "/health"). sticky_json, when
  // not empty, sets the sticky behaviour ("null" clears it).
  Status<std::string> script(const std::string& route, const std::string& behaviours_json,
                             const std::string& sticky_json = "");
  // Recorded requests as the JSON array text; of one route when not empty.
  Result<std::string, std::string> requests_json(const std::string& route = "");
  Result<std::vector<RecordedRequest>, std::string> requests(const std::string& route = "");
  // Clears scripts, the request log and the shared state.
  Status<std::string> reset();
  // Merges members into the shared state (a JSON object text).
  Status<std::string> set_state(const std::string& members_json);
  // Standard Base64 of a key descriptor for OSTREL_ADMIN_HPKE_DESCRIPTOR_B64.
  Result<std::string, std::string> key_descriptor_b64(const std::string& device_id);

  // Any control call: returns the body of a 2xx answer. A call gets 15 s
  // unless it says otherwise.
  Result<std::string, std::string> control(const std::string& method, const std::string& path,
                                           const std::string& body = "");
  Result<std::string, std::string> control(const std::string& method, const std::string& path,
                                           const std::string& body, std::chrono::milliseconds timeout);

  // Opens the operator page in the control plane's Chromium as page `name`,
  // once its script is there. Chromium's first start on a loaded machine can
  // outlast one control request, so a request that times out is waited out
  // and, if need be, made again; a missing Chromium fails at once with the
  // sentence naming its package.
  // `query`, when given, follows "/operator?".
  Status<std::string> open_operator_page(const std::string& name, const std::string& query = "");

 private:
  ControlPlane();
  Status<std::string> launch(const Options& options);
  void stop();

  TempDir state_dir_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  std::string origin_;
  std::string ca_file_;
  std::string untrusted_origin_;
  std::string name_only_origin_;
  std::string operator_origin_;
  std::string admin_signing_key_id_;
  std::string admin_signing_public_key_;
  std::string admin_signing_fingerprint_;
  std::string admin_hpke_key_id_;
  std::string admin_hpke_public_key_;
  std::string provisioning_key_id_;
};

}  // namespace ostrel::testing
