// The control tree a window publishes for UI Automation readers, on any
// bytes (another X client can write the property).
#include "fuzz_support.hpp"
#include "ostrel/platform/ui_automation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace uia = ostrel::platform::ui_automation;
  auto tree = uia::parse_published_tree(ostrel::fuzz::as_text(data, size));
  if (!tree) return 0;
  OSTREL_FUZZ_CHECK(!tree->controls.empty() && tree->controls.front().parent == 0);
  for (const auto& c : tree->controls) {
    OSTREL_FUZZ_CHECK(c.hwnd != 0 && c.rect.left <= c.rect.right && c.rect.top <= c.rect.bottom);
    OSTREL_FUZZ_CHECK(c.text.size() <= uia::kMaxPublishedTextUnits);
  }
  auto reread = uia::parse_published_tree(uia::serialise_published_tree(*tree));
  OSTREL_FUZZ_CHECK(reread && *reread == *tree);
  return 0;
}
