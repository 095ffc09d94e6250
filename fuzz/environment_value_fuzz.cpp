// The service's Environment value as the administration program decodes and
// rewrites it: the raw REG_MULTI_SZ bytes (at most 64 KiB) split into
// entries, written back, and edited by set_env and remove_env. An edit keeps
// every other entry's units, and what is written decodes to the same list.
#include <cstdint>
#include <string>

#include "admin_ui/service_environment.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::admin_ui;
  if (size > kMaxStoredEnvironmentBytes) return 0;
  const EnvironmentList list = decode_environment({data, size});
  for (const std::u16string& entry : list.entries) OSTREL_FUZZ_CHECK(!entry.empty());
  OSTREL_FUZZ_CHECK(decode_environment(encode_environment(list)) == list);

  EnvironmentList edited = list;
  set_env(edited, "OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", "1");
  OSTREL_FUZZ_CHECK(env_value(edited, "OSTREL_WEBRTC_MEDIA_DIAGNOSTICS") == "1");
  OSTREL_FUZZ_CHECK(edited.entries.back() == u"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS=1");
  // Every entry that stays is one of the list's own, in its order.
  std::size_t from = 0;
  for (std::size_t i = 0; i + 1 < edited.entries.size(); ++i) {
    while (from < list.entries.size() && list.entries[from] != edited.entries[i]) ++from;
    OSTREL_FUZZ_CHECK(from < list.entries.size());
    ++from;
  }
  remove_env(edited, "OSTREL_WEBRTC_MEDIA_DIAGNOSTICS");
  OSTREL_FUZZ_CHECK(!env_value(edited, "OSTREL_WEBRTC_MEDIA_DIAGNOSTICS"));
  (void)data_directory(list);
  return 0;
}
