// json::parse on any bytes, and the writer's round trip on what it accepts:
// parse -> write_compact -> parse gives the same value (numbers compared by
// what they denote, since "1.0" comes back as 1 and "-0" as 0), also on the
// next round. The text itself need not be a fixed point: a double -0.0 is
// written "-0", which reads back as the integer 0 and is then written "0".
#include <cstdint>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "fuzz_support.hpp"
#include "json_tree.hpp"

namespace {

namespace json = ostrel::core::json;

bool same_number(const json::Number& a, const json::Number& b) {
  using Form = json::Number::Form;
  if (a.form() != Form::kFloat && b.form() != Form::kFloat) {
    if (a.as_u64() && b.as_u64()) return *a.as_u64() == *b.as_u64();
    if (a.as_i64() && b.as_i64()) return *a.as_i64() == *b.as_i64();
    return false;
  }
  if (a.form() == Form::kFloat && b.form() == Form::kFloat) return a.float_value() == b.float_value();
  const json::Number& f = a.form() == Form::kFloat ? a : b;
  const json::Number& i = a.form() == Form::kFloat ? b : a;
  // An integral double written in fixed notation reads back as an integer
  // when it fits 64 bits: the same value exactly.
  const double d = f.float_value();
  if (i.form() == Form::kUnsigned) {
    if (!(d >= 0.0 && d < 18446744073709551616.0)) return false;
    return static_cast<std::uint64_t>(d) == i.unsigned_value() && static_cast<double>(i.unsigned_value()) == d;
  }
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  return static_cast<std::int64_t>(d) == i.signed_value() && static_cast<double>(i.signed_value()) == d;
}

bool same_value(const json::Value& a, const json::Value& b) {
  return ostrel::fuzz::same_tree(a, b, same_number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = ostrel::fuzz::as_text(data, size);

  // The other duplicate policies only have to survive the input.
  for (auto duplicates : {json::DuplicateKeys::kLastWins, json::DuplicateKeys::kKeepAll}) {
    json::ParseOptions options;
    options.duplicates = duplicates;
    auto other = json::parse(text, options);
    if (other && duplicates == json::DuplicateKeys::kKeepAll) json::collapse_duplicates(*other);
  }

  auto first = json::parse(text);
  if (!first) {
    (void)first.error().message();
    return 0;
  }
  auto compact = json::write_compact(*first);
  OSTREL_FUZZ_CHECK(compact.ok());
  auto second = json::parse(*compact);
  OSTREL_FUZZ_CHECK(second.ok());
  OSTREL_FUZZ_CHECK(same_value(*first, *second));
  auto again = json::write_compact(*second);
  OSTREL_FUZZ_CHECK(again.ok());
  auto third = json::parse(*again);
  OSTREL_FUZZ_CHECK(third.ok() && same_value(*second, *third));

  auto pretty = json::write_pretty(*first);
  OSTREL_FUZZ_CHECK(pretty.ok());
  auto from_pretty = json::parse(*pretty);
  OSTREL_FUZZ_CHECK(from_pretty.ok() && same_value(*first, *from_pretty));
  return 0;
}
