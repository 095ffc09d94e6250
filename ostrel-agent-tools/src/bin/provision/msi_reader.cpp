#include "msi_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "ostrel/platform/utf16.hpp"

namespace ostrel::provision {
namespace {

namespace msi = platform::msi;
namespace utf16 = platform::utf16;

constexpr std::uint32_t kIdentityTextCapacity = 4095;
constexpr std::uint32_t kOptionalTextCapacity = 32767;

struct ReaderTexts {
  std::string_view open;
  std::string_view inspect;
};
constexpr ReaderTexts kIdentityTexts{"could not open MSI identity database", "could not inspect MSI identity database"};
constexpr ReaderTexts kOptionalTexts{"could not open MSI optional text database",
                                     "could not inspect MSI optional text database"};

// One read's handles, closed on every path.
class Query {
 public:
  explicit Query(MsiApi& api) : api_(api) {}
  ~Query() {
    drop_record();
    if (view_ != 0) {
      if (executed_) api_.view_close(view_);
      api_.close_handle(view_);
    }
    if (database_ != 0) api_.close_handle(database_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // The failure text, or nothing when the view runs.
  std::optional<std::string_view> run(const std::filesystem::path& msi, std::string_view query,
                                      const ReaderTexts& texts) {
    const std::u16string path = utf16::from_utf8_lossy(msi.string());
    if (api_.open_database_read_only(path.c_str(), &database_) != msi::kErrorSuccess) {
      database_ = 0;
      return texts.open;
    }
    const std::u16string sql = utf16::from_utf8_lossy(query);
    if (api_.database_open_view(database_, sql.c_str(), &view_) != msi::kErrorSuccess) {
      view_ = 0;
      return texts.inspect;
    }
    if (api_.view_execute(view_) != msi::kErrorSuccess) return texts.inspect;
    executed_ = true;
    return std::nullopt;
  }

  std::uint32_t fetch() {
    drop_record();
    const std::uint32_t r = api_.view_fetch(view_, &record_);
    if (r != msi::kErrorSuccess) record_ = 0;
    return r;
  }

  // Field 1 into a zeroed buffer of capacity + 1 units, `capacity` passed.
  std::optional<std::string> text(std::uint32_t capacity) {
    std::u16string buffer;
    buffer.resize(capacity + 1);
    std::memset(buffer.data(), 0, buffer.size() * sizeof(char16_t));
    std::uint32_t length = capacity;
    if (api_.record_get_string(record_, 1, buffer.data(), &length) != msi::kErrorSuccess || length > capacity) {
      return std::nullopt;
    }
    buffer.resize(length);
    return utf16::to_utf8_lossy(buffer);
  }

  bool null_field() { return api_.record_is_null(record_, 1); }
  std::int32_t integer() { return api_.record_get_integer(record_, 1); }

 private:
  void drop_record() {
    if (record_ != 0) api_.close_handle(record_);
    record_ = 0;
  }

  MsiApi& api_;
  MsiHandle database_ = 0;
  MsiHandle view_ = 0;
  MsiHandle record_ = 0;
  bool executed_ = false;
};

class SystemMsiApi final : public MsiApi {
 public:
  std::uint32_t open_database_read_only(const char16_t* path, MsiHandle* database) override {
    return msi::open_database_read_only(path, database);
  }
  std::uint32_t database_open_view(MsiHandle database, const char16_t* query, MsiHandle* view) override {
    return msi::database_open_view(database, query, view);
  }
  std::uint32_t view_execute(MsiHandle view) override { return msi::view_execute(view); }
  std::uint32_t view_fetch(MsiHandle view, MsiHandle* record) override { return msi::view_fetch(view, record); }
  std::uint32_t record_get_string(MsiHandle record, std::uint32_t field, char16_t* value,
                                  std::uint32_t* length) override {
    return msi::record_get_string(record, field, value, length);
  }
  std::int32_t record_get_integer(MsiHandle record, std::uint32_t field) override {
    return msi::record_get_integer(record, field);
  }
  bool record_is_null(MsiHandle record, std::uint32_t field) override { return msi::record_is_null(record, field); }
  std::uint32_t view_close(MsiHandle view) override { return msi::view_close(view); }
  std::uint32_t close_handle(MsiHandle handle) override { return msi::close_handle(handle); }
  std::uint32_t enum_products(std::uint32_t index, char16_t* product_code) override {
    return msi::enum_products(index, product_code);
  }
  std::uint32_t get_product_info(const char16_t* product_code, const char16_t* property, char16_t* value,
                                 std::uint32_t* length) override {
    return msi::get_product_info(product_code, property, value, length);
  }
};

// Writes `text` with its NUL into a buffer of *length units (msi.dll's rule).
std::uint32_t copy_out(std::u16string_view text, char16_t* value, std::uint32_t* length) {
  if (length == nullptr) return msi::kErrorInvalidParameter;
  const auto needed = static_cast<std::uint32_t>(text.size());
  if (value == nullptr) {
    *length = needed;
    return msi::kErrorSuccess;
  }
  if (*length <= needed) {
    if (*length > 0) {
      std::copy_n(text.begin(), *length - 1, value);
      value[*length - 1] = 0;
    }
    *length = needed;
    return msi::kErrorMoreData;
  }
  std::copy(text.begin(), text.end(), value);
  value[needed] = 0;
  *length = needed;
  return msi::kErrorSuccess;
}

std::u16string until_nul(const char16_t* p) {
  std::u16string out;
  while (p != nullptr && *p != 0) out.push_back(*p++);
  return out;
}

}  // namespace

MsiApi& system_msi_api() {
  static SystemMsiApi api;
  return api;
}

Result<std::string, std::string> read_msi_string(const std::filesystem::path& msi, std::string_view query,
                                                 MsiApi& api) {
  Query q(api);
  if (auto failure = q.run(msi, query, kIdentityTexts)) return fail_text(*failure);
  if (q.fetch() != msi::kErrorSuccess) return fail_text("MSI identity property is missing");
  auto value = q.text(kIdentityTextCapacity);
  if (!value) return fail_text("MSI identity property is invalid");
  if (q.fetch() != msi::kErrorNoMoreItems) return fail_text("MSI identity property is ambiguous");
  return std::move(*value);
}

Result<std::int32_t, std::string> read_msi_integer(const std::filesystem::path& msi, std::string_view query,
                                                   MsiApi& api) {
  Query q(api);
  if (auto failure = q.run(msi, query, kIdentityTexts)) return fail_text(*failure);
  if (q.fetch() != msi::kErrorSuccess) return fail_text("MSI identity value is missing");
  const std::int32_t value = q.integer();
  if (value == msi::kMsiNullInteger) return fail_text("MSI identity value is ambiguous");
  if (q.fetch() != msi::kErrorNoMoreItems) return fail_text("MSI identity value is ambiguous");
  return value;
}

Result<std::optional<std::string>, std::string> read_msi_optional_string(const std::filesystem::path& msi,
                                                                         std::string_view query, MsiApi& api) {
  using Out = std::optional<std::string>;
  Query q(api);
  if (auto failure = q.run(msi, query, kOptionalTexts)) return fail_text(*failure);
  const std::uint32_t first = q.fetch();
  if (first == msi::kErrorNoMoreItems) return Out();
  if (first != msi::kErrorSuccess) return fail_text("could not read MSI optional text field");
  Out value;
  if (!q.null_field()) {
    value = q.text(kOptionalTextCapacity);
    if (!value) return fail_text("MSI optional text field is invalid");
  }
  // A second row makes even a null first one ambiguous.
  if (q.fetch() != msi::kErrorNoMoreItems) return fail_text("MSI optional text field is ambiguous");
  return value;
}

// ---- FakeMsiDatabase ----------------------------------------------------------------

std::uint32_t FakeMsiDatabase::open_database_read_only(const char16_t* path, MsiHandle* database) {
  if (path == nullptr || database == nullptr) return msi::kErrorInvalidParameter;
  ++opens;
  if (fail_open) return msi::kErrorOpenFailed;
  *database = next_++;
  objects_[*database] = Object{Object::kDatabase};
  return msi::kErrorSuccess;
}

std::uint32_t FakeMsiDatabase::database_open_view(MsiHandle database, const char16_t* query, MsiHandle* view) {
  auto it = objects_.find(database);
  if (it == objects_.end() || it->second.kind != Object::kDatabase) return msi::kErrorInvalidHandle;
  const std::string sql = utf16::to_utf8_lossy(until_nul(query));
  if (!queries.count(sql)) return msi::kErrorBadQuerySyntax;
  *view = next_++;
  objects_[*view] = Object{Object::kView, sql};
  return msi::kErrorSuccess;
}

std::uint32_t FakeMsiDatabase::view_execute(MsiHandle view) {
  auto it = objects_.find(view);
  if (it == objects_.end() || it->second.kind != Object::kView) return msi::kErrorInvalidHandle;
  it->second.executed = true;
  it->second.next_row = 0;
  return msi::kErrorSuccess;
}

std::uint32_t FakeMsiDatabase::view_fetch(MsiHandle view, MsiHandle* record) {
  auto it = objects_.find(view);
  if (it == objects_.end() || it->second.kind != Object::kView) return msi::kErrorInvalidHandle;
  if (!it->second.executed) return msi::kErrorFunctionFailed;
  if (fetch_error) return *fetch_error;
  const auto& rows = queries[it->second.query];
  if (it->second.next_row >= rows.size()) return msi::kErrorNoMoreItems;
  Object r{Object::kRecord};
  r.row = rows[it->second.next_row++];
  *record = next_++;
  objects_[*record] = std::move(r);
  return msi::kErrorSuccess;
}

std::uint32_t FakeMsiDatabase::record_get_string(MsiHandle record, std::uint32_t field, char16_t* value,
                                                 std::uint32_t* length) {
  auto it = objects_.find(record);
  if (it == objects_.end() || it->second.kind != Object::kRecord) return msi::kErrorInvalidHandle;
  std::u16string text;
  if (field >= 1 && field <= it->second.row.size()) {
    const Field& f = it->second.row[field - 1];
    if (auto* s = std::get_if<std::string>(&f)) text = utf16::from_utf8_lossy(*s);
    if (auto* i = std::get_if<std::int32_t>(&f)) text = utf16::from_utf8_lossy(std::to_string(*i));
  }
  return copy_out(text, value, length);
}

std::int32_t FakeMsiDatabase::record_get_integer(MsiHandle record, std::uint32_t field) {
  auto it = objects_.find(record);
  if (it == objects_.end() || it->second.kind != Object::kRecord) return msi::kMsiNullInteger;
  if (field < 1 || field > it->second.row.size()) return msi::kMsiNullInteger;
  const Field& f = it->second.row[field - 1];
  if (auto* i = std::get_if<std::int32_t>(&f)) return *i;
  if (auto* s = std::get_if<std::string>(&f)) {
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec == std::errc() && end == s->data() + s->size() && !s->empty()) return v;
  }
  return msi::kMsiNullInteger;
}

bool FakeMsiDatabase::record_is_null(MsiHandle record, std::uint32_t field) {
  auto it = objects_.find(record);
  if (it == objects_.end() || it->second.kind != Object::kRecord) return true;
  if (field < 1 || field > it->second.row.size()) return true;
  const Field& f = it->second.row[field - 1];
  return std::holds_alternative<std::monostate>(f) ||
         (std::holds_alternative<std::string>(f) && std::get<std::string>(f).empty());
}

std::uint32_t FakeMsiDatabase::view_close(MsiHandle view) {
  auto it = objects_.find(view);
  if (it == objects_.end() || it->second.kind != Object::kView) return msi::kErrorInvalidHandle;
  it->second.executed = false;
  return msi::kErrorSuccess;
}

std::uint32_t FakeMsiDatabase::close_handle(MsiHandle handle) {
  if (handle == 0) return msi::kErrorSuccess;
  return objects_.erase(handle) == 1 ? msi::kErrorSuccess : msi::kErrorInvalidHandle;
}

std::uint32_t FakeMsiDatabase::enum_products(std::uint32_t index, char16_t* product_code) {
  if (enum_error) return *enum_error;
  if (index >= products.size()) return msi::kErrorNoMoreItems;
  const std::u16string code = utf16::from_utf8_lossy(products[index].first);
  const std::size_t n = std::min<std::size_t>(code.size(), 38);
  std::copy_n(code.begin(), n, product_code);
  product_code[n] = 0;
  return msi::kErrorSuccess;
}

std::uint32_t FakeMsiDatabase::get_product_info(const char16_t* product_code, const char16_t* property,
                                                char16_t* value, std::uint32_t* length) {
  const std::string code = utf16::to_utf8_lossy(until_nul(product_code));
  const std::string name = utf16::to_utf8_lossy(until_nul(property));
  for (const auto& [c, properties] : products) {
    if (c != code) continue;
    auto it = properties.find(name);
    if (it == properties.end()) return msi::kErrorUnknownProperty;
    return copy_out(utf16::from_utf8_lossy(it->second), value, length);
  }
  return msi::kErrorUnknownProduct;
}

}  // namespace ostrel::provision
