// Starting the support window ("--support-ui") as the console user: the
// launch token rule (never an elevated token), the user's own environment,
// the child on "winsta0\Default" with exactly its three standard handles,
// started suspended inside a kill-on-close job, and its one reply line.
// Used by consent questions (windows_ui::request, through
// launch_support_window) and by the session status window manager (spawn_ui
// and the rule). Holds no state; each call owns its pipes, job and process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/process.hpp"
#include "ostrel/platform/result.hpp"
#include "ostrel/platform/tokens.hpp"
#include "support_runtime/windows_ui.hpp"

namespace ostrel::service::support_runtime::windows_ui {

// The desktop every support window is started on.
inline constexpr std::u16string_view kSupportWindowDesktop = u"winsta0\\Default";
// The longest a consent question is waited for.
inline constexpr std::uint64_t kMaxWindowWaitMs = 60'000;

// The token to start a window with, from the session user's token: an
// elevated administrator's linked (unelevated) token, else a primary
// duplicate that must report itself unelevated. kUiUnavailable otherwise.
[[nodiscard]] Result<platform::tokens::TokenHandle, std::string> launch_token(
    const platform::tokens::TokenHandle& session_user_token);

// The environment block of a token's user, without the caller's variables.
class UserEnvironment {
 public:
  // kUiUnavailable when the block cannot be made or is empty.
  [[nodiscard]] static Result<UserEnvironment, std::string> create(const platform::tokens::TokenHandle& token);
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  explicit UserEnvironment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  std::vector<std::string> entries_;
};

// A started support window. Going out of scope ends it: the job is
// terminated with exit code 1 (which ends the window if it still runs),
// then the process, job and output handles are closed.
class UiProcess {
 public:
  UiProcess(platform::Process process, platform::Job job, platform::PipeHandle output)
      : process_(std::move(process)), job_(std::move(job)), output_(std::move(output)) {}
  ~UiProcess();
  UiProcess(UiProcess&&) noexcept = default;
  UiProcess& operator=(UiProcess&&) noexcept = delete;
  UiProcess(const UiProcess&) = delete;
  UiProcess& operator=(const UiProcess&) = delete;

  platform::Process& process() { return process_; }
  // The read end of the window's standard output while the launcher holds it.
  platform::PipeHandle* output() { return output_.valid() ? &output_ : nullptr; }
  // Hands the output to a reader (e.g. a thread of its own).
  platform::PipeHandle take_output() { return std::move(output_); }

 private:
  platform::Process process_;
  platform::Job job_;
  platform::PipeHandle output_;
};

// Starts `executable --support-ui` with `token` on the support desktop and
// `environment`, inside a new kill-on-close job, suspended until it is
// complete; writes `request_line` (with its line feed) to its standard
// input and closes that (a window that has not read it within ten seconds
// is ended). Its standard error is the null device.
// kUiUnavailable on any failure (nothing is left running).
[[nodiscard]] Result<UiProcess, std::string> spawn_ui(const std::filesystem::path& executable,
                                                      const platform::tokens::TokenHandle& token,
                                                      const UserEnvironment& environment,
                                                      std::string_view request_line);

// The window's reply in what it wrote: at most 16,385 bytes, up to and
// including the first line feed.
std::string reply_line(std::string_view output);

// windows_ui::WindowLauncher for real: the session user's token, the launch
// token rule, the launch token's binding and session checked against the
// launch, the user's environment, then the window started as spawn_ui does,
// as a program_runner run: waited for until it ends (at most until the
// deadline and 60 s), its output read meanwhile, and its reply line.
[[nodiscard]] Result<std::string, std::string> launch_support_window(const WindowLaunch& launch);

}  // namespace ostrel::service::support_runtime::windows_ui
