// The shell's program start for the Linux stand-in (shell.hpp): "open" and
// "runas" with the consent window or script, and the launch records.

#include "ostrel/platform/shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/utf16.hpp"
#include "posix_child.hpp"
#include "standin_text_file.hpp"
#include "window_internal.hpp"

namespace ostrel::platform::shell {
namespace {

namespace win = window;

constexpr std::string_view kRecordHeader = "ostrel-shell-launch 1";
constexpr std::string_view kScriptHeader = "ostrel-consent 1";

thread_local std::uint32_t t_last_error = 0;

bool fail_with(std::uint32_t error) {
  t_last_error = error;
  return false;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::u16string view_or_empty(const char16_t* text) { return text == nullptr ? std::u16string() : text; }

bool equals_ignoring_case(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           const auto lower = [](char16_t u) { return u >= u'A' && u <= u'Z' ? static_cast<char16_t>(u + 32) : u; };
           return lower(x) == lower(y);
         });
}

// A program path as the stand-in takes it: a drive path, or an absolute host path.
std::optional<std::filesystem::path> host_path(std::u16string_view path) {
  const std::string utf8 = utf16::to_utf8_lossy(path);
  if (path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/')) return drives::host_path_of(utf8);
  std::filesystem::path p(utf8);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

void record(LaunchRecord r) {
  static std::atomic<std::uint64_t> sequence{0};
  r.caller_pid = static_cast<std::uint32_t>(::getpid());
  // Names in launch order (20 digits of nanoseconds), unique across processes.
  std::string stamp = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  stamp.insert(0, stamp.size() < 20 ? 20 - stamp.size() : 0, '0');
  const std::string name = stamp + "-" + std::to_string(r.caller_pid) + "-" + std::to_string(++sequence);
  (void)standin::write_text(launch_record_folder() / name, serialise_launch_record(r));
}

struct ConsentAnswer {
  Consent consent = Consent::kUnavailable;
  bool yes = false;
};

ConsentAnswer ask(const std::filesystem::path& program, std::u16string_view parameters) {
  // A script that is there but cannot be read (a link in its place too) answers No.
  const auto text = standin::read_text(consent_script_file());
  if (!text || text->has_value()) {
    const auto answer = text ? parse_consent_script(**text) : std::nullopt;
    const bool yes = answer == ScriptedAnswer::kYes;
    return {yes ? Consent::kScriptedYes : Consent::kScriptedNo, yes};
  }
  std::u16string body = u"Do you want to allow this app to make changes to your device?\n\n";
  body += utf16::from_utf8_lossy(program.filename().string());
  body += u"\nProgram location: " + utf16::from_utf8_lossy(program.string());
  if (!parameters.empty()) body += u" " + std::u16string(parameters);
  int answer = 0;
  // A thread of its own: the caller's windows wait, as they do for the
  // system's consent.
  std::thread consent([&] {
    answer = win::internal::message_box_for(
        win::kNoWindow, body, u"User Account Control",
        win::kMbYesNo | win::kMbIconWarning | win::kMbDefButton2 | win::kMbTopmost | win::kMbSetForeground,
        std::chrono::duration_cast<std::chrono::milliseconds>(kConsentTimeout));
  });
  consent.join();
  switch (answer) {
    case win::kIdYes: return {Consent::kWindowYes, true};
    case win::kIdNo: return {Consent::kWindowNo, false};
    case win::internal::kIdTimeout: return {Consent::kWindowTimedOut, false};
    default: return {Consent::kUnavailable, false};
  }
}

std::uintptr_t se_error(std::uint32_t error) {
  switch (error) {
    case kErrorFileNotFound: return kSeErrFileNotFound;
    case kErrorPathNotFound: return kSeErrPathNotFound;
    case kErrorNoAssociation: return kSeErrNoAssociation;
    default: return kSeErrAccessDenied;
  }
}

}  // namespace

std::uint32_t last_error() { return t_last_error; }

std::vector<std::u16string> command_line_to_argv(std::u16string_view line) {
  std::vector<std::u16string> out;
  std::size_t i = 0;
  const auto blank = [](char16_t u) { return u == u' ' || u == u'\t'; };
  if (line.empty()) return out;
  // The program name: quotes group, backslashes are plain.
  std::u16string program;
  if (line[0] == u'"') {
    for (i = 1; i < line.size() && line[i] != u'"'; ++i) program.push_back(line[i]);
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && !blank(line[i]); ++i) program.push_back(line[i]);
  }
  out.push_back(std::move(program));
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::u16string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == u'\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == u'\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == u'"') {
          arg.append(n / 2, u'\\');
          if (n % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
        } else {
          arg.append(n, u'\\');
        }
        continue;
      }
      if (line[i] == u'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(line[i++]);
    }
    out.push_back(std::move(arg));
  }
  return out;
}

