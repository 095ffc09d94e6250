// The computer-use worker of the service tests: the executor starts its own
// executable with "--cua-worker", so this test program answers that switch
// itself (tests/support/test_main.cpp). With a script in its host root it
// plays the script; without one it is the real worker.
//
// The script, "<host root>/cua-worker-script.json", is {"actions": [...]}
// played after the start line has been read, each action one of:
//   {"authorize": [sequence, mutating]}  an authorize line, then one answer read
//   {"authorize_run": [first, last]}     authorize lines first..last (not
//                                        mutating), each answered, answers not kept
//   {"line": TEXT}                       TEXT and a line feed
//   {"long_line": N}                     a line of N bytes, its line feed counted
//   {"result": {...}}                    {"kind":"result","result":{...}}
//   {"sleep_ms": N}
//   {"close_output": true}               closes its standard output
//   {"exit": CODE}                       ends at once with CODE
// and it ends with code 0 after the last action. It writes its process id
// to "<host root>/cua-worker.pid" first and every line it reads (the start
// line, the answers) to "<host root>/cua-worker-seen.jsonl", "EOF" when an
// answer did not come.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

inline constexpr const char* kCuaWorkerScript = "cua-worker-script.json";
inline constexpr const char* kCuaWorkerPid = "cua-worker.pid";
inline constexpr const char* kCuaWorkerSeen = "cua-worker-seen.jsonl";

// The worker's whole life; never returns.
[[noreturn]] void run_scripted_cua_worker();

// Why this host cannot give a job the worker's limits (a container whose
// cgroups are not writable); nothing when it can. Without them every launch
// fails closed, so the tests that start a worker skip.
std::optional<std::string> cua_worker_job_limits_unavailable();

// The test's side, under `host_root`.
void write_cua_worker_script(const std::filesystem::path& host_root, const nlohmann::json& actions);
// The lines the worker read, in order.
std::vector<std::string> cua_worker_seen(const std::filesystem::path& host_root);

}  // namespace ostrel::testing
