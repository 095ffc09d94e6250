// The FILE_ID_BOTH_DIR_INFO walk of a listing buffer on any bytes (copied to
// an aligned buffer as the query fills one): it reads only inside the
// buffer, and what it lists never holds "." or "..".
#include <cstdint>
#include <cstring>
#include <vector>

#include "file_transfer/windows_fs/safe_directory.hpp"
#include "fuzz_support.hpp"

namespace wfs = ostrel::service::file_transfer::windows_fs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > wfs::kListingBufferBytes) return 0;  // the buffer's size
  std::vector<std::uint64_t> storage((size + 7) / 8);
  if (size != 0) std::memcpy(storage.data(), data, size);
  std::vector<wfs::DirEntry> entries;
  auto ok = wfs::parse_listing_buffer({reinterpret_cast<const std::uint8_t*>(storage.data()), size}, entries);
  for (const auto& e : entries) {
    OSTREL_FUZZ_CHECK(e.name != "." && e.name != "..");
    if (e.is_dir) OSTREL_FUZZ_CHECK(e.size == 0);
  }
  (void)ok;
  return 0;
}
