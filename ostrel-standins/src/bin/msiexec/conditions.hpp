// Windows Installer conditional statements as the stand-in evaluates them
// (launch conditions, sequence conditions): property names, "quoted" texts,
// integers, NOT, AND, OR, parentheses and the comparisons = <> < > <= >=.
// A property is true when it has a value; a comparison of two integers is
// numeric, else it compares texts exactly. Keywords in any case.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::standins::msiexec {

// The value of a property, empty when it has none.
using PropertyLookup = std::function<std::string(std::string_view name)>;

// An empty condition is true; nothing for a condition it cannot read.
std::optional<bool> evaluate_condition(std::string_view condition, const PropertyLookup& property);

// "[Name]" replaced by the property's value, "[#Key]" by `file(Key)`;
// "[[" and "]]" are no escapes here.
std::string format_text(std::string_view text, const PropertyLookup& property, const PropertyLookup& file);

// A command line split as Windows programs split theirs: blanks separate,
// double quotes group (and are dropped).
std::vector<std::string> split_command_line(std::string_view line);

}  // namespace ostrel::standins::msiexec
