// The DTLS fingerprint binding on any input: the first line is the signed
// fingerprint, the rest the SDP. A match needs a fingerprint that
// normalizes to 64 upper-case hex digits, and it is the one the SDP states.
#include <string>

#include "file_transfer/transfer_signal.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ft = ostrel::service::file_transfer;
  const std::string_view input = ostrel::fuzz::as_text(data, size);
  const std::size_t lf = input.find('\n');
  const std::string_view fingerprint = input.substr(0, lf);
  const std::string_view sdp = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
  const auto normalized = ft::normalize_fingerprint(fingerprint);
  if (normalized) {
    OSTREL_FUZZ_CHECK(normalized->size() == 64);
    for (const char c : *normalized) OSTREL_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
  }
  if (ft::sdp_matches_fingerprint(sdp, fingerprint)) {
    OSTREL_FUZZ_CHECK(normalized.has_value());
    OSTREL_FUZZ_CHECK(sdp.find("a=fingerprint:") != std::string_view::npos);
  }
  return 0;
}
