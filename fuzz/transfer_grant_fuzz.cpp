// The grant poll's opened body on any text: nothing, or a grant whose three
// members came from the text.
#include "file_transfer/transfer_signal.hpp"
#include "file_transfer/transfer_worker.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ft = ostrel::service::file_transfer;
  const std::string_view text = ostrel::fuzz::as_text(data, size);
  auto grant = ft::read_grant_body(text);
  if (!grant || !*grant) return 0;
  OSTREL_FUZZ_CHECK(text.find("transfer_id") != std::string_view::npos);
  OSTREL_FUZZ_CHECK(text.find("expires_at_ms") != std::string_view::npos);
  (void)ft::valid_transfer_id((*grant)->transfer_id);
  return 0;
}
