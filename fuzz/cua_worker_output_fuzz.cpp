// The service's reading of the computer-use worker's output on any bytes:
// the first byte picks how the rest arrives in chunks (as pipe reads of up
// to 8,192 bytes would cut it), the rest goes through the line limit of
// 71,680 bytes and each line is read as a worker message. No line holds a
// line feed or goes beyond the limit, the lines are the input in order, and
// nothing is taken once the reading has ended.
#include <cstdint>
#include <string>

#include "cua_process/worker_output.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cua = ostrel::service::cua_process;
  if (size == 0) return 0;
  const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view bytes = ostrel::fuzz::as_text(data + 1, size - 1);

  cua::WorkerOutputLines lines;
  std::string joined;
  std::size_t delivered = 0;
  auto take = [&](std::string_view line) {
    OSTREL_FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    OSTREL_FUZZ_CHECK(line.size() + 1 <= cua::kWorkerOutputLineLimit);
    joined.append(line).push_back('\n');
    ++delivered;
    if (const cua::WorkerLine message = cua::read_worker_line(line)) (void)message->message.index();
    return true;
  };
  std::size_t at = 0;
  for (std::size_t round = 1; at < bytes.size(); ++round) {
    const std::size_t chunk = std::min(bytes.size() - at, (step * round) % cua::kWorkerOutputBuffer + 1);
    const bool open = lines.feed(bytes.substr(at, chunk), take);
    at += chunk;
    if (!open) {
      const std::size_t before = delivered;
      OSTREL_FUZZ_CHECK(!lines.feed("{}\n", take) && delivered == before);
      break;
    }
  }
  if (auto last = lines.finish()) {
    OSTREL_FUZZ_CHECK(last->size() <= cua::kWorkerOutputLineLimit && last->find('\n') == std::string::npos);
    joined.append(*last);
  }
  OSTREL_FUZZ_CHECK(bytes.substr(0, joined.size()) == joined);
  return 0;
}
