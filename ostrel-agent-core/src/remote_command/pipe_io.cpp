#include "remote_command/pipe_io.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "ostrel/platform/unicode.hpp"

namespace ostrel::core::remote_command {

BoundedText read_bounded(platform::PipeHandle pipe) {
  BoundedText out;
  std::string kept;
  std::array<char, kReadChunkBytes> chunk;
  for (;;) {
    auto n = pipe.read(chunk.data(), chunk.size());
    if (!n || *n == 0) break;
    const std::size_t room = kKeptBytes - kept.size();
    const std::size_t taken = std::min(*n, room);
    if (taken < *n) out.truncated = true;
    kept.append(chunk.data(), taken);
  }
  pipe.close();

  out.text = platform::decode_utf8_lossy(kept);
  if (out.text.size() > kKeptBytes) {
    std::size_t cut = kKeptBytes;
    // Back up over continuation bytes to the start of the cut character.
    while (cut > 0 && (static_cast<unsigned char>(out.text[cut]) & 0xC0) == 0x80) --cut;
    out.text.resize(cut);
    out.truncated = true;
  }
  return out;
}

void feed_standard_input(std::string payload, platform::PipeHandle pipe) {
  (void)pipe.write_all(payload);
  (void)pipe.write_all("\n");
  pipe.close();
  std::string().swap(payload);
}

}  // namespace ostrel::core::remote_command
