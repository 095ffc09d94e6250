#include "control_plane.hpp"

#include "eventually.hpp"
#include "outside_programs.hpp"

#ifndef OSTREL_PROVISIONING_SIGNING_PRIVATE_KEY_FILE
#define OSTREL_PROVISIONING_SIGNING_PRIVATE_KEY_FILE ""
#endif

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace ostrel::testing {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr long kControlTimeoutMs = 15000;

std::filesystem::path server_script() {
  return std::filesystem::path(OSTREL_SOURCE_DIR) / "tests" / "control-plane" / "server.mjs";
}

// Resolved in the parent: the child may only call async-signal-safe functions.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string decode_base64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;  // padding
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

size_t append_to_string(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string text_member(const Json& j, const char* key) {
  auto it = j.find(key);
  return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

ControlPlane::ControlPlane() : state_dir_("ostrel-control-plane") {}

ControlPlane::~ControlPlane() { stop(); }

Result<std::unique_ptr<ControlPlane>, std::string> ControlPlane::start(Options options) {
  std::unique_ptr<ControlPlane> plane(new ControlPlane());
  auto launched = plane->launch(options);
  if (!launched) return fail(launched.error());
  return plane;
}

Status<std::string> ControlPlane::launch(const Options& options) {
  const std::string node = find_on_path("node");
  if (node.empty()) return fail(missing_program_text("node on PATH", "nodejs"));
  const auto script = server_script();
  if (!std::filesystem::exists(script.parent_path() / "node_modules")) {
    return fail("tests/control-plane/node_modules is missing; run scripts/setup (npm ci there)");
  }

  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec, so no other child of the test inherits our ends and keeps
  // the server's stdin open after we close it.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(errno_text("pipe2"));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return fail(errno_text("pipe2"));
  }

  const std::string script_text = script.string();
  const std::string dir_text = state_dir_.path().string();
  std::vector<char*> argv = {const_cast<char*>(node.c_str()), const_cast<char*>(script_text.c_str()),
                             const_cast<char*>("--state-dir"), const_cast<char*>(dir_text.c_str())};
  // The private half of the key the provisioning tool pins, when this build
  // made the pair: signed provisioning files are minted with it.
  const std::string provisioning_key = OSTREL_PROVISIONING_SIGNING_PRIVATE_KEY_FILE;
  if (!provisioning_key.empty()) {
    argv.push_back(const_cast<char*>("--provisioning-key"));
    argv.push_back(const_cast<char*>(provisioning_key.c_str()));
  }
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return fail(errno_text("fork"));
  }
  if (pid == 0) {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];

  // Read up to the first line feed.
  std::string line;
  const auto deadline = Clock::now() + options.start_timeout;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail(std::string("control plane did not report ready in time"));
    pollfd pfd{stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(errno_text("poll"));
    if (ready == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return fail("control plane exited before it was ready (status " + std::to_string(status) +
                  "); see its stderr");
    }
    line.append(buf, static_cast<size_t>(n));
  }
  line.resize(line.find('\n'));

  Json info = Json::parse(line, nullptr, false);
  if (!info.is_object() || !info.contains("port") || !info["port"].is_number_integer()) {
    return fail("control plane ready line is not understood: " + line);
  }
  port_ = info["port"].get<int>();
  origin_ = text_member(info, "origin");
  ca_file_ = text_member(info, "ca_file");
  untrusted_origin_ = text_member(info, "untrusted_origin");
  name_only_origin_ = text_member(info, "name_only_origin");
  operator_origin_ = text_member(info, "operator_origin");
  admin_signing_key_id_ = text_member(info, "admin_signing_key_id");
  admin_signing_public_key_ = text_member(info, "admin_signing_public_key");
  admin_signing_fingerprint_ = text_member(info, "admin_signing_fingerprint");
  admin_hpke_key_id_ = text_member(info, "admin_hpke_key_id");
  admin_hpke_public_key_ = text_member(info, "admin_hpke_public_key");
  provisioning_key_id_ = text_member(info, "provisioning_key_id");
  return {};
}

void ControlPlane::stop() {
  close_fd(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kStopGrace;
    bool gone = false;
    while (Clock::now() < deadline) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  close_fd(stdout_fd_);
}

Result<std::string, std::string> ControlPlane::control(const std::string& method, const std::string& path,
                                                       const std::string& body) {
  return control(method, path, body, std::chrono::milliseconds(kControlTimeoutMs));
}

Result<std::string, std::string> ControlPlane::control(const std::string& method, const std::string& path,
                                                       const std::string& body, std::chrono::milliseconds timeout) {
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail(std::string("curl_easy_init failed"));
  const std::string url = origin_ + path;
  std::string response;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return fail("control " + method + " " + path + " failed: " + curl_easy_strerror(rc));
  if (status < 200 || status > 299) {
    return fail("control " + method + " " + path + " answered " + std::to_string(status) + ": " + response);
  }
  return response;
}

Status<std::string> ControlPlane::open_operator_page(const std::string& name, const std::string& query) {
  const std::string url = operator_origin_ + "/operator" + (query.empty() ? std::string() : "?" + query);
  const std::string open_body = Json{{"name", name}, {"url", url}}.dump();
  const std::string ready_body =
      Json{{"name", name}, {"js", "typeof window.startSession === \"function\""}}.dump();
  const auto ready = [&] {
    auto answer = control("POST", "/__test/browser/eval", ready_body);
    return answer && Json::parse(*answer).value("value", Json()) == Json(true);
  };
  std::string last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto opened = control("POST", "/__test/browser/open", open_body);
    if (!opened) {
      if (opened.error().find("install the Debian package") != std::string::npos) return fail(opened.error());
      last = opened.error();
    }
    if (eventually(ready, std::chrono::seconds(30))) return {};
  }
  return fail("the operator page did not load" + (last.empty() ? std::string() : ": " + last));
}

Status<std::string> ControlPlane::script(const std::string& route, const std::string& behaviours_json,
                                         const std::string& sticky_json) {
  Json body;
  body["route"] = route;
  Json behaviours = Json::parse(behaviours_json.empty() ? "[]" : behaviours_json, nullptr, false);
  if (!behaviours.is_array()) return fail("behaviours are not a JSON array: " + behaviours_json);
  body["behaviours"] = std::move(behaviours);
  if (!sticky_json.empty()) {
    Json sticky = Json::parse(sticky_json, nullptr, false);
    if (sticky.is_discarded()) return fail("sticky behaviour is not JSON: " + sticky_json);
    body["sticky"] = std::move(sticky);
  }
  auto answer = control("POST", "/__control/script", body.dump());
  if (!answer) return fail(answer.error());
  return {};
}

Result<std::string, std::string> ControlPlane::requests_json(const std::string& route) {
  std::string path = "/__control/requests";
  if (!route.empty()) {
    char* escaped = curl_easy_escape(nullptr, route.c_str(), static_cast<int>(route.size()));
    path += "?route=" + std::string(escaped);
    curl_free(escaped);
  }
  auto answer = control("GET", path);
  if (!answer) return fail(answer.error());
  Json parsed = Json::parse(*answer, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("requests")) return fail("request log is not understood: " + *answer);
  return parsed["requests"].dump();
}

Result<std::vector<RecordedRequest>, std::string> ControlPlane::requests(const std::string& route) {
  auto text = requests_json(route);
  if (!text) return fail(text.error());
  std::vector<RecordedRequest> out;
  for (const Json& j : Json::parse(*text)) {
    RecordedRequest r;
    r.seq = j.value("seq", 0L);
    r.route = text_member(j, "route");
    r.method = text_member(j, "method");
    r.path = text_member(j, "path");
    r.query_string = text_member(j, "query_string");
    if (j.contains("headers") && j["headers"].is_object()) {
      for (const auto& [name, value] : j["headers"].items()) {
        r.headers[name] = value.is_string() ? value.get<std::string>() : value.dump();
      }
    }
    r.body = decode_base64(text_member(j, "body_b64"));
    r.status = (j.contains("status") && j["status"].is_number_integer()) ? j["status"].get<int>() : 0;
    if (j.contains("opened") && !j["opened"].is_null()) r.opened = j["opened"].dump();
    r.error = text_member(j, "error");
    out.push_back(std::move(r));
  }
  return out;
}

Status<std::string> ControlPlane::reset() {
  auto answer = control("POST", "/__control/reset");
  if (!answer) return fail(answer.error());
  return {};
}

Status<std::string> ControlPlane::set_state(const std::string& members_json) {
  auto answer = control("POST", "/__control/state", members_json);
  if (!answer) return fail(answer.error());
  return {};
}

Result<std::string, std::string> ControlPlane::key_descriptor_b64(const std::string& device_id) {
  char* escaped = curl_easy_escape(nullptr, device_id.c_str(), static_cast<int>(device_id.size()));
  const std::string path = "/__control/key-descriptor?device_id=" + std::string(escaped);
  curl_free(escaped);
  auto answer = control("GET", path);
  if (!answer) return fail(answer.error());
  Json parsed = Json::parse(*answer, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("descriptor_b64")) return fail("key descriptor is not understood");
  return parsed["descriptor_b64"].get<std::string>();
}

}  // namespace ostrel::testing
