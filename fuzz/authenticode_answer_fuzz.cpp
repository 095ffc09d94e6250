// The signature script's answer line on any bytes: accepted only with its
// fixed prefix, three pieces and a 40-digit signer, which comes back bare.
#include <string>

#include "authenticode_checks.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t exit_code = data[0] & 1;
  const auto text = ostrel::fuzz::as_text(data + 1, size - 1);
  auto identity = ostrel::provision::parse_authenticode_answer(exit_code, text);
  if (identity) {
    OSTREL_FUZZ_CHECK(exit_code == 0);
    OSTREL_FUZZ_CHECK(identity->thumbprint.size() == 40);
    for (char c : identity->thumbprint) OSTREL_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    OSTREL_FUZZ_CHECK(identity->status.find('|') == std::string::npos);
    OSTREL_FUZZ_CHECK(text.find("OSTREL_AUTHENTICODE|") != std::string_view::npos);
  } else {
    OSTREL_FUZZ_CHECK(identity.error() == "could not read the MSI Authenticode signer");
  }
  return 0;
}