bool shell_execute_ex(ShellExecuteInfo* info) {
  t_last_error = 0;
  if (info == nullptr || info->size != sizeof(ShellExecuteInfo) || info->file == nullptr) {
    if (info != nullptr) info->inst_app = kSeErrAccessDenied;
    return fail_with(kErrorInvalidParameter);
  }
  const std::u16string verb = view_or_empty(info->verb);
  const bool runas = equals_ignoring_case(verb, u"runas");
  LaunchRecord r;
  r.time_ms = now_ms();
  r.verb = verb;
  r.file = info->file;
  r.parameters = view_or_empty(info->parameters);
  r.directory = view_or_empty(info->directory);
  const auto finish = [&](std::uint32_t error) {
    r.error = error;
    record(r);
    info->inst_app = error == 0 ? 42 : se_error(error);
    if (error == 0) return true;
    return fail_with(error);
  };
  if (!runas && !verb.empty() && !equals_ignoring_case(verb, u"open")) return finish(kErrorNoAssociation);

  const auto program = host_path(r.file);
  std::error_code ec;
  if (!program || !std::filesystem::is_regular_file(*program, ec)) {
    const bool folder = program && std::filesystem::is_directory(program->parent_path(), ec);
    return finish(folder ? kErrorFileNotFound : kErrorPathNotFound);
  }
  if (::access(program->c_str(), X_OK) != 0) return finish(kErrorNoAssociation);
  std::optional<std::filesystem::path> directory;
  if (!r.directory.empty()) {
    directory = host_path(r.directory);
    if (!directory || !std::filesystem::is_directory(*directory, ec)) return finish(kErrorPathNotFound);
  }

  auto caller = tokens::current_process_identity();
  if (!caller) return finish(kErrorAccessDenied);
  tokens::ProcessIdentity identity = *caller;
  if (runas && !caller->token.elevated) {
    auto twin = tokens::query_linked_token(tokens::TokenHandle(caller->token));
    if (!twin || !twin->token().elevated) return finish(kErrorAccessDenied);
    const ConsentAnswer answer = ask(*program, r.parameters);
    r.consent = answer.consent;
    if (!answer.yes) return finish(kErrorCancelled);
    identity.token = twin->token();
  }

  // As the shell starts a program: on its own, in a session of its own,
  // with nothing of the caller's but the environment (no handles, no job),
  // so it outlives the caller and whatever holds the caller.
  DetachedProcessOptions options;
  options.executable = *program;
  auto words = command_line_to_argv(u"x " + r.parameters);
  for (std::size_t k = 1; k < words.size(); ++k) options.arguments.push_back(utf16::to_utf8_lossy(words[k]));
  // The caller's environment, with the machine's host root.
  options.environment = child_environment(environment_entries());
  posix::DetachedStart start;
  start.working_directory = directory;
  start.identity = identity;
  start.null_standard_handles = true;
  auto started = posix::start_detached(options, start);
  if (!started) return finish(kErrorAccessDenied);
  r.pid = (*started)->id();
  r.elevated = identity.token.elevated;
  r.user_sid = identity.token.user_sid;
  // Without the mask the handle closes here; the program runs on, and is
  // reaped when it ends.
  if ((info->mask & kSeeMaskNoCloseProcess) != 0) info->process = std::move(started).value();
  return finish(0);
}

std::uintptr_t shell_execute(window::Hwnd hwnd, const char16_t* verb, const char16_t* file,
                             const char16_t* parameters, const char16_t* directory, int show) {
  ShellExecuteInfo info;
  info.hwnd = hwnd;
  info.verb = verb;
  info.file = file;
  info.parameters = parameters;
  info.directory = directory;
  info.show = show;
  shell_execute_ex(&info);
  return info.inst_app;
}

std::string_view consent_name(Consent consent) {
  switch (consent) {
    case Consent::kNotAsked: return "not-asked";
    case Consent::kWindowYes: return "window-yes";
    case Consent::kWindowNo: return "window-no";
    case Consent::kWindowTimedOut: return "window-timed-out";
    case Consent::kUnavailable: return "unavailable";
    case Consent::kScriptedYes: return "scripted-yes";
    case Consent::kScriptedNo: return "scripted-no";
  }
  return "not-asked";
}

