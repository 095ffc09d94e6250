#include "operations/agent_lookup/lookup_arguments.hpp"

#include <limits>

namespace ostrel::core::agent_lookup::windows_collect {

std::optional<std::uint64_t> non_negative_integer(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const json::Number& number = value->as_number();
  if (auto exact = number.as_u64()) return exact;
  // An integer text beyond 64 bits is still a non-negative integer: it counts
  // as above every bound.
  if (number.form() == json::Number::Form::kFloat && number.integer_text() && number.float_value() > 0) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return std::nullopt;
}

}  // namespace ostrel::core::agent_lookup::windows_collect
