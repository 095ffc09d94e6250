// The "--capture-worker" values as main reads them, split at blanks, and
// decode_desktop_name on the whole input. What the parser accepts is built
// back into the same values by the helper's builder, and a decoded name
// encodes back to its text in lower case.
#include <cstdint>
#include <string>
#include <vector>

#include "agent_loop/process_entry.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::service;
  const std::string_view text = ostrel::fuzz::as_text(data, size);

  if (auto name = decode_desktop_name(text)) {
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    OSTREL_FUZZ_CHECK(encode_desktop_name(*name) == lower);
  }

  std::vector<std::string> values;
  std::string current;
  for (char c : text) {
    if (c == ' ') {
      values.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  values.push_back(current);
  auto parsed = parse_capture_worker_arguments(values);
  if (!parsed) return 0;
  const std::vector<std::string> built = build_capture_worker_arguments(*parsed);
  OSTREL_FUZZ_CHECK(built.size() == 1 + kCaptureWorkerArgumentOrder.size());
  auto again = parse_capture_worker_arguments(std::span(built).subspan(1));
  OSTREL_FUZZ_CHECK(again && *again == *parsed);
  return 0;
}
