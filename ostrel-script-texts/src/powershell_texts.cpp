#include "ostrel/script_texts/powershell_texts.hpp"

namespace ostrel::script_texts {

constexpr std::string_view kWrapperPrefix =
    R"ps([Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = [Console]::OutputEncoding; $ErrorActionPreference = 'Stop'; $global:LASTEXITCODE = 0; try { & { )ps";

constexpr std::string_view kWrapperSuffix =
    R"ps( }; if (-not $?) { exit 1 }; exit $LASTEXITCODE } catch { [Console]::Error.WriteLine($_.ToString()); exit 1 })ps";

constexpr std::string_view kStdinBootstrap =
    R"ps($enc = [Console]::In.ReadLine(); $body = [Text.Encoding]::Unicode.GetString([Convert]::FromBase64String($enc)); [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = [Console]::OutputEncoding; $ErrorActionPreference = 'Stop'; $global:LASTEXITCODE = 0; try { & ([ScriptBlock]::Create($body)); if (-not $?) { exit 1 }; exit $LASTEXITCODE } catch { [Console]::Error.WriteLine($_.ToString()); exit 1 })ps";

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

}  // namespace ostrel::script_texts
