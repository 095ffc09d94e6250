// The computer-use worker's reading of the service's lines on any bytes: one
// line of at most 131,072 bytes (its line feed counted) through the worker's
// buffered input, then read as a start line and as a continue line.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "cua_driver/worker_lines.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cua = ostrel::service::cua_driver;
  std::string bytes = std::string(ostrel::fuzz::as_text(data, size));
  std::FILE* stream = size == 0 ? nullptr : ::fmemopen(bytes.data(), bytes.size(), "r");
  if (stream == nullptr) return 0;
  std::optional<std::string> line;
  {
    cua::LineInput input(stream);
    line = input.read_line();
  }
  std::fclose(stream);
  if (!line) return 0;
  OSTREL_FUZZ_CHECK(line->size() <= cua::kWorkerLineLimit && line->find('\n') == std::string::npos);
  if (auto start = cua::read_start_message(*line)) {
    (void)start->request.validate();
  } else {
    (void)start.error().message();
  }
  if (auto answer = cua::read_continue_message(*line); !answer) (void)answer.error().message();
  return 0;
}
