#include "operations/inspection/query.hpp"

#include <array>
#include <charconv>

#include "base/json_reader.hpp"
#include "operations/inspection/windows.hpp"

namespace ostrel::core::inspection {
namespace {

using json::Error;
using json::ErrorKind;

constexpr std::array<std::pair<std::string_view, RegistryRoot>, 4> kRoots = {{
    {"HKLM", RegistryRoot::kHklm},
    {"HKCU", RegistryRoot::kHkcu},
    {"HKCR", RegistryRoot::kHkcr},
    {"HKU", RegistryRoot::kHku},
}};
constexpr std::array<std::pair<std::string_view, RegistryView>, 2> kViews = {{
    {"view32", RegistryView::kView32},
    {"view64", RegistryView::kView64},
}};

template <typename E, std::size_t N>
auto enum_reader(const std::array<std::pair<std::string_view, E>, N>& names) {
  return [&names](const json::Value& v) -> Result<E, Error> {
    if (!v.is_string()) return fail(Error{ErrorKind::kWrongType});
    for (const auto& [name, value] : names) {
      if (v.as_string() == name) return value;
    }
    return fail(Error{ErrorKind::kInvalidValue});
  };
}

// The kind of the object form: the one member "kind" (a repeat is found by
// the record reader), or of the positional form: the first element.
Result<std::string, Error> kind_of(const json::Value& document) {
  const json::Value* kind = nullptr;
  if (document.is_object()) {
    kind = document.find("kind");
  } else if (document.is_array() && !document.as_array().empty()) {
    kind = &document.as_array().front();
  }
  if (kind == nullptr) return fail(Error{ErrorKind::kMissingField, "kind"});
  if (!kind->is_string()) return fail(Error{ErrorKind::kWrongType, "kind"});
  return kind->as_string();
}

template <typename Listing>
Result<InspectionQuery, Error> read_listing(const json::Value& document) {
  Listing listing;
  std::string kind;
  json::RecordReader r(document, json::Unknown::kRefuse, json::Form::kObjectOrArray);
  r.required("kind", kind).defaulted("cursor", listing.cursor).defaulted("page_size", listing.page_size);
  if (auto s = r.finish(); !s) return fail(s.error());
  return InspectionQuery{listing};
}

Result<InspectionQuery, Error> read_registry(const json::Value& document) {
  RegistryQuery q;
  std::string kind;
  json::RecordReader r(document, json::Unknown::kRefuse, json::Form::kObjectOrArray);
  r.required("kind", kind)
      .required("root", q.root, enum_reader(kRoots))
      .required("view", q.view, enum_reader(kViews))
      .required("path", q.path)
      .optional("cursor", q.cursor)
      .defaulted("page_size", q.page_size);
  if (auto s = r.finish(); !s) return fail(s.error());
  return InspectionQuery{std::move(q)};
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "keys:N" or "values:N" with at most six bytes after the colon, N digits
// after at most one plus sign, at most 100000.
std::optional<RegistryCursor> parse_cursor(std::string_view cursor) {
  const std::size_t colon = cursor.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view section = cursor.substr(0, colon);
  std::string_view number = cursor.substr(colon + 1);
  if ((section != "keys" && section != "values") || number.size() > kMaxRegistryCursorDigits) return std::nullopt;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (!all_digits(number)) return std::nullopt;
  std::uint32_t start = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), start);
  if (ec != std::errc() || end != number.data() + number.size() || start > kMaxCursor) return std::nullopt;
  // The section as a literal: the cursor outlives the query text it came from.
  return RegistryCursor{section == "keys" ? std::string_view("keys") : std::string_view("values"), start};
}

bool valid_registry_path(std::string_view path) {
  if (path.size() > kMaxRegistryPathBytes || path.find('\0') != std::string_view::npos) return false;
  if (path.empty()) return true;
  if (path.front() == '\\' || path.back() == '\\') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('\\', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string_view json_name(RegistryRoot root) {
  for (const auto& [name, value] : kRoots) {
    if (value == root) return name;
  }
  return "HKLM";
}

std::string_view json_name(RegistryView view) { return view == RegistryView::kView32 ? "view32" : "view64"; }

RegistryCursor registry_cursor(const RegistryQuery& query) {
  if (!query.cursor) return {"values", 0};
  return parse_cursor(*query.cursor).value_or(RegistryCursor{"values", 0});
}

Result<InspectionQuery, Error> InspectionQuery::read(std::string_view document) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::kKeepAll;  // the record reader refuses repeats
  auto parsed = json::parse(document, options);
  if (!parsed) return fail(std::move(parsed).error());
  auto kind = kind_of(*parsed);
  if (!kind) return fail(std::move(kind).error());
  if (*kind == "services") return read_listing<ServicesQuery>(*parsed);
  if (*kind == "processes") return read_listing<ProcessesQuery>(*parsed);
  if (*kind == "registry") return read_registry(*parsed);
  return fail(Error{ErrorKind::kInvalidValue, "kind"});
}

std::optional<InspectionQuery> InspectionQuery::decode(std::string_view command) {
  if (command.size() < kPrefix.size() || command.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  auto query = read(command.substr(kPrefix.size()));
  if (!query || !validate(*query)) return std::nullopt;
  return std::move(query).value();
}

Status<std::string_view> InspectionQuery::validate(const InspectionQuery& query) {
  if (const auto* registry = std::get_if<RegistryQuery>(&query.query)) {
    if (!valid_registry_path(registry->path) || registry->page_size > kMaxPageSize) {
      return fail(kInvalidRegistryPath);
    }
    if (registry->cursor && !parse_cursor(*registry->cursor)) return fail(kInvalidRegistryCursor);
    return {};
  }
  const auto bounds = std::visit(
      [](const auto& q) -> std::pair<std::uint32_t, std::uint16_t> {
        if constexpr (std::is_same_v<std::decay_t<decltype(q)>, RegistryQuery>) {
          return {0, 0};
        } else {
          return {q.cursor, q.page_size};
        }
      },
      query.query);
  if (bounds.second > kMaxPageSize || bounds.first > kMaxCursor) return fail(kInvalidPageBounds);
  return {};
}

Result<json::Value, std::string> execute(const InspectionQuery& query) { return windows::execute(query); }

}  // namespace ostrel::core::inspection
