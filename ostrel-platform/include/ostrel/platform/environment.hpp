// Process environment variables (GetEnvironmentVariableW / SetEnvironmentVariableW).
// Safe to call from any thread; a set or unset races only with other writers.
// Names compare ignoring case, as on Windows ("Path" and "PATH" are one
// variable); a set replaces every spelling with its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

// The variable's value, or nothing when it is not set. An empty value is a value.
std::optional<std::string> get_env(std::string_view name);

// GetEnvironmentStringsW: every variable as "NAME=value", in the process's order.
std::vector<std::string> environment_entries();

void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

// The process's environment with `name` set to `value` (replacing its entry, or added): the
// inherited environment of a child plus one variable.
std::vector<std::string> environment_with(std::string_view name, std::string_view value);

// The separator between the entries of a path list such as PATH (';' on
// Windows, ':' here).
char path_list_separator();

}  // namespace ostrel::platform
