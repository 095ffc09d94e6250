#include "capture/capture_preference.hpp"

#include "base/encoding.hpp"

namespace ostrel::service {
namespace {

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

Result<CaptureBackendPreference, std::string> parse_capture_backend_preference(std::optional<std::string_view> value) {
  std::string_view text = value.value_or("auto");
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  const std::string lower = core::encoding::ascii_lowercase(text);
  if (lower == "auto") return CaptureBackendPreference::kAuto;
  if (lower == "gdi") return CaptureBackendPreference::kGdi;
  if (lower == "dxgi") return CaptureBackendPreference::kDxgi;
  return fail("unsupported OSTREL_CAPTURE_BACKEND value: " + lower);
}

std::string_view capture_backend_preference_name(CaptureBackendPreference preference) {
  switch (preference) {
    case CaptureBackendPreference::kAuto: return "auto";
    case CaptureBackendPreference::kGdi: return "gdi";
    case CaptureBackendPreference::kDxgi: return "dxgi";
  }
  return "auto";
}

}  // namespace ostrel::service
