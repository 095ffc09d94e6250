#include "service_command.hpp"

#include <thread>

#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/unicode.hpp"
#include "outside_program.hpp"

namespace ostrel::provision {

std::string service_command_failure(std::string_view standard_error) {
  const std::string text = platform::decode_utf8_lossy(standard_error);
  std::string kept;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size() && characters < kServiceErrorCharacters;) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (!platform::has_control_character(std::string_view(text).substr(i, length))) {
      kept.append(text, i, length);
      ++characters;
    }
    i += length;
  }
  return "service command failed: " + kept;
}

namespace {

// The exit code, or the text when sc.exe could not be started.
Result<ProgramRun, std::string> run_sc_program(const std::vector<std::string>& arguments) {
  auto run = run_system_program(platform::SystemProgram::kSc, arguments);
  if (!run) return fail(std::string("could not run Windows Service Control Manager command"));
  return std::move(run).value();
}

bool agent_service_stopped() {
  auto status = platform::service_control::query_service_status(kAgentServiceName);
  return status && status->status.current_state == platform::service_control::kServiceStopped;
}

}  // namespace

Status<std::string> run_sc(const std::vector<std::string>& arguments) {
  auto run = run_sc_program(arguments);
  if (!run) return fail(std::move(run).error());
  if (run->exit_code != 0) return fail(service_command_failure(run->standard_error));
  return {};
}

Status<std::string> start_agent_service() {
  const std::vector<std::string> start = {"start", std::string(kAgentServiceName)};
  auto first = run_sc_program(start);
  if (!first) return fail(std::move(first).error());
  if (first->exit_code == 0) return {};
  if (first->exit_code != kServiceAlreadyRunningExit) return fail(service_command_failure(first->standard_error));

  // Running with the configuration it read at its start: restart it. A stop
  // that fails (it may just have stopped by itself) leaves the start to tell.
  (void)run_sc_program({"stop", std::string(kAgentServiceName)});
  const auto deadline = std::chrono::steady_clock::now() + kServiceStopWait;
  while (!agent_service_stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return run_sc(start);
}

}  // namespace ostrel::provision
