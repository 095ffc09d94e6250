// The automation driver's five tools on the host layer: the windows of the
// session's desktop, a window's elements through UI Automation, and clicks
// and keys through the input facility.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ostrel::standins::cua_driver {

// One tool's answer: the structured value, or the message of an error
// result (isError).
struct ToolAnswer {
  nlohmann::json value;
  std::string error;
  bool failed() const { return !error.empty(); }
};

// "list_windows", "get_window_state", "click", "set_value" or "press_key"
// with its arguments object; any other name is an error answer.
ToolAnswer call_tool(const std::string& name, const nlohmann::json& arguments);

// The tree printer's view of one window: one line per element.
std::string print_tree(std::uint64_t window_id);

}  // namespace ostrel::standins::cua_driver
