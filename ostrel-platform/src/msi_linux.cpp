#include "ostrel/platform/msi.hpp"

#include <libgcab.h>
#include <libmsi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::platform::msi {
namespace {

namespace reg = registry;

constexpr std::u16string_view kUserDataKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData";
constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr std::size_t kProductCodeUnits = 39;  // 38 and the NUL

std::u16string u16(std::string_view s) { return utf16::from_utf8_lossy(s); }
std::string u8(std::u16string_view s) { return utf16::to_utf8_lossy(s); }

std::u16string_view until_nul(const char16_t* p) {
  std::size_t n = 0;
  while (p[n] != 0) ++n;
  return {p, n};
}

char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool equal_ignoring_case(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", hex digits in either case.
bool is_guid(std::u16string_view s) {
  if (s.size() != 38 || s.front() != u'{' || s.back() != u'}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const char16_t c = s[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != u'-') return false;
    } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
      return false;
    }
  }
  return true;
}

std::vector<std::u16string> subkeys(const reg::Key& key) { return reg::subkey_names(key); }

std::optional<reg::Key> open(const reg::Key& parent, std::u16string_view path) {
  auto key = reg::open_key(parent, path, 0, reg::kKeyRead);
  if (!key) return std::nullopt;
  return std::move(key).value();
}

