// The key-file reader (AgentE2eKey::load_existing) on any file content. It
// reads only from a path, so each input is written to one scratch file in a
// fresh temporary folder of this process.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fuzz_support.hpp"
#include "trust/e2e_crypto.hpp"

namespace {

// One folder per process, removed again at exit.
struct Scratch {
  std::filesystem::path dir;
  std::filesystem::path file;

  Scratch() {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() /
          ("ostrel-fuzz-key-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    file = dir / std::string(ostrel::core::kAgentKeyFileName);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::core::AgentE2eKey;
  static const Scratch scratch;
  const auto& file = scratch.file;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    OSTREL_FUZZ_CHECK(out.good());
  }
  auto key = AgentE2eKey::load_existing(file);
  if (!key) {
    (void)key.error().message();
    return 0;
  }
  OSTREL_FUZZ_CHECK(key->public_key_b64().size() == 43);
  OSTREL_FUZZ_CHECK(key->key_id().size() == 21);
  return 0;
}
