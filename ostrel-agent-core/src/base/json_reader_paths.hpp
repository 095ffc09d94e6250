// The two lexers under json::parse, each alone, for the tests and the fuzz
// target that hold them to the same verdicts. Everything else calls parse().
#pragma once

#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::json::reader_paths {

// nlohmann's lexer: the verdict on every text, and the kind and offset of
// every refusal.
[[nodiscard]] Result<Value, Error> parse_reference(std::string_view text, const ParseOptions& options);

// RapidJSON's lexer: the value when it takes the text, which must then be
// the reference's; nothing for every text the reference refuses, and for
// the few it accepts that RapidJSON refuses or cannot tell apart.
[[nodiscard]] std::optional<Value> parse_fast(std::string_view text, const ParseOptions& options);

}  // namespace ostrel::core::json::reader_paths
