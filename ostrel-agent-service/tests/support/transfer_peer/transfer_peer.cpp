// A second process that uploads through the file-transfer back end until it
// is killed: transfer_peer PATH FILE_ID SIZE SEED writes the test content of
// SEED (tests/file_transfer/transfer_disk.hpp) from where the disk stands, never
// finishes, and waits at most 60 s once every byte is written. The drive
// table of OSTREL_HOST_ROOT gives its roots.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "file_transfer/windows_file_system.hpp"
#include "ostrel/platform/ascii.hpp"
#include "transfer_disk.hpp"

int main(int argc, char** argv) {
  namespace ft = ostrel::service::file_transfer;
  if (argc != 5) return 2;
  const std::string path = argv[1];
  const std::string file_id = argv[2];
  const auto size = static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10));
  const auto seed = std::strtoull(argv[4], nullptr, 10);
  const auto bytes = ft::testing::content(size, seed);
  ft::WindowsFileSystem files;
  auto up = files.begin_upload(path, file_id, size, ft::testing::digest(bytes), 0, std::nullopt);
  if (!up) {
    std::fprintf(stderr, "transfer peer: %s\n", up.error().c_str());
    return 3;
  }
  for (std::uint64_t at = up->resume_offset(); at < size;) {
    const std::size_t n = std::min<std::size_t>(ft::kMaxChunkPayload, size - at);
    if (!up->write_chunk(ft::testing::chunk_of(ostrel::platform::ascii_lowercase(file_id), bytes, at, n))) return 4;
    at += n;
  }
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
