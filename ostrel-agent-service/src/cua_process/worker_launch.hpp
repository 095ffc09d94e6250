// Starting the computer-use worker ("--cua-worker") for one request: in the
// console session, under the console user's unelevated token, on
// "winsta0\default", with the user's own profile variables and a fixed
// system part only, suspended inside a job that limits it (8 processes,
// 512 MiB) and kills it with everything it started, with exactly its three
// standard handles, and resumed only once the console identity has been
// confirmed again. A started worker is a Child, which is never reused: its
// end is always confirmed before it goes.
//
// Called on the executor's thread; holds no state between launches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cua_process/console_identity.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/result.hpp"
#include "ostrel/platform/tokens.hpp"

namespace ostrel::service::cua_process {

inline constexpr std::u16string_view kWorkerDesktop = u"winsta0\\default";
inline constexpr std::string_view kWorkerSwitch = "--cua-worker";
inline constexpr std::uint32_t kWorkerActiveProcesses = 8;
inline constexpr std::uint64_t kWorkerJobMemoryBytes = 536'870'912;
inline constexpr std::uint32_t kWorkerPipeBytes = 65'536;
// The longest environment block the worker is started from, in UTF-16 units
// before its terminating empty entry.
inline constexpr std::size_t kEnvironmentBlockUnits = 32'768;
inline constexpr std::string_view kUnconfirmedExitLine =
    "Ostrel CUA worker exit is unconfirmed; keeping desktop barrier held\n";

// Where a process's lines to standard error go; tests catch them.
using ErrorSink = std::function<void(std::string_view line)>;
ErrorSink standard_error_sink();

// Waits until `process` has ended: 2 s; then TerminateProcess (code 1) and
// 2 s more; then the unconfirmed-exit line once and further waits of 250 ms
// each followed by a pause of 250 ms, without limit. Never returns while
// the process lives.
void wait_for_terminated_process(platform::Process& process, const ErrorSink& errors = standard_error_sink());

// One started worker. Going out of scope runs terminate_and_confirm_exit.
class Child {
 public:
  Child(platform::Job job, platform::PipeHandle input, platform::PipeHandle output, ConsoleIdentity identity,
        platform::Process process);
  ~Child();
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The service's ends of the worker's standard input and output, for the
  // executor's writer and reader.
  platform::PipeHandle take_input() { return std::move(input_); }
  platform::PipeHandle take_output() { return std::move(output_); }
  const ConsoleIdentity& identity() const { return identity_; }
  platform::Process& process() { return process_; }

  // Terminates the job with exit code 1 and closes it, once; this ends the
  // worker and everything it started.
  void terminate_job();
  // terminate_job, then wait_for_terminated_process, then the handles closed.
  void terminate_and_confirm_exit();

 private:
  std::optional<platform::Job> job_;
  platform::PipeHandle input_;
  platform::PipeHandle output_;
  ConsoleIdentity identity_;
  platform::Process process_;
};

namespace windows {

// The worker's environment from the user's block (NAME=value entries in
// block order) and the Windows directory: the entries whose name is one of
// the 12 allowed names (ASCII case ignored; kept as written), then
// SystemRoot, WINDIR, COMSPEC, PATH and PATHEXT. Fails for a block whose
// end lies beyond kEnvironmentBlockUnits, an entry that is not valid text,
// or a Windows directory that is empty, longer than 32,767 units or not
// valid text.
[[nodiscard]] Result<std::vector<std::string>, std::string> filter_environment(
    const std::vector<std::string>& user_block, std::string_view windows_directory);

// filter_environment over CreateEnvironmentBlock(token, without the
// caller's variables) and GetSystemWindowsDirectoryW.
[[nodiscard]] Result<std::vector<std::string>, std::string> environment(const platform::tokens::TokenHandle& token);

// An anonymous pipe of kWorkerPipeBytes.
[[nodiscard]] Result<platform::Pipe, std::string> pipe();

// Starts `executable --cua-worker` for `identity` as described above. The
// text of a failure says what failed; the caller treats every one alike.
[[nodiscard]] Result<Child, std::string> launch_program(const ConsoleIdentity& identity,
                                                        const std::filesystem::path& executable);
// The two halves of launch_program: the worker created inside its job and
// still suspended; then resumed once the console identity is still the one
// it was started for. A refused resume leaves it suspended; dropping the
// Child ends it.
[[nodiscard]] Result<Child, std::string> start_suspended(const ConsoleIdentity& identity,
                                                         const std::filesystem::path& executable);
[[nodiscard]] Status<std::string> confirm_and_resume(Child& child);
// launch_program with the service's own executable.
[[nodiscard]] Result<Child, std::string> launch(const ConsoleIdentity& identity);

}  // namespace windows

}  // namespace ostrel::service::cua_process
