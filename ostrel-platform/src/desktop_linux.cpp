#include "ostrel/platform/desktop.hpp"

#include "ostrel/platform/host_root.hpp"
#include "standin_text_file.hpp"

namespace ostrel::platform::desktop {

std::filesystem::path input_desktop_file() { return host_root() / "desktop" / "input"; }

std::optional<std::string> input_desktop_name() {
  auto text = standin::read_text(input_desktop_file());
  if (!text) return std::string("Default");
  std::string name = text->substr(0, text->find('\n'));
  if (!name.empty() && name.back() == '\r') name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

Status<IoError> set_input_desktop_name(const std::optional<std::string>& name) {
  return standin::write_text(input_desktop_file(), name.value_or("") + "\n");
}

}  // namespace ostrel::platform::desktop
