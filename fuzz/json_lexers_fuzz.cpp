// The two lexers under json::parse on any bytes: the fast one takes a text
// only when the reference accepts it, and gives the same value to the bit
// (every number's form, integer_text and double, every key's place), under
// each duplicate policy and a shallow and the default depth limit.
#include <cstdint>
#include <cstring>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/json_reader_paths.hpp"
#include "fuzz_support.hpp"
#include "json_tree.hpp"

namespace {

namespace json = ostrel::core::json;

bool same_number(const json::Number& a, const json::Number& b) {
  if (a.form() != b.form() || a.integer_text() != b.integer_text()) return false;
  switch (a.form()) {
    case json::Number::Form::kUnsigned:
      return a.unsigned_value() == b.unsigned_value();
    case json::Number::Form::kSigned:
      return a.signed_value() == b.signed_value();
    case json::Number::Form::kFloat: {
      const double x = a.float_value();
      const double y = b.float_value();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
  }
  return false;
}

bool same_value(const json::Value& a, const json::Value& b) {
  return ostrel::fuzz::same_tree(a, b, same_number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = ostrel::fuzz::as_text(data, size);
  using json::DuplicateKeys;
  for (auto duplicates : {DuplicateKeys::kRefuse, DuplicateKeys::kLastWins, DuplicateKeys::kKeepAll}) {
    for (std::size_t depth : {std::size_t{3}, json::ParseOptions{}.max_depth}) {
      json::ParseOptions options;
      options.duplicates = duplicates;
      options.max_depth = depth;
      const auto reference = json::reader_paths::parse_reference(text, options);
      const auto fast = json::reader_paths::parse_fast(text, options);
      // It may leave a text the reference accepts to the reference ("0e400"
      // is one RapidJSON refuses): slower, the same verdict.
      if (fast) OSTREL_FUZZ_CHECK(reference.ok() && same_value(*fast, *reference));
    }
  }
  return 0;
}
