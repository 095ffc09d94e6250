// ostrel-cua-driver-uia: prints one window's UI Automation elements as the
// automation driver sees them, one line each, for a person looking at
// what the driver would answer. The agent never starts it.
//
//   cua-driver-uia WINDOW_ID
//
// Exit code 0 when the window was read, 1 when it could not be, 2 for bad
// arguments.
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop_tools.hpp"
#include "ostrel/platform/ui_automation.hpp"

int main(int argc, char** argv) {
  std::uint64_t window_id = 0;
  const std::string_view arg = argc == 2 ? argv[1] : "";
  const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), window_id);
  if (argc != 2 || arg.empty() || ec != std::errc() || end != arg.data() + arg.size()) {
    std::fputs("usage: cua-driver-uia WINDOW_ID\n", stderr);
    return 2;
  }
  namespace uia = ostrel::platform::ui_automation;
  (void)uia::co_initialize_ex(uia::kCoinitMultithreaded);
  const std::string out = ostrel::standins::cua_driver::print_tree(window_id);
  std::fputs(out.c_str(), stdout);
  return out.rfind("error:", 0) == 0 ? 1 : 0;
}
