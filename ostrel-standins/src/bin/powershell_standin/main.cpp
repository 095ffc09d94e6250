// Windows PowerShell stand-in ("powershell.exe" below the system directory of
// the host root). It reads the command line as powershell.exe does, answers
// the agent's fixed report scripts with facts of this machine, and runs any
// other script text with /bin/sh, which takes over the standard handles and
// whose exit status is the stand-in's.
//
// The ZIP package update script is carried out natively (zip_update.hpp).
// The wrapper and the standard-input bootstrap of the agent's command runner
// are unwrapped first, so the script inside them is what runs. Because
// general script text runs under /bin/sh, its exit code is 0 to 255: only a
// script that is nothing but "exit N" ends with the whole 32-bit code N, as
// PowerShell would.
//
// Exit code 64: a malformed command line.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "encoded_text.hpp"
#include "fixed_scripts.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/script_texts/powershell_texts.hpp"
#include "ostrel/script_texts/zip_update_script.hpp"
#include "zip_update.hpp"

namespace ps = ostrel::standins::powershell;
namespace texts = ostrel::script_texts;

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void finish(std::string_view out, std::string_view err, std::uint32_t code) {
  write_all(STDOUT_FILENO, out);
  write_all(STDERR_FILENO, err);
  ostrel::platform::exit_process(code);
}

// One line of standard input without its line break. Read a byte at a time
// so that the rest stays for the script.
std::string read_line() {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string read_all() {
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void strip_final_line_break(std::string& text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
}

// "exit N" alone (PowerShell keywords ignore case), N within 32 bits.
std::optional<std::uint32_t> plain_exit_code(std::string_view script) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!script.empty() && is_space(script.front())) script.remove_prefix(1);
  while (!script.empty() && is_space(script.back())) script.remove_suffix(1);
  if (script.size() < 6) return std::nullopt;
  if (!ostrel::platform::equals_ignoring_ascii_case(script.substr(0, 4), "exit") || !is_space(script[4])) return std::nullopt;
  script.remove_prefix(5);
  while (!script.empty() && is_space(script.front())) script.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(script.data(), script.data() + script.size(), value);
  if (ec != std::errc() || end != script.data() + script.size()) return std::nullopt;
  if (value < INT32_MIN || value > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

[[noreturn]] void run_script(std::string_view script) {
  if (script == texts::kZipUpdateScript) finish({}, {}, ps::run_zip_update());
  if (auto inner = texts::unwrap_script(script)) script = *inner;
  if (auto answer = ps::answer_fixed_script(script)) {
    finish(answer->standard_output, answer->standard_error, answer->exit_code);
  }
  if (auto code = plain_exit_code(script)) finish({}, {}, *code);

  std::string text(script);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char end_of_options[] = "--";  // a script may begin with "-"
  char* argv[] = {sh, dash_c, end_of_options, text.data(), nullptr};
  ::execv("/bin/sh", argv);
  finish({}, "The script host /bin/sh could not be started.\r\n", 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = ps::parse_command_line(args);
  if (!parsed) finish({}, parsed.error().message + "\r\n", ps::kBadCommandLineExitCode);

  // Installed in a host root, the stand-in belongs to it whatever the
  // environment says.
  ostrel::platform::adopt_installed_host_root(ostrel::platform::SystemProgram::kPowerShell);
  ps::Invocation& inv = parsed.value();
  switch (inv.source) {
    case ps::ScriptSource::kHelp:
      finish(
          "powershell.exe [-NoLogo] [-NoProfile] [-NonInteractive] [-ExecutionPolicy <policy>]\r\n"
          "    [-WindowStyle <style>] [-OutputFormat Text] [-Command { - | <text> } | -EncodedCommand <Base64>]\r\n",
          {}, 0);
    case ps::ScriptSource::kFile:
      finish({}, "The -File parameter is not available on this host.\r\n", ps::kBadCommandLineExitCode);
    case ps::ScriptSource::kStandardInput: {
      std::string text = read_all();
      strip_final_line_break(text);
      run_script(text);
    }
    case ps::ScriptSource::kCommandText:
      if (inv.text == texts::kStdinBootstrap) {
        // The bootstrap's own work: one line of Base64 UTF-16LE script.
        auto body = ps::decode_utf16le_base64(read_line());
        if (!body) {
          finish({}, "Exception calling \"FromBase64String\" with \"1\" argument(s): \"The input is not a valid Base-64 string.\"\r\n", 1);
        }
        run_script(*body);
      }
      run_script(inv.text);
  }
  return 1;
}
