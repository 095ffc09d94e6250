// The NETRESOURCEW walk of an enumeration buffer on any bytes: the first
// four are the record count, the rest the buffer, whose name fields are
// taken as offsets into it (as Windows points them into the same buffer) or
// left as they are. Names are read only inside the buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "file_transfer/remote_path.hpp"
#include "fuzz_support.hpp"

namespace ft = ostrel::service::file_transfer;
namespace nr = ostrel::platform::network_resources;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size > ft::kShareEnumBufferBytes + 4) return 0;
  std::uint32_t count;
  std::memcpy(&count, data, 4);
  const std::size_t bytes = size - 4;
  std::vector<std::uint64_t> storage((bytes + 7) / 8 + 1);
  auto* buffer = reinterpret_cast<std::uint8_t*>(storage.data());
  std::memcpy(buffer, data + 4, bytes);
  for (std::size_t at = 0; at + sizeof(nr::NetResourceW) <= bytes; at += sizeof(nr::NetResourceW)) {
    std::uint64_t offset;
    std::memcpy(&offset, buffer + at + 24, 8);  // lpRemoteName
    if (offset < bytes) {
      const auto pointer = reinterpret_cast<std::uintptr_t>(buffer + offset);
      std::memcpy(buffer + at + 24, &pointer, 8);
    }
  }
  const auto records = ft::read_net_records({buffer, bytes}, count);
  OSTREL_FUZZ_CHECK(records.size() <= bytes / sizeof(nr::NetResourceW));
  for (const auto& r : records) {
    if (r.remote_name) OSTREL_FUZZ_CHECK(r.remote_name->size() <= 3 * 32767);
  }
  return 0;
}
