#include "operations/windows_process_scripts.hpp"

#include <cstdint>

#include "base/encoding.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::core::windows_process {

namespace {

constexpr std::string_view kCommonSwitches[] = {"-NoLogo", "-NoProfile", "-NonInteractive"};

}  // namespace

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

std::string stdin_script_payload(std::string_view script) { return encode_utf16le_base64(wrap_script(script)); }

}  // namespace ostrel::core::windows_process
