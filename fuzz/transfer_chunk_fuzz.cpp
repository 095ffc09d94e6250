// The chunk frame decoder on any bytes: a frame that decodes encodes back to
// the same bytes but for the identifier's case, and a refused one is refused
// for the first check that fails.
#include <cstdint>
#include <cstring>
#include <vector>

#include "file_transfer/transfer_protocol.hpp"
#include "fuzz_support.hpp"

namespace ft = ostrel::service::file_transfer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > ft::kMaxMessageBytes) return 0;  // ends the session before decoding
  auto chunk = ft::decode_transfer_chunk({data, size});
  if (!chunk) {
    if (size <= 80 || std::memcmp(data, "OFT1", 4) != 0 || data[4] != 1) {
      OSTREL_FUZZ_CHECK(chunk.error() == ft::TransferError::kInvalidChunk);
    }
    return 0;
  }
  OSTREL_FUZZ_CHECK(chunk->file_id.size() == 32);
  OSTREL_FUZZ_CHECK(chunk->payload.size() + ft::kChunkHeaderBytes == size);
  auto frame = ft::encode_transfer_chunk(chunk->file_id, chunk->offset, chunk->payload);
  OSTREL_FUZZ_CHECK(frame.ok());
  OSTREL_FUZZ_CHECK(frame->size() == size);
  OSTREL_FUZZ_CHECK(std::memcmp(frame->data() + 37, data + 37, size - 37) == 0);
  return 0;
}
