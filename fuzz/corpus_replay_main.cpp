// Runs every seed of one target's corpus through its entry point, in name
// order, each input in a buffer of exactly its size (as libFuzzer hands it
// over, so a read past the end is caught by the sanitizers).
//
//   ostrel-fuzz-corpus-replay TARGET CORPUS-FOLDER
//
// Exit status 0 when every seed ran; 1 for an unknown target or a missing
// or empty corpus (every target keeps seeds); a crash ends the run as the
// crash does.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "corpus_replay.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TARGET CORPUS-FOLDER\n", argv[0]);
    return 1;
  }
  const ostrel::fuzz::ReplayTarget* target = nullptr;
  for (const auto& t : ostrel::fuzz::replay_targets()) {
    if (std::strcmp(t.name, argv[1]) == 0) target = &t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
    return 1;
  }
  std::error_code ec;
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2], ec)) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  if (ec || seeds.empty()) {
    std::fprintf(stderr, "fuzz target %s has no seed corpus in %s\n", argv[1], argv[2]);
    return 1;
  }
  std::sort(seeds.begin(), seeds.end());
  if (target->initialize != nullptr) target->initialize(&argc, &argv);
  for (const auto& seed : seeds) {
    std::ifstream in(seed, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "cannot read %s\n", seed.c_str());
      return 1;
    }
    auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    std::fprintf(stderr, "%s: %s (%zu bytes)\n", target->name, seed.filename().c_str(), bytes.size());
    target->test_one_input(copy.get(), bytes.size());
  }
  std::printf("%s: %zu seeds replayed\n", target->name, seeds.size());
  return 0;
}
