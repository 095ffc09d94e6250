// The event XML searches and the timestamp check on any text: never crash,
// and what they find lies inside the text where the search says.
#include <string>

#include "fuzz_support.hpp"
#include "reports/log_bundle_windows/log_bundle_windows.hpp"

namespace windows = ostrel::core::device_diagnostics::windows;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml = ostrel::fuzz::as_text(data, size);
  for (std::string_view name : {"EventID", "Channel", "EventRecordID", "Data"}) {
    if (auto text = windows::xml_element(xml, name)) {
      OSTREL_FUZZ_CHECK(text->data() >= xml.data() && text->data() + text->size() <= xml.data() + xml.size());
      const std::string close = "</" + std::string(name) + ">";
      OSTREL_FUZZ_CHECK(xml.substr(text->data() - xml.data() + text->size(), close.size()) == close);
    }
  }
  for (auto [element, attribute] : {std::pair{"Provider", "Name"}, {"TimeCreated", "SystemTime"}}) {
    if (auto value = windows::xml_attribute(xml, element, attribute)) {
      OSTREL_FUZZ_CHECK(xml.find(*value) != std::string_view::npos);
      OSTREL_FUZZ_CHECK(value->find('>') == std::string::npos);
    }
  }
  if (windows::valid_iso_timestamp(xml)) {
    OSTREL_FUZZ_CHECK(xml.size() >= 20 && xml.size() <= 28 && xml.back() == 'Z' && xml[10] == 'T');
  }
  return 0;
}
