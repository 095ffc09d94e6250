#include "windows_process_scripts.hpp"

#include <cstdint>

#include "encoding.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::core::windows_process {

constexpr std::string_view kWrapperPrefix =
    R"ps([Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = [Console]::OutputEncoding; $ErrorActionPreference = 'Stop'; $global:LASTEXITCODE = 0; try { & { )ps";

constexpr std::string_view kWrapperSuffix =
    R"ps( }; if (-not $?) { exit 1 }; exit $LASTEXITCODE } catch { [Console]::Error.WriteLine($_.ToString()); exit 1 })ps";

constexpr std::string_view kStdinBootstrap =
    R"ps($enc = [Console]::In.ReadLine(); $body = [Text.Encoding]::Unicode.GetString([Convert]::FromBase64String($enc)); [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = [Console]::OutputEncoding; $ErrorActionPreference = 'Stop'; $global:LASTEXITCODE = 0; try { & ([ScriptBlock]::Create($body)); if (-not $?) { exit 1 }; exit $LASTEXITCODE } catch { [Console]::Error.WriteLine($_.ToString()); exit 1 })ps";

namespace {

constexpr std::string_view kCommonSwitches[] = {"-NoLogo", "-NoProfile", "-NonInteractive"};

}  // namespace

std::string wrap_script(std::string_view script) {
  std::string out;
  out.reserve(kWrapperPrefix.size() + script.size() + kWrapperSuffix.size());
  out.append(kWrapperPrefix).append(script).append(kWrapperSuffix);
  return out;
}

std::optional<std::string_view> unwrap_script(std::string_view text) {
  if (text.size() < kWrapperPrefix.size() + kWrapperSuffix.size()) return std::nullopt;
  if (!text.starts_with(kWrapperPrefix) || !text.ends_with(kWrapperSuffix)) return std::nullopt;
  text.remove_prefix(kWrapperPrefix.size());
  text.remove_suffix(kWrapperSuffix.size());
  return text;
}

std::string encode_utf16le_base64(std::string_view text) {
  const std::vector<std::uint8_t> bytes = platform::utf16::le_bytes(platform::utf16::from_utf8_lossy(text));
  return encoding::base64_encode(bytes);
}

std::optional<std::string> decode_utf16le_base64(std::string_view encoded) {
  auto bytes = encoding::base64_decode(encoded);
  if (!bytes) return std::nullopt;
  return platform::utf16::utf8_from_le_bytes_lossy(*bytes);
}

std::vector<std::string> encoded_command_arguments(std::string_view script) {
  std::vector<std::string> args(std::begin(kCommonSwitches), std::end(kCommonSwitches));
  args.emplace_back("-EncodedCommand");
  args.push_back(encode_utf16le_base64(wrap_script(script)));
  return args;
}

std::vector<std::string> stdin_command_arguments() {
  std::vector<std::string> args(std::begin(kCommonSwitches), std::end(kCommonSwitches));
  args.emplace_back("-Command");
  args.emplace_back(kStdinBootstrap);
  return args;
}

std::string stdin_script_line(std::string_view script) {
  return encode_utf16le_base64(wrap_script(script)) + "\n";
}

}  // namespace ostrel::core::windows_process
