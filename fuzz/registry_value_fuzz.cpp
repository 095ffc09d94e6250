// The registry lookup's decode_value on raw value bytes, which any writer of
// the key controls. The first byte is the value type (every type the lookup
// names, and others); the rest is the data, cut to the lookup's read buffer
// as its listing cuts it. Whatever the bytes, the entry is writable JSON and
// keeps the data: raw bytes come back from their Base64, strings are UTF-8
// without trailing NULs.
#include <algorithm>
#include <cstdint>
#include <span>

#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "fuzz_support.hpp"
#include "operations/agent_lookup/registry_lookup.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wc = ostrel::core::agent_lookup::windows_collect;
  namespace json = ostrel::core::json;
  if (size == 0) return 0;
  const std::uint32_t type = data[0];
  const std::span<const std::uint8_t> bytes(data + 1, std::min<std::size_t>(size - 1, wc::kDataBufferBytes));

  const json::Value entry = wc::decode_value(type, bytes);
  OSTREL_FUZZ_CHECK(json::write_compact(entry).ok());
  const json::Value* kind = entry.find("type");
  OSTREL_FUZZ_CHECK(kind != nullptr && kind->is_string());
  const std::string& name = kind->as_string();
  if (name == "bytes") {
    const auto decoded = ostrel::core::encoding::base64_decode(entry.find("base64")->as_string());
    OSTREL_FUZZ_CHECK(decoded && std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end()));
    OSTREL_FUZZ_CHECK(entry.find("length")->as_number().as_u64() == bytes.size());
  } else if (name == "string") {
    const std::string& text = entry.find("value")->as_string();
    OSTREL_FUZZ_CHECK(ostrel::platform::is_valid_utf8(text) && (text.empty() || text.back() != '\0'));
    OSTREL_FUZZ_CHECK(type == ostrel::platform::registry::kRegSz || type == ostrel::platform::registry::kRegExpandSz);
  } else if (name == "multi_string") {
    for (const json::Value& piece : entry.find("value")->as_array()) {
      OSTREL_FUZZ_CHECK(!piece.as_string().empty() && piece.as_string().find('\0') == std::string::npos);
    }
  } else {
    // The fixed-width forms only for their exact widths.
    OSTREL_FUZZ_CHECK(name == "dword" || name == "dword_be" || name == "qword");
    OSTREL_FUZZ_CHECK(bytes.size() == (name == "qword" ? 8u : 4u));
  }
  return 0;
}
