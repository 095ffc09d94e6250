// Runs every seed of one target's corpus folders through its entry point,
// folder by folder in name order, each input in a buffer of exactly its size
// (as libFuzzer hands it over, so a read past the end is caught by the
// sanitizers).
//
//   ostrel-fuzz-corpus-replay TARGET OPTIONS-FILE CORPUS-FOLDER...
//
// Exit status 0 when every seed ran; 1 for an unknown target, an options
// file without a max_len, a seed longer than it (libFuzzer would only ever
// try a cut copy), a folder that cannot be listed or no seed at all (every
// target keeps seeds); a crash ends the run as the crash does.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corpus_replay.hpp"

namespace {

// The "max_len = N" line of a libFuzzer options file; nothing without one.
std::optional<std::size_t> max_len_of(const char* options_file) {
  std::ifstream in(options_file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, equals;
    std::size_t value = 0;
    if (words >> key >> equals >> value && key == "max_len" && equals == "=") return value;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s TARGET OPTIONS-FILE CORPUS-FOLDER...\n", argv[0]);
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
  const auto max_len = max_len_of(argv[2]);
  if (!max_len) {
    std::fprintf(stderr, "fuzz target %s has no max_len in %s\n", argv[1], argv[2]);
    return 1;
  }
  std::vector<std::filesystem::path> seeds;
  for (int folder = 3; folder < argc; ++folder) {
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(argv[folder], ec)) {
      if (entry.is_regular_file() && entry.path().filename().string().front() != '.') found.push_back(entry.path());
    }
    if (ec) {
      std::fprintf(stderr, "cannot list %s: %s\n", argv[folder], ec.message().c_str());
      return 1;
    }
    std::sort(found.begin(), found.end());
    seeds.insert(seeds.end(), found.begin(), found.end());
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "fuzz target %s has no seeds\n", argv[1]);
    return 1;
  }
  if (target->initialize != nullptr) target->initialize(&argc, &argv);
  for (const auto& seed : seeds) {
    std::ifstream in(seed, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "cannot read %s\n", seed.c_str());
      return 1;
    }
    if (bytes.size() > *max_len) {
      std::fprintf(stderr, "%s: %s has %zu bytes, above the max_len of %zu\n", target->name, seed.c_str(),
                   bytes.size(), *max_len);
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
