// The partial upload's sidecar on any content: the first byte says whether
// an operation is bound; the state never depends on more than the two lines.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_writer.hpp"
#include "file_transfer/windows_file_system.hpp"
#include "fuzz_support.hpp"

namespace ft = ostrel::service::file_transfer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto content = ostrel::fuzz::as_text(data + 1, size - 1);
  if (content.size() > ft::kSidecarReadLimit + 1) return 0;  // never read further
  const std::optional<std::string> op =
      (data[0] & 1) ? std::optional<std::string>("0123456789abcdef0123456789abcdef") : std::nullopt;
  const auto expected = ft::sidecar_object("C:\\a\\b.bin", std::string(64, 'a'), 5);
  const auto state = ft::parse_upload_sidecar(content, expected, op);
  if (state == ft::SidecarState::kCommitted) {
    OSTREL_FUZZ_CHECK(op.has_value());
    OSTREL_FUZZ_CHECK(content.find('\n') != std::string_view::npos);
    OSTREL_FUZZ_CHECK(content.back() != '\n');
  }
  if (state == ft::SidecarState::kPlain) {
    // The plain state is exactly line 1 and at most one line feed.
    const auto lf = content.find('\n');
    OSTREL_FUZZ_CHECK(lf == std::string_view::npos || lf + 1 == content.size());
  }
  return 0;
}