std::filesystem::path launch_record_folder() { return windows_directory() / "shell-launches"; }
std::filesystem::path consent_script_file() { return windows_directory() / "consent"; }

std::string serialise_launch_record(const LaunchRecord& r) {
  std::string text(kRecordHeader);
  text += "\ntime_ms " + std::to_string(r.time_ms);
  text += "\ncaller " + std::to_string(r.caller_pid);
  text += "\nverb " + standin::escape_units(r.verb);
  text += "\nfile " + standin::escape_units(r.file);
  text += "\nparameters " + standin::escape_units(r.parameters);
  text += "\ndirectory " + standin::escape_units(r.directory);
  text += "\nconsent " + std::string(consent_name(r.consent));
  text += "\nerror " + std::to_string(r.error);
  text += "\npid " + std::to_string(r.pid);
  text += std::string("\nelevated ") + (r.elevated ? "1" : "0");
  text += "\nuser " + r.user_sid + "\nend\n";
  return text;
}

std::optional<LaunchRecord> parse_launch_record(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != kRecordHeader) return std::nullopt;
  LaunchRecord r;
  unsigned seen = 0;
  bool ended = false;
  while (std::getline(in, line)) {
    if (ended) return std::nullopt;
    if (line == "end") {
      ended = true;
      continue;
    }
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::string_view key = std::string_view(line).substr(0, space);
    const std::string_view value = std::string_view(line).substr(space + 1);
    bool ok = true;
    unsigned bit = 0;
    const auto units = [&](std::u16string& out) {
      auto u = standin::unescape_units(value);
      ok = u.has_value();
      if (ok) out = std::move(*u);
    };
    if (key == "time_ms") {
      bit = 1;
      ok = standin::parse_number(value, r.time_ms);
    } else if (key == "caller") {
      bit = 2;
      ok = standin::parse_number(value, r.caller_pid);
    } else if (key == "verb") {
      bit = 4;
      units(r.verb);
    } else if (key == "file") {
      bit = 8;
      units(r.file);
    } else if (key == "parameters") {
      bit = 16;
      units(r.parameters);
    } else if (key == "directory") {
      bit = 32;
      units(r.directory);
    } else if (key == "consent") {
      bit = 64;
      ok = false;
      for (Consent c : {Consent::kNotAsked, Consent::kWindowYes, Consent::kWindowNo, Consent::kWindowTimedOut,
                        Consent::kUnavailable, Consent::kScriptedYes, Consent::kScriptedNo}) {
        if (value == consent_name(c)) {
          r.consent = c;
          ok = true;
        }
      }
    } else if (key == "error") {
      bit = 128;
      ok = standin::parse_number(value, r.error);
    } else if (key == "pid") {
      bit = 256;
      ok = standin::parse_number(value, r.pid);
    } else if (key == "elevated") {
      bit = 512;
      ok = value == "0" || value == "1";
      r.elevated = value == "1";
    } else if (key == "user") {
      bit = 1024;
      r.user_sid = std::string(value);
    } else {
      return std::nullopt;
    }
    if (!ok || (seen & bit) != 0) return std::nullopt;
    seen |= bit;
  }
  if (!ended || seen != 2047) return std::nullopt;
  return r;
}

std::vector<LaunchRecord> launch_records() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(launch_record_folder(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() != ".tmp") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<LaunchRecord> out;
  for (const auto& f : files) {
    auto text = standin::read_text_or_nothing(f);
    if (!text) continue;
    if (auto r = parse_launch_record(*text)) out.push_back(std::move(*r));
  }
  return out;
}

std::optional<ScriptedAnswer> parse_consent_script(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != kScriptHeader) return std::nullopt;
  std::optional<ScriptedAnswer> answer;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (answer) return std::nullopt;
    if (line == "answer yes") answer = ScriptedAnswer::kYes;
    else if (line == "answer no") answer = ScriptedAnswer::kNo;
    else return std::nullopt;
  }
  return answer;
}

Status<IoError> set_consent_script(std::optional<ScriptedAnswer> answer) {
  if (!answer) {
    std::error_code ec;
    std::filesystem::remove(consent_script_file(), ec);
    if (ec) return fail(IoError::from_errno(ec.value()));
    return {};
  }
  return standin::write_text(consent_script_file(), std::string(kScriptHeader) + "\nanswer " +
                                                        (*answer == ScriptedAnswer::kYes ? "yes" : "no") + "\n");
}

}  // namespace ostrel::platform::shell
