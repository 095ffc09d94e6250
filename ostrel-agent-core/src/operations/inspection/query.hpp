// Read-only inspection queries: the text of a remote command that begins
// with "OSTREL_INSPECTION_V1:" and asks for one page of the services, the
// processes or one registry key instead of running PowerShell.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::inspection {

// A command that begins with the stem is never run as PowerShell; only the
// full prefix names a protocol version this agent reads.
inline constexpr std::string_view kStem = "OSTREL_INSPECTION_";
inline constexpr std::string_view kPrefix = "OSTREL_INSPECTION_V1:";

inline constexpr std::uint16_t kMaxPageSize = 100;
inline constexpr std::uint32_t kMaxCursor = 100000;
inline constexpr std::size_t kMaxRegistryPathBytes = 512;
inline constexpr std::size_t kMaxRegistryCursorDigits = 6;

// The three refusals of validate().
inline constexpr std::string_view kInvalidPageBounds = "invalid page bounds";
inline constexpr std::string_view kInvalidRegistryCursor = "invalid registry cursor";
inline constexpr std::string_view kInvalidRegistryPath = "invalid registry path or page bounds";

enum class RegistryRoot : std::uint8_t { kHklm, kHkcu, kHkcr, kHku };
enum class RegistryView : std::uint8_t { kView32, kView64 };

// "HKLM", "HKCU", "HKCR", "HKU"; "view32", "view64": read and written exactly so.
std::string_view json_name(RegistryRoot root);
std::string_view json_name(RegistryView view);

struct ServicesQuery {
  std::uint32_t cursor = 0;     // position of the first entry wanted
  std::uint16_t page_size = 0;  // 0: the default page
  friend bool operator==(const ServicesQuery&, const ServicesQuery&) = default;
};

struct ProcessesQuery {
  std::uint32_t cursor = 0;
  std::uint16_t page_size = 0;
  friend bool operator==(const ProcessesQuery&, const ProcessesQuery&) = default;
};

struct RegistryQuery {
  RegistryRoot root = RegistryRoot::kHklm;
  RegistryView view = RegistryView::kView64;
  std::string path;                   // below the hive; empty: the hive's root key
  std::optional<std::string> cursor;  // "values:N" or "keys:N"; none: values from 0
  std::uint16_t page_size = 0;
  friend bool operator==(const RegistryQuery&, const RegistryQuery&) = default;
};

// Where a registry page starts, read from a cursor that validate() accepted.
struct RegistryCursor {
  std::string_view section;  // the literal "values" or "keys"
  std::uint32_t start = 0;
};
RegistryCursor registry_cursor(const RegistryQuery& query);

struct InspectionQuery {
  std::variant<ServicesQuery, ProcessesQuery, RegistryQuery> query;

  // The whole command text: the prefix, then one JSON document (an object
  // with `kind`, or the positional array) with only JSON white space around
  // it. Nothing for any fault, without saying which; a query that validate()
  // refuses is no query either.
  static std::optional<InspectionQuery> decode(std::string_view command);
  // The JSON document alone, by the reader rules (no validation); the
  // reader's error texts are its own.
  [[nodiscard]] static Result<InspectionQuery, json::Error> read(std::string_view document);
  // Success, or one of the three fixed messages above.
  [[nodiscard]] static Status<std::string_view> validate(const InspectionQuery& query);

  friend bool operator==(const InspectionQuery&, const InspectionQuery&) = default;
};

// The platform-neutral entry point: inspection::windows::execute.
[[nodiscard]] Result<json::Value, std::string> execute(const InspectionQuery& query);

}  // namespace ostrel::core::inspection
