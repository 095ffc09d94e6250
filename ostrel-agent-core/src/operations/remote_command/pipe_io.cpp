#include "operations/remote_command/pipe_io.hpp"

#include "ostrel/platform/unicode.hpp"

namespace ostrel::core::remote_command {

BoundedText bounded_text(const platform::CapturedOutput& stream) {
  BoundedText out;
  out.truncated = stream.truncated;
  out.text = platform::decode_utf8_lossy(stream.bytes);
  if (out.text.size() > kKeptBytes) {
    std::size_t cut = kKeptBytes;
    // Back up over continuation bytes to the start of the cut character.
    while (cut > 0 && (static_cast<unsigned char>(out.text[cut]) & 0xC0) == 0x80) --cut;
    out.text.resize(cut);
    out.truncated = true;
  }
  return out;
}

}  // namespace ostrel::core::remote_command