std::optional<std::string> string_value(const reg::Key& key, std::u16string_view name) {
  auto v = reg::read_value(key, name);
  if (!v || (v->type != reg::kRegSz && v->type != reg::kRegExpandSz)) return std::nullopt;
  std::u16string units = utf16::units_from_le_bytes(v->data);
  if (auto nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
  return u8(units);
}

std::optional<std::uint32_t> dword_value(const reg::Key& key, std::u16string_view name) {
  auto v = reg::read_value(key, name);
  if (!v || v->type != reg::kRegDword || v->data.size() != 4) return std::nullopt;
  return static_cast<std::uint32_t>(v->data[0]) | static_cast<std::uint32_t>(v->data[1]) << 8 |
         static_cast<std::uint32_t>(v->data[2]) << 16 | static_cast<std::uint32_t>(v->data[3]) << 24;
}

// One product as the enumeration sees it.
struct Entry {
  std::uint32_t context;
  std::u16string sid;   // empty for the machine context
  std::u16string code;  // as the key names it
  std::u16string properties_path;  // below HKLM
};

// Every registered product in enumeration order.
std::vector<Entry> entries() {
  std::vector<Entry> out;
  auto root = open(reg::local_machine(), kUserDataKey);
  if (!root) return out;
  std::vector<std::u16string> sids = subkeys(*root);
  std::vector<Entry> machine, managed, unmanaged;
  for (const std::u16string& sid : sids) {
    auto products = open(*root, sid + u"\\Products");
    if (!products) continue;
    for (const std::u16string& code : subkeys(*products)) {
      if (!is_guid(code)) continue;
      const std::u16string path = std::u16string(kUserDataKey) + u"\\" + sid + u"\\Products\\" + code + u"\\InstallProperties";
      auto props = open(reg::local_machine(), path);
      if (!props) continue;
      if (equal_ignoring_case(sid, u16(kMachineSid))) {
        machine.push_back({kContextMachine, u"", code, path});
      } else if (dword_value(*props, u"Managed").value_or(0) == 1) {
        managed.push_back({kContextUserManaged, sid, code, path});
      } else {
        unmanaged.push_back({kContextUserUnmanaged, sid, code, path});
      }
    }
  }
  for (auto* list : {&machine, &managed, &unmanaged}) out.insert(out.end(), list->begin(), list->end());
  return out;
}

// Writes `text` and its NUL into a caller buffer of *length units.
std::uint32_t copy_out(std::u16string_view text, char16_t* buffer, std::uint32_t* length) {
  if (length == nullptr) return buffer == nullptr ? kErrorSuccess : kErrorInvalidParameter;
  const auto needed = static_cast<std::uint32_t>(text.size());
  if (buffer == nullptr) {
    *length = needed;
    return kErrorSuccess;
  }
  if (*length <= needed) {
    *length = needed;
    return kErrorMoreData;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[needed] = 0;
  *length = needed;
  return kErrorSuccess;
}

// The registration's value of each readable property.
const std::map<std::u16string, std::u16string>& property_values() {
  static const std::map<std::u16string, std::u16string> names = {
      {u"InstalledProductName", u"DisplayName"}, {u"VersionString", u"DisplayVersion"},
      {u"Publisher", u"Publisher"},              {u"InstallDate", u"InstallDate"},
      {u"InstallLocation", u"InstallLocation"},  {u"LocalPackage", u"LocalPackage"},
      {u"ProductVersion", u"Version"},           {u"URLInfoAbout", u"URLInfoAbout"},
      {u"ProductName", u"DisplayName"},
      {u"HelpLink", u"HelpLink"},
  };
  return names;
}

}  // namespace

std::uint32_t enum_products_ex(const char16_t* product_code, const char16_t* user_sid, std::uint32_t context,
                               std::uint32_t index, char16_t* product_code_out, std::uint32_t* installed_context,
                               char16_t* sid_out, std::uint32_t* sid_length) {
  if (context == kContextNone || (context & ~kContextAll) != 0) return kErrorInvalidParameter;
  if (context == kContextMachine && user_sid != nullptr) return kErrorInvalidParameter;
  if (sid_out != nullptr && sid_length == nullptr) return kErrorInvalidParameter;
  if (product_code != nullptr && !is_guid(until_nul(product_code))) return kErrorInvalidParameter;
  // The service is LocalSystem: "the current user" is S-1-5-18.
  const std::u16string wanted_sid = user_sid ? std::u16string(until_nul(user_sid)) : u16(kMachineSid);
  const bool every_user = equal_ignoring_case(wanted_sid, kEveryoneSid);

  std::uint32_t seen = 0;
  for (const Entry& e : entries()) {
    if ((e.context & context) == 0) continue;
    if (e.context != kContextMachine && !every_user && !equal_ignoring_case(e.sid, wanted_sid)) continue;
    if (product_code != nullptr && !equal_ignoring_case(e.code, until_nul(product_code))) continue;
    if (seen++ != index) continue;
    if (sid_out != nullptr || sid_length != nullptr) {
      const std::u16string sid = e.context == kContextMachine ? u"" : e.sid;
      if (sid_out == nullptr) {
        *sid_length = static_cast<std::uint32_t>(sid.size());
      } else if (std::uint32_t r = copy_out(sid, sid_out, sid_length); r != kErrorSuccess) {
        return r;
      }
    }
    if (product_code_out != nullptr) {
      std::u16string code = e.code;
      for (char16_t& c : code) c = upper(c);
      std::copy(code.begin(), code.end(), product_code_out);
      product_code_out[kProductCodeUnits - 1] = 0;
    }
    if (installed_context != nullptr) *installed_context = e.context;
    return kErrorSuccess;
  }
  return kErrorNoMoreItems;
}

std::uint32_t get_product_info_ex(const char16_t* product_code, const char16_t* user_sid, std::uint32_t context,
                                  const char16_t* property, char16_t* value, std::uint32_t* value_length) {
  if (product_code == nullptr || property == nullptr || !is_guid(until_nul(product_code))) {
    return kErrorInvalidParameter;
  }
  if (value != nullptr && value_length == nullptr) return kErrorInvalidParameter;
  if (context != kContextMachine && context != kContextUserManaged && context != kContextUserUnmanaged) {
    return kErrorInvalidParameter;
  }
  if ((context == kContextMachine) != (user_sid == nullptr)) return kErrorInvalidParameter;
  if (user_sid != nullptr && equal_ignoring_case(until_nul(user_sid), kEveryoneSid)) return kErrorInvalidParameter;

  const std::u16string_view name = until_nul(property);
  const bool state = name == u"State";
  auto mapped = property_values().find(std::u16string(name));
  if (!state && mapped == property_values().end()) return kErrorUnknownProperty;

  for (const Entry& e : entries()) {
    if (e.context != context || !equal_ignoring_case(e.code, until_nul(product_code))) continue;
    if (context != kContextMachine && !equal_ignoring_case(e.sid, until_nul(user_sid))) continue;
    if (state) return copy_out(u"5", value, value_length);
    auto props = open(reg::local_machine(), e.properties_path);
    if (!props) return kErrorBadConfiguration;
    return copy_out(u16(string_value(*props, mapped->second).value_or("")), value, value_length);
  }
  return kErrorUnknownProduct;
}

std::uint32_t enum_products(std::uint32_t index, char16_t* product_code_out) {
  return enum_products_ex(nullptr, nullptr, kContextAll, index, product_code_out, nullptr, nullptr, nullptr);
}

std::uint32_t get_product_info(const char16_t* product_code, const char16_t* property, char16_t* value,
                               std::uint32_t* value_length) {
  if (product_code == nullptr || property == nullptr || !is_guid(until_nul(product_code))) {
    return kErrorInvalidParameter;
  }
  // The machine's installation first, then the current user's.
  const std::u16string self = u16(kMachineSid);
  std::uint32_t answer = kErrorUnknownProduct;
  for (std::uint32_t context : {kContextMachine, kContextUserManaged, kContextUserUnmanaged}) {
    answer = get_product_info_ex(product_code, context == kContextMachine ? nullptr : self.c_str(), context,
                                 property, value, value_length);
    if (answer != kErrorUnknownProduct) return answer;
  }
  return answer;
}

std::optional<std::filesystem::path> installed_file_path(std::string_view windows_path) {
  return standin::host_path(windows_path);
}

// ---- Database queries -----------------------------------------------------------

namespace {

struct DatabaseObject {
  LibmsiDatabase* db;
};
struct ViewObject {
  LibmsiQuery* query;
  LibmsiDatabase* db;  // a reference, so the view outlives its database handle
  bool executed = false;
};
struct RecordObject {
  LibmsiRecord* record;
};
using HandleObject = std::variant<DatabaseObject, ViewObject, RecordObject>;

// libmsi is not thread-safe: every call runs under this lock.
struct HandleTable {
  std::mutex lock;
  std::map<MsiHandle, HandleObject> objects;
  MsiHandle next = 1;

  MsiHandle add(HandleObject object) {
    while (next == 0 || objects.count(next)) ++next;
    const MsiHandle h = next++;
    objects.emplace(h, std::move(object));
    return h;
  }
  template <typename T>
  T* find(MsiHandle h) {
    auto it = objects.find(h);
    return it == objects.end() ? nullptr : std::get_if<T>(&it->second);
  }
};

HandleTable& handles() {
  static HandleTable* table = new HandleTable();  // handles may outlive static destruction
  return *table;
}

void release(HandleObject& object) {
  if (auto* d = std::get_if<DatabaseObject>(&object)) g_object_unref(d->db);
  if (auto* v = std::get_if<ViewObject>(&object)) {
    if (v->executed) libmsi_query_close(v->query, nullptr);
    g_object_unref(v->query);
    g_object_unref(v->db);
  }
  if (auto* r = std::get_if<RecordObject>(&object)) g_object_unref(r->record);
}

bool field_in_record(LibmsiRecord* record, std::uint32_t field) {
  return field >= 1 && field <= libmsi_record_get_field_count(record);
}

}  // namespace

std::uint32_t open_database_read_only(const char16_t* path, MsiHandle* database) {
  if (path == nullptr || database == nullptr) return kErrorInvalidParameter;
  *database = 0;
  const std::string file = u8(until_nul(path));
  std::lock_guard guard(handles().lock);
  GError* error = nullptr;
  LibmsiDatabase* db = libmsi_database_new(file.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &error);
  if (error) g_error_free(error);
  if (db == nullptr) return kErrorOpenFailed;
  *database = handles().add(DatabaseObject{db});
  return kErrorSuccess;
}

std::uint32_t database_open_view(MsiHandle database, const char16_t* query, MsiHandle* view) {
  if (query == nullptr || view == nullptr) return kErrorInvalidParameter;
  *view = 0;
  const std::string sql = u8(until_nul(query));
  std::lock_guard guard(handles().lock);
  auto* d = handles().find<DatabaseObject>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  GError* error = nullptr;
  LibmsiQuery* q = libmsi_query_new(d->db, sql.c_str(), &error);
  if (error) g_error_free(error);
  if (q == nullptr) return kErrorBadQuerySyntax;
  g_object_ref(d->db);
  *view = handles().add(ViewObject{q, d->db});
  return kErrorSuccess;
}

std::uint32_t view_execute(MsiHandle view) {
  std::lock_guard guard(handles().lock);
  auto* v = handles().find<ViewObject>(view);
  if (v == nullptr) return kErrorInvalidHandle;
  if (v->executed) {
    libmsi_query_close(v->query, nullptr);
    v->executed = false;
  }
  GError* error = nullptr;
  const bool ok = libmsi_query_execute(v->query, nullptr, &error);
  if (error) g_error_free(error);
  if (!ok) return kErrorFunctionFailed;
  v->executed = true;
  return kErrorSuccess;
}

std::uint32_t view_fetch(MsiHandle view, MsiHandle* record) {
  if (record == nullptr) return kErrorInvalidParameter;
  *record = 0;
  std::lock_guard guard(handles().lock);
  auto* v = handles().find<ViewObject>(view);
  if (v == nullptr) return kErrorInvalidHandle;
  if (!v->executed) return kErrorFunctionFailed;
  GError* error = nullptr;
  LibmsiRecord* r = libmsi_query_fetch(v->query, &error);
  if (r == nullptr) {
    // libmsi ends the rows with no record and no error.
    const bool end = error == nullptr;
    if (error) g_error_free(error);
    return end ? kErrorNoMoreItems : kErrorFunctionFailed;
  }
  if (error) g_error_free(error);
  *record = handles().add(RecordObject{r});
  return kErrorSuccess;
}

std::uint32_t record_get_string(MsiHandle record, std::uint32_t field, char16_t* value, std::uint32_t* length) {
  if (length == nullptr) return kErrorInvalidParameter;
  std::u16string text;
  {
    std::lock_guard guard(handles().lock);
    auto* r = handles().find<RecordObject>(record);
    if (r == nullptr) return kErrorInvalidHandle;
    if (field_in_record(r->record, field) && !libmsi_record_is_null(r->record, field)) {
      if (gchar* s = libmsi_record_get_string(r->record, field)) {
        text = u16(s);
        g_free(s);
      }
    }
  }
  const auto needed = static_cast<std::uint32_t>(text.size());
  if (value == nullptr) {
    *length = needed;
    return kErrorSuccess;
  }
  if (*length <= needed) {
    if (*length > 0) {
      std::copy_n(text.begin(), *length - 1, value);
      value[*length - 1] = 0;
    }
    *length = needed;
    return kErrorMoreData;
  }
  std::copy(text.begin(), text.end(), value);
  value[needed] = 0;
  *length = needed;
  return kErrorSuccess;
}

std::int32_t record_get_integer(MsiHandle record, std::uint32_t field) {
  std::lock_guard guard(handles().lock);
  auto* r = handles().find<RecordObject>(record);
  if (r == nullptr || !field_in_record(r->record, field) || libmsi_record_is_null(r->record, field)) {
    return kMsiNullInteger;
  }
  return static_cast<std::int32_t>(libmsi_record_get_int(r->record, field));
}

bool record_is_null(MsiHandle record, std::uint32_t field) {
  std::lock_guard guard(handles().lock);
  auto* r = handles().find<RecordObject>(record);
  if (r == nullptr || !field_in_record(r->record, field)) return true;
  return libmsi_record_is_null(r->record, field);
}

std::uint32_t view_close(MsiHandle view) {
  std::lock_guard guard(handles().lock);
  auto* v = handles().find<ViewObject>(view);
  if (v == nullptr) return kErrorInvalidHandle;
  if (!v->executed) return kErrorFunctionFailed;
  libmsi_query_close(v->query, nullptr);
  v->executed = false;
  return kErrorSuccess;
}

std::uint32_t close_handle(MsiHandle handle) {
  if (handle == 0) return kErrorSuccess;
  std::lock_guard guard(handles().lock);
  auto it = handles().objects.find(handle);
  if (it == handles().objects.end()) return kErrorInvalidHandle;
  release(it->second);
  handles().objects.erase(it);
  return kErrorSuccess;
}

std::uint32_t open_handle_count() {
  std::lock_guard guard(handles().lock);
  return static_cast<std::uint32_t>(handles().objects.size());
}

// ---- Packages -----------------------------------------------------------------

struct Package::State {
  LibmsiDatabase* db = nullptr;
  ~State() {
    if (db) g_object_unref(db);
  }
};

namespace {

std::string take_error(GError* error, std::string_view what) {
  std::string text(what);
  if (error) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return text;
}

// Rows of one query, each as its fields' texts (fields 1..columns).
Result<std::vector<std::vector<std::optional<std::string>>>, MsiError> rows(LibmsiDatabase* db, const char* sql,
                                                                            unsigned columns) {
  GError* error = nullptr;
  LibmsiQuery* query = libmsi_query_new(db, sql, &error);
  if (!query) return fail(MsiError{take_error(error, std::string("query failed: ") + sql)});
  std::vector<std::vector<std::optional<std::string>>> out;
  if (!libmsi_query_execute(query, nullptr, &error)) {
    g_object_unref(query);
    return fail(MsiError{take_error(error, std::string("query failed: ") + sql)});
  }
  while (LibmsiRecord* rec = libmsi_query_fetch(query, &error)) {
    std::vector<std::optional<std::string>> row;
    for (unsigned f = 1; f <= columns; ++f) {
      if (libmsi_record_is_null(rec, f)) {
        row.emplace_back();
      } else if (gchar* s = libmsi_record_get_string(rec, f)) {
        row.emplace_back(s);
        g_free(s);
      } else {
        row.emplace_back();
      }
    }
    out.push_back(std::move(row));
    g_object_unref(rec);
  }
  if (error) g_error_free(error);  // the end of the rows
  libmsi_query_close(query, nullptr);
  g_object_unref(query);
  return out;
}

// The long name of a "short|long" name.
std::string long_name(std::string_view name) {
  const std::size_t bar = name.find('|');
  return std::string(bar == std::string_view::npos ? name : name.substr(bar + 1));
}

bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

Package::Package() = default;
Package::~Package() = default;
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;

Result<Package, MsiError> Package::open(const std::filesystem::path& path) {
  GError* error = nullptr;
  LibmsiDatabase* db = libmsi_database_new(path.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &error);
  if (!db) return fail(MsiError{take_error(error, "not a Windows Installer package")});
  Package package;
  package.state_ = std::make_unique<State>();
  package.state_->db = db;
  return package;
}

Result<PackageSummary, MsiError> Package::summary() const {
  GError* error = nullptr;
  LibmsiSummaryInfo* si = libmsi_summary_info_new(state_->db, 0, &error);
  if (!si) return fail(MsiError{take_error(error, "no summary information")});
  auto text = [&](LibmsiProperty p) {
    GError* e = nullptr;
    const gchar* s = libmsi_summary_info_get_string(si, p, &e);
    if (e) g_error_free(e);
    return s ? std::string(s) : std::string();
  };
  PackageSummary out{text(LIBMSI_PROPERTY_TITLE),    text(LIBMSI_PROPERTY_SUBJECT),
                     text(LIBMSI_PROPERTY_AUTHOR),   text(LIBMSI_PROPERTY_COMMENTS),
                     text(LIBMSI_PROPERTY_TEMPLATE), text(LIBMSI_PROPERTY_UUID)};
  g_object_unref(si);
  return out;
}

std::optional<std::string> Package::property(std::string_view name) const {
  auto all = rows(state_->db, "SELECT `Property`, `Value` FROM `Property`", 2);
  if (!all) return std::nullopt;
  for (const auto& row : *all) {
    if (row[0] && *row[0] == name) return row[1].value_or("");
  }
  return std::nullopt;
}

Result<std::vector<PackageFile>, MsiError> Package::files(const FolderRoots& roots) const {
  auto dirs = rows(state_->db, "SELECT `Directory`, `Directory_Parent`, `DefaultDir` FROM `Directory`", 3);
  if (!dirs) return fail(dirs.error());
  struct Dir {
    std::string parent;
    std::string name;
  };
  std::map<std::string, Dir> table;
  for (const auto& row : *dirs) {
    if (!row[0]) continue;
    std::string target = row[2].value_or("");
    if (auto colon = target.find(':'); colon != std::string::npos) target.resize(colon);
    table[*row[0]] = {row[1].value_or(""), long_name(target)};
  }
  const std::map<std::string, std::string> standard = {
      {"ProgramFiles64Folder", roots.program_files},  {"ProgramFilesFolder", roots.program_files_x86},
      {"CommonAppDataFolder", roots.common_app_data}, {"LocalAppDataFolder", roots.local_app_data},
      {"AppDataFolder", roots.app_data},              {"TARGETDIR", "C:"},
  };
  std::map<std::string, std::string> resolved;
  std::function<Result<std::string, MsiError>(const std::string&, int)> resolve =
      [&](const std::string& id, int depth) -> Result<std::string, MsiError> {
    if (depth > 64) return fail(MsiError{"the folder tree loops"});
    if (auto it = resolved.find(id); it != resolved.end()) return it->second;
    std::string path;
    if (auto s = standard.find(id); s != standard.end()) {
      if (s->second.empty()) return fail(MsiError{"no place for the standard folder " + id});
      path = s->second;
    } else {
      auto it = table.find(id);
      if (it == table.end() || it->second.parent.empty() || it->second.parent == id) {
        return fail(MsiError{"unknown folder " + id});
      }
      auto parent = resolve(it->second.parent, depth + 1);
      if (!parent) return parent;
      path = *parent;
      if (it->second.name != "." && !it->second.name.empty()) {
        if (!plain_file_name(it->second.name)) return fail(MsiError{"folder name refused: " + it->second.name});
        path += "\\" + it->second.name;
      }
    }
    resolved[id] = path;
    return path;
  };

  auto components = rows(state_->db, "SELECT `Component`, `Directory_` FROM `Component`", 2);
  if (!components) return fail(components.error());
  std::map<std::string, std::string> component_dir;
  for (const auto& row : *components) {
    if (row[0] && row[1]) component_dir[*row[0]] = *row[1];
  }
  auto file_rows = rows(state_->db, "SELECT `File`, `Component_`, `FileName`, `FileSize`, `Sequence` FROM `File`", 5);
  if (!file_rows) return fail(file_rows.error());
  std::vector<PackageFile> out;
  for (const auto& row : *file_rows) {
    if (!row[0] || !row[1] || !row[2]) return fail(MsiError{"incomplete File row"});
    auto dir = component_dir.find(*row[1]);
    if (dir == component_dir.end()) return fail(MsiError{"file of an unknown component: " + *row[0]});
    auto folder = resolve(dir->second, 0);
    if (!folder) return fail(folder.error());
    PackageFile f;
    f.key = *row[0];
    f.name = long_name(*row[2]);
    if (!plain_file_name(f.name) || !plain_file_name(f.key)) return fail(MsiError{"file name refused: " + f.name});
    f.directory = *folder;
    f.size = std::strtoull(row[3].value_or("0").c_str(), nullptr, 10);
    f.sequence = static_cast<std::uint32_t>(std::strtoul(row[4].value_or("0").c_str(), nullptr, 10));
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const PackageFile& a, const PackageFile& b) { return a.sequence < b.sequence; });
  return out;
}

namespace {

struct ExtractWanted {
  const std::set<std::string>* keys;
  std::set<std::string>* found;
};

gboolean pick_file(GCabFile* file, gpointer user_data) {
  auto* wanted = static_cast<ExtractWanted*>(user_data);
  const std::string name = gcab_file_get_name(file);
  if (!wanted->keys->count(name)) return FALSE;
  wanted->found->insert(name);
  gcab_file_set_extract_name(file, name.c_str());
  return TRUE;
}

}  // namespace

Status<MsiError> Package::extract(const std::vector<PackageFile>& files, const std::filesystem::path& staging) const {
  std::set<std::string> keys;
  for (const PackageFile& f : files) keys.insert(f.key);
  std::set<std::string> found;
  auto media = rows(state_->db, "SELECT `Cabinet` FROM `Media`", 1);
  if (!media) return fail(media.error());
  for (const auto& row : *media) {
    if (!row[0] || row[0]->size() < 2 || (*row[0])[0] != '#') {
      if (row[0] && !row[0]->empty()) return fail(MsiError{"external cabinets are not read: " + *row[0]});
      continue;
    }
    const std::string stream = row[0]->substr(1);
    GError* error = nullptr;
    LibmsiQuery* query = libmsi_query_new(state_->db, "SELECT `Data` FROM `_Streams` WHERE `Name` = ?", &error);
    if (!query) return fail(MsiError{take_error(error, "no stream table")});
    LibmsiRecord* param = libmsi_record_new(1);
    libmsi_record_set_string(param, 1, stream.c_str());
    LibmsiRecord* rec = nullptr;
    if (libmsi_query_execute(query, param, &error)) rec = libmsi_query_fetch(query, &error);
    g_object_unref(param);
    if (!rec) {
      g_object_unref(query);
      return fail(MsiError{take_error(error, "cabinet stream missing: " + stream)});
    }
    GInputStream* in = libmsi_record_get_stream(rec, 1);
    GCabCabinet* cabinet = gcab_cabinet_new();
    bool ok = in && gcab_cabinet_load(cabinet, in, nullptr, &error);
    if (ok) {
      GFile* dir = g_file_new_for_path(staging.c_str());
      ExtractWanted wanted{&keys, &found};
      ok = gcab_cabinet_extract_simple(cabinet, dir, pick_file, &wanted, nullptr, &error);
      g_object_unref(dir);
    }
    g_object_unref(cabinet);
    if (in) g_object_unref(in);
    g_object_unref(rec);
    libmsi_query_close(query, nullptr);
    g_object_unref(query);
    if (!ok) return fail(MsiError{take_error(error, "cabinet unreadable: " + stream)});
  }
  for (const std::string& key : keys) {
    if (!found.count(key)) return fail(MsiError{"file missing from the cabinets: " + key});
  }
  return {};
}

// ---- Stand-in registrations -------------------------------------------------------

namespace standin {
namespace {

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

std::u16string properties_path(std::string_view code, std::string_view sid) {
  return std::u16string(kUserDataKey) + u"\\" + u16(sid) + u"\\Products\\" + u16(upper_ascii(std::string(code))) +
         u"\\InstallProperties";
}

Status<IoError> reg_failure(reg::RegError e) {
  return fail(IoError::make(IoErrorKind::kOther, std::string(reg::message(e))));
}

Status<IoError> set_string(const reg::Key& key, std::string_view name, std::string_view text) {
  auto bytes = reg::sz_bytes(text);
  if (auto s = reg::set_value(key, u16(name), reg::kRegSz, bytes); !s) return reg_failure(s.error());
  return {};
}

Status<IoError> set_dword(const reg::Key& key, std::string_view name, std::uint32_t v) {
  auto bytes = reg::dword_bytes(v);
  if (auto s = reg::set_value(key, u16(name), reg::kRegDword, bytes); !s) return reg_failure(s.error());
  return {};
}

// Deletes a key with everything below it; a missing key is fine.
void delete_tree(const reg::Key& parent, const std::u16string& path) {
  auto key = reg::open_key(parent, path, 0, reg::kKeyRead);
  if (!key) return;
  for (const std::u16string& child : subkeys(*key)) delete_tree(parent, path + u"\\" + child);
  key->close();
  (void)reg::delete_key(parent, path, 0);
}

// The root and path of the product's Uninstall entry.
std::pair<reg::Key, std::u16string> uninstall_entry(std::string_view code, std::uint32_t context,
                                                    std::string_view sid) {
  const std::u16string tail = u16(kUninstallKey) + u"\\" + u16(upper_ascii(std::string(code)));
  if (context == kContextMachine) return {reg::local_machine(), tail};
  return {reg::users(), u16(sid) + u"\\" + tail};
}

}  // namespace

Status<IoError> register_product(const ProductRegistration& p) {
  if (!is_guid(u16(p.product_code))) return fail(IoError::make(IoErrorKind::kOther, "product code is no GUID"));
  const std::string sid = p.context == kContextMachine ? std::string(kMachineSid) : p.user_sid;
  if (sid.empty()) return fail(IoError::make(IoErrorKind::kOther, "a per-user product needs a user SID"));
  (void)unregister_product(p.product_code, p.context, p.user_sid);

  auto props = reg::create_key(reg::local_machine(), properties_path(p.product_code, sid), 0, reg::kKeyAllAccess);
  if (!props) return reg_failure(props.error());
  const reg::Key& k = props->key;
  for (auto [name, text] : {std::pair<std::string_view, const std::string*>{"DisplayName", &p.product_name},
                            {"DisplayVersion", &p.version},
                            {"Publisher", &p.publisher},
                            {"InstallDate", &p.install_date},
                            {"InstallLocation", &p.install_location},
                            {"LocalPackage", &p.local_package},
                            {"UpgradeCode", &p.upgrade_code}}) {
    if (auto s = set_string(k, name, *text); !s) return s;
  }
  if (auto s = set_dword(k, "Managed", p.context == kContextUserManaged ? 1 : 0); !s) return s;
  auto files = reg::multi_sz_bytes(p.files);
  if (auto s = reg::set_value(k, u"InstalledFiles", reg::kRegMultiSz, files); !s) return reg_failure(s.error());

  auto [root, path] = uninstall_entry(p.product_code, p.context, p.user_sid);
  auto entry = reg::create_key(root, path, 0, reg::kKeyAllAccess);
  if (!entry) return reg_failure(entry.error());
  const reg::Key& u = entry->key;
  for (auto [name, text] : {std::pair<std::string_view, std::string>{"DisplayName", p.product_name},
                            {"DisplayVersion", p.version},
                            {"Publisher", p.publisher},
                            {"InstallDate", p.install_date},
                            {"InstallLocation", p.install_location},
                            {"UninstallString", "MsiExec.exe /X" + upper_ascii(p.product_code)}}) {
    if (auto s = set_string(u, name, text); !s) return s;
  }
  return set_dword(u, "WindowsInstaller", 1);
}

Result<bool, IoError> unregister_product(std::string_view product_code, std::uint32_t context,
                                         std::string_view user_sid) {
  const std::string sid = context == kContextMachine ? std::string(kMachineSid) : std::string(user_sid);
  std::u16string product = properties_path(product_code, sid);
  product.resize(product.size() - std::u16string_view(u"\\InstallProperties").size());
  const bool present = open(reg::local_machine(), product).has_value();
  delete_tree(reg::local_machine(), product);
  auto [root, path] = uninstall_entry(product_code, context, user_sid);
  delete_tree(root, path);
  return present;
}

std::vector<ProductRegistration> registered_products() {
  std::vector<ProductRegistration> out;
  for (const Entry& e : entries()) {
    auto props = open(reg::local_machine(), e.properties_path);
    if (!props) continue;
    ProductRegistration p;
    p.product_code = upper_ascii(u8(e.code));
    p.context = e.context;
    p.user_sid = u8(e.sid);
    p.product_name = string_value(*props, u"DisplayName").value_or("");
    p.version = string_value(*props, u"DisplayVersion").value_or("");
    p.publisher = string_value(*props, u"Publisher").value_or("");
    p.install_date = string_value(*props, u"InstallDate").value_or("");
    p.install_location = string_value(*props, u"InstallLocation").value_or("");
    p.local_package = string_value(*props, u"LocalPackage").value_or("");
    p.upgrade_code = string_value(*props, u"UpgradeCode").value_or("");
    if (auto v = reg::read_value(*props, u"InstalledFiles"); v && v->type == reg::kRegMultiSz) {
      std::u16string units = utf16::units_from_le_bytes(v->data);
      std::size_t at = 0;
      while (at < units.size()) {
        const std::size_t end = units.find(u'\0', at);
        if (end == at || end == std::u16string::npos) break;
        p.files.push_back(u8(std::u16string_view(units).substr(at, end - at)));
        at = end + 1;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::filesystem::path> host_path(std::string_view windows_path) {
  if (windows_path.size() < 3 || windows_path[1] != ':' || windows_path[2] != '\\' ||
      windows_path.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  for (std::string_view rest = windows_path.substr(3); !rest.empty();) {
    const std::size_t cut = rest.find('\\');
    if (rest.substr(0, cut).empty()) return std::nullopt;
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  return drives::host_path_of(windows_path);
}

std::filesystem::path behaviour_file() { return windows_directory() / "msiexec.json"; }
std::filesystem::path call_log() { return windows_directory() / "msiexec-calls.jsonl"; }
std::filesystem::path grandchild_pid_file() { return windows_directory() / "msiexec-grandchild.pid"; }

}  // namespace standin

}  // namespace ostrel::platform::msi
