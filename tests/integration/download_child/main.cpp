// A process that only downloads: the package at a URL into a partial file,
// as the update worker does, so that a test can kill it in the middle.
//   ostrel-update-download-child URL SHA256 SIZE PARTIAL FINAL CA_FILE
#include <cstdio>
#include <string>

#include "update/agent_update/download.hpp"

int main(int argc, char** argv) {
  namespace au = ostrel::core::agent_update;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s URL SHA256 SIZE PARTIAL FINAL CA_FILE\n", argv[0]);
    return 2;
  }
  au::RangeRequestOptions options;
  options.extra_ca_file = argv[6];
  const std::uint64_t size = std::stoull(argv[3]);
  auto fetcher = au::http_range_fetcher(argv[1], argv[2], size, options);
  auto done = au::download_verified(argv[4], argv[5], size, argv[2], *fetcher);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
