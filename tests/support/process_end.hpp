// What a test checks once it has stopped a process of ours (the service
// host, a worker, a helper): that the process and everything it started are
// gone after a bounded wait, and that its output holds no sanitizer report.
// A process that outlives its stop or reports a fault passes no test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

// A process as it was when seen: a pid that is reused later is not it.
struct SeenProcess {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::string name;
};

// `root` and every live process it leads: its descendants and the members
// of its session and process group. Empty when `root` is not running.
std::vector<SeenProcess> process_tree(std::uint32_t root);

// Every live process but this one that runs at the host root `root` (its
// OSTREL_HOST_ROOT names it): what a test started there, directly or not.
std::vector<SeenProcess> host_root_processes(const std::filesystem::path& root);

// Those of `seen` still running (a zombie has ended) once `limit` has passed
// or all are gone.
std::vector<SeenProcess> still_running(const std::vector<SeenProcess>& seen,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));

// The lines that open a sanitizer report (AddressSanitizer, LeakSanitizer,
// UndefinedBehaviorSanitizer's "runtime error:", ThreadSanitizer).
std::vector<std::string> sanitizer_reports(std::string_view output);

// A test failure for each of `seen` still running after `limit` (each is then
// killed, so the test run goes on), and for each sanitizer report in
// `output`; `what` names the process in the failure, `context` is printed
// with it.
void expect_processes_ended(const std::vector<SeenProcess>& seen, std::string_view what,
                            const std::string& context = {},
                            std::chrono::milliseconds limit = std::chrono::seconds(30));
void expect_no_sanitizer_report(std::string_view output, std::string_view what);

}  // namespace ostrel::testing
