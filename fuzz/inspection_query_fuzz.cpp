// InspectionQuery::decode on any command text: never crashes, accepts only
// what validates, and what it accepts reads back the same from its own
// positional form.
#include <string>
#include <variant>

#include "base/json_writer.hpp"
#include "fuzz_support.hpp"
#include "operations/inspection/query.hpp"

namespace {

using namespace ostrel::core;
using namespace ostrel::core::inspection;

json::Value positional(const InspectionQuery& query) {
  return std::visit(
      [](const auto& q) -> json::Value {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, RegistryQuery>) {
          return json::Array{"registry", std::string(json_name(q.root)), std::string(json_name(q.view)), q.path,
                             q.cursor ? json::Value(*q.cursor) : json::Value(nullptr), q.page_size};
        } else {
          return json::Array{std::is_same_v<T, ServicesQuery> ? "services" : "processes", q.cursor, q.page_size};
        }
      },
      query.query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ostrel::fuzz::as_text(data, size);
  // Both with the prefix the worker checks and as the bare document.
  for (const std::string& command : {std::string(text), std::string(kPrefix) + std::string(text)}) {
    auto query = InspectionQuery::decode(command);
    if (!query) continue;
    OSTREL_FUZZ_CHECK(InspectionQuery::validate(*query).ok());
    auto written = json::write_compact(positional(*query));
    OSTREL_FUZZ_CHECK(written.ok());
    auto again = InspectionQuery::decode(std::string(kPrefix) + *written);
    OSTREL_FUZZ_CHECK(again.has_value() && *again == *query);
  }
  return 0;
}
