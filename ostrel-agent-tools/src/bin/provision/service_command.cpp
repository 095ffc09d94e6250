#include "service_command.hpp"

#include "ostrel/platform/unicode.hpp"
#include "outside_program.hpp"

namespace ostrel::provision {

std::string service_command_failure(std::string_view standard_error) {
  const std::string text = platform::decode_utf8_lossy(standard_error);
  std::string kept;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size() && characters < kServiceErrorCharacters;) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const bool c0 = lead < 0x20 || lead == 0x7F;
    // U+0080..U+009F are C2 80..C2 9F.
    const bool c1 = lead == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (!c0 && !c1) {
      kept.append(text, i, length);
      ++characters;
    }
    i += length;
  }
  return "service command failed: " + kept;
}

Status<std::string> run_sc(const std::vector<std::string>& arguments) {
  auto run = run_system_program(platform::SystemProgram::kSc, arguments);
  if (!run) return fail(std::string("could not run Windows Service Control Manager command"));
  if (run->exit_code != 0) return fail(service_command_failure(run->standard_error));
  return {};
}

}  // namespace ostrel::provision
