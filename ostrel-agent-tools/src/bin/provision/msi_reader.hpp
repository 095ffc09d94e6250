// Single-value reads from a Windows Installer database, as the package
// contract inspection and the installed-product checks make them: each read
// opens the database read-only, runs one query, fetches one row, reads field
// 1, fetches again to prove there is no second row, and closes every handle
// it opened on every path.
//
// The calls go through MsiApi so that tests and fuzzers can answer them from
// a fake database of table values; system_msi_api() is msi.dll (the host
// layer's Windows Installer facility). Single-threaded tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/platform/msi.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::provision {

using platform::msi::MsiHandle;

// The msi.dll calls the readers and the product lookup make.
class MsiApi {
 public:
  virtual ~MsiApi() = default;
  virtual std::uint32_t open_database_read_only(const char16_t* path, MsiHandle* database) = 0;
  virtual std::uint32_t database_open_view(MsiHandle database, const char16_t* query, MsiHandle* view) = 0;
  virtual std::uint32_t view_execute(MsiHandle view) = 0;
  virtual std::uint32_t view_fetch(MsiHandle view, MsiHandle* record) = 0;
  virtual std::uint32_t record_get_string(MsiHandle record, std::uint32_t field, char16_t* value,
                                          std::uint32_t* length) = 0;
  virtual std::int32_t record_get_integer(MsiHandle record, std::uint32_t field) = 0;
  virtual bool record_is_null(MsiHandle record, std::uint32_t field) = 0;
  virtual std::uint32_t view_close(MsiHandle view) = 0;
  virtual std::uint32_t close_handle(MsiHandle handle) = 0;
  // MsiEnumProductsW and MsiGetProductInfoW.
  virtual std::uint32_t enum_products(std::uint32_t index, char16_t* product_code) = 0;
  virtual std::uint32_t get_product_info(const char16_t* product_code, const char16_t* property, char16_t* value,
                                         std::uint32_t* length) = 0;
};

MsiApi& system_msi_api();

// A database of table values for tests and fuzzers: each query text maps to
// its rows (a field is a text, an integer or null); a query it does not know
// fails to open as a view. Every file path opens the same database unless
// `fail_open` is set. Counts opens and open handles.
class FakeMsiDatabase final : public MsiApi {
 public:
  using Field = std::variant<std::monostate, std::string, std::int32_t>;
  using Row = std::vector<Field>;
  std::map<std::string, std::vector<Row>> queries;
  bool fail_open = false;
  std::optional<std::uint32_t> fetch_error;  // every fetch fails with it
  // Products of the enumeration: code, then property -> value.
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> products;
  std::optional<std::uint32_t> enum_error;  // the enumeration fails with it

  int opens = 0;
  int open_handles() const { return static_cast<int>(objects_.size()); }

  std::uint32_t open_database_read_only(const char16_t* path, MsiHandle* database) override;
  std::uint32_t database_open_view(MsiHandle database, const char16_t* query, MsiHandle* view) override;
  std::uint32_t view_execute(MsiHandle view) override;
  std::uint32_t view_fetch(MsiHandle view, MsiHandle* record) override;
  std::uint32_t record_get_string(MsiHandle record, std::uint32_t field, char16_t* value,
                                  std::uint32_t* length) override;
  std::int32_t record_get_integer(MsiHandle record, std::uint32_t field) override;
  bool record_is_null(MsiHandle record, std::uint32_t field) override;
  std::uint32_t view_close(MsiHandle view) override;
  std::uint32_t close_handle(MsiHandle handle) override;
  std::uint32_t enum_products(std::uint32_t index, char16_t* product_code) override;
  std::uint32_t get_product_info(const char16_t* product_code, const char16_t* property, char16_t* value,
                                 std::uint32_t* length) override;

 private:
  struct Object {
    enum Kind { kDatabase, kView, kRecord } kind;
    std::string query;  // views
    std::size_t next_row = 0;
    bool executed = false;
    Row row;  // records
  };
  std::map<MsiHandle, Object> objects_;
  MsiHandle next_ = 1;
};

// Required text (4096-unit buffer, 4095 passed): "could not open MSI identity
// database", "could not inspect MSI identity database", "MSI identity
// property is missing", "MSI identity property is invalid", "MSI identity
// property is ambiguous".
[[nodiscard]] Result<std::string, std::string> read_msi_string(const std::filesystem::path& msi, std::string_view query,
                                                               MsiApi& api = system_msi_api());

// Integer: "could not open MSI identity database", "could not inspect MSI
// identity database", "MSI identity value is missing", "MSI identity value is
// ambiguous" (a null field or a second row).
[[nodiscard]] Result<std::int32_t, std::string> read_msi_integer(const std::filesystem::path& msi,
                                                                 std::string_view query,
                                                                 MsiApi& api = system_msi_api());

// Optional text (32768-unit buffer, 32767 passed): nothing for no row or a
// null field; "could not open MSI optional text database", "could not
// inspect MSI optional text database", "could not read MSI optional text
// field", "MSI optional text field is invalid", "MSI optional text field is
// ambiguous" (a second row, also after a null field).
[[nodiscard]] Result<std::optional<std::string>, std::string> read_msi_optional_string(
    const std::filesystem::path& msi, std::string_view query, MsiApi& api = system_msi_api());

}  // namespace ostrel::provision
