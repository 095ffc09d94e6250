// The Windows registry, Win32-shaped: predefined roots, RAII key handles,
// open/create/delete, typed raw values, enumeration by index with the
// caller-capacity rules of the Win32 calls, and registry symbolic links.
//
// Every function may be called from any thread of any process that shares the
// host root; each call sees the registry as it is on disk at that moment.
//
// Stand-in model on this host (the Windows build maps straight to Reg* calls):
// - Two hives, files under host_root()/registry/: "MACHINE.hive" holds
//   HKEY_LOCAL_MACHINE, "USER.hive" holds HKEY_USERS. HKEY_CURRENT_USER is
//   HKEY_USERS\<SID of the calling process's token user> (tokens.hpp), and
//   HKEY_USERS\S-1-5-18 (the LocalSystem profile a service sees) for a
//   process without a token; HKEY_CLASSES_ROOT is
//   HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
// - Hive file format (text, one record a line, "ostrel-registry-hive 2" first
//   and "end" last, so that a file cut short at a line break is refused):
//     next-id <n>
//     key <id> <parent-id> <name> <last-write-filetime> <flags>
//     value <type> <name> <data-hex>
//   A key line is followed by its values in enumeration order; parents come
//   before children; the root key has id 1, parent 0 and the name "@".
//   Names: printable ASCII stands as is, any other UTF-16 unit and "%" and
//   "@" are written "%XXXX"; the empty name is "@". Data is lowercase hex,
//   "-" for no bytes. Flags: "-" or any of "L" (link key), "R" (reads
//   denied), "W" (writes denied).
// - Every change rewrites its hive through a temporary file, fsync and
//   rename, under flock of "<hive>.lock"; readers never see a partial file.
// - A hive that is no regular file (a link, a FIFO, a device) or larger than
//   64 MiB fails every call with kRegistryIoFailed, at once; a damaged one
//   (truncated, foreign text) with kRegistryCorrupt, and is never rewritten.
// - 32-bit view: HKLM\SOFTWARE and everything below it is redirected to
//   HKLM\SOFTWARE\WOW6432Node, except SOFTWARE\Classes (shared) and
//   SOFTWARE\WOW6432Node itself. No other key is redirected. No flag means the
//   64-bit view.
// - Key and value names compare case-insensitively (per UTF-16 unit, simple
//   upper-case mapping) and keep the case they were created with. Subkeys
//   enumerate in that case-insensitive order, values in the order they were
//   first set.
// - A link key (created with kRegOptionCreateLink) is followed through its
//   "SymbolicLinkValue" (REG_LINK, "\REGISTRY\MACHINE\..." or
//   "\REGISTRY\USER\..." in UTF-16LE) on every component of a path, except the
//   last one when kRegOptionOpenLink is given. Redirection is not applied to
//   link targets.
// - Access: only the ACL of the key being opened is checked (no traverse
//   check on the keys above it). A test marks keys with seed::deny, and
//   can make RegSetValueExW and RegFlushKey fail (fault_injection.hpp).
// - REG_EXPAND_SZ is never expanded (get_value does not treat it as REG_SZ).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::platform::registry {

// Win32 error codes as the registry calls answer them; the value is the code.
enum class RegError : std::uint32_t {
  kFileNotFound = 2,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kInvalidParameter = 87,
  // A call the build has no code for yet (ERROR_CALL_NOT_IMPLEMENTED).
  kCallNotImplemented = 120,
  kBadPathname = 161,
  kAlreadyExists = 183,
  kMoreData = 234,
  kNoMoreItems = 259,
  kRegistryCorrupt = 1015,
  kRegistryIoFailed = 1016,
  kKeyDeleted = 1018,
  kUnsupportedType = 1630,
  kCantResolveFilename = 1921,
};

// The system's text for the code.
std::string_view message(RegError error);
constexpr std::uint32_t code(RegError error) { return static_cast<std::uint32_t>(error); }

// Value types.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegLink = 6;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegResourceList = 8;
inline constexpr std::uint32_t kRegFullResourceDescriptor = 9;
inline constexpr std::uint32_t kRegResourceRequirementsList = 10;
inline constexpr std::uint32_t kRegQword = 11;

// Access rights and view flags (combined in `access`).
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyNotify = 0x0010;
inline constexpr std::uint32_t kKeyCreateLink = 0x0020;
inline constexpr std::uint32_t kKeyWow6464Key = 0x0100;
inline constexpr std::uint32_t kKeyWow6432Key = 0x0200;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kReadControl = 0x00020000;
inline constexpr std::uint32_t kWriteDac = 0x00040000;
inline constexpr std::uint32_t kWriteOwner = 0x00080000;
inline constexpr std::uint32_t kKeyRead = 0x00020019;
inline constexpr std::uint32_t kKeyWrite = 0x00020006;
inline constexpr std::uint32_t kKeyAllAccess = 0x000F003F;

// Options of open_key / create_key.
inline constexpr std::uint32_t kRegOptionNonVolatile = 0x0;
inline constexpr std::uint32_t kRegOptionVolatile = 0x1;  // kept like a non-volatile key here
inline constexpr std::uint32_t kRegOptionCreateLink = 0x2;
inline constexpr std::uint32_t kRegOptionOpenLink = 0x8;

// Type restrictions and flags of get_value (RegGetValueW).
inline constexpr std::uint32_t kRrfRtRegNone = 0x00000001;
inline constexpr std::uint32_t kRrfRtRegSz = 0x00000002;
inline constexpr std::uint32_t kRrfRtRegExpandSz = 0x00000004;
inline constexpr std::uint32_t kRrfRtRegBinary = 0x00000008;
inline constexpr std::uint32_t kRrfRtRegDword = 0x00000010;
inline constexpr std::uint32_t kRrfRtRegMultiSz = 0x00000020;
inline constexpr std::uint32_t kRrfRtRegQword = 0x00000040;
inline constexpr std::uint32_t kRrfRtAny = 0x0000FFFF;
inline constexpr std::uint32_t kRrfSubkeyWow6464Key = 0x00010000;
inline constexpr std::uint32_t kRrfSubkeyWow6432Key = 0x00020000;
inline constexpr std::uint32_t kRrfNoExpand = 0x10000000;
inline constexpr std::uint32_t kRrfZeroOnFailure = 0x20000000;

// Longest names the registry accepts, in UTF-16 units without the NUL.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;

enum class RootKey { kLocalMachine, kUsers, kCurrentUser, kClassesRoot };

// A handle of an open key, or of a predefined root. Move-only; dropping it
// closes the key (a root needs no closing). Other handles and the key itself
// are unaffected by closing.
class Key {
 public:
  Key() = default;
  static Key root(RootKey root);
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key();

  bool valid() const { return kind_ != Kind::kClosed; }
  // True for a link key opened as itself (kRegOptionOpenLink).
  bool is_link() const { return is_link_; }
  void close();

 private:
  friend struct KeyAccess;
  enum class Kind { kClosed, kRoot, kOpen };
  Kind kind_ = Kind::kClosed;
  RootKey root_ = RootKey::kLocalMachine;
  int hive_ = 0;
  std::uint64_t id_ = 0;
  std::uint32_t access_ = 0;
  bool is_link_ = false;
};

inline Key local_machine() { return Key::root(RootKey::kLocalMachine); }
inline Key users() { return Key::root(RootKey::kUsers); }
inline Key current_user() { return Key::root(RootKey::kCurrentUser); }
inline Key classes_root() { return Key::root(RootKey::kClassesRoot); }

// RegOpenKeyExW. `options` is 0 or kRegOptionOpenLink; `access` holds the
// rights and at most one view flag. An empty subkey opens `parent` again.
Result<Key, RegError> open_key(const Key& parent, std::u16string_view subkey,
                               std::uint32_t options, std::uint32_t access);

struct CreatedKey {
  Key key;
  bool created = false;  // false: an existing key was opened
};
// RegCreateKeyExW: creates the missing keys of the path. With
// kRegOptionCreateLink the last key is created as a link key (an existing key
// gives kAlreadyExists); its target is then set as the REG_LINK value
// "SymbolicLinkValue" through the returned handle.
Result<CreatedKey, RegError> create_key(const Key& parent, std::u16string_view subkey,
                                        std::uint32_t options, std::uint32_t access);

// RegDeleteKeyExW: `access` carries only the view flag. A key with subkeys is
// refused with kAccessDenied.
Status<RegError> delete_key(const Key& parent, std::u16string_view subkey, std::uint32_t access);
// Deletes the key a handle names (which needs kDelete), a link key opened as
// itself included.
Status<RegError> delete_opened_key(const Key& key);

// RegSetValueExW: stores exactly the bytes given, whatever the type.
Status<RegError> set_value(const Key& key, std::u16string_view name, std::uint32_t type,
                           std::span<const std::uint8_t> data);
// RegDeleteValueW: a missing value gives kFileNotFound.
Status<RegError> delete_value(const Key& key, std::u16string_view name);

// What a query reports, on success and also with kMoreData.
struct ValueReport {
  std::uint32_t type = 0;
  std::uint32_t data_size = 0;  // bytes copied, or bytes needed with kMoreData
};

// A caller's data buffer; std::nullopt asks for type and size only.
using DataBuffer = std::optional<std::span<std::uint8_t>>;

// RegQueryValueExW. With a buffer too small: kMoreData, the report carries the
// type and the needed size, the buffer is left alone. `report` may be null.
Status<RegError> query_value(const Key& key, std::u16string_view name, DataBuffer data,
                             ValueReport* report);

// RegGetValueW: opens `subkey` of `key` (empty: the key itself; view from
// kRrfSubkeyWow64* flags), restricts the type by the kRrfRt* bits (mismatch:
// kUnsupportedType) and returns strings with a NUL unit ensured at the end
// (the needed size counts it). kRrfZeroOnFailure zeroes the buffer on failure.
Status<RegError> get_value(const Key& key, std::u16string_view subkey, std::u16string_view name,
                           std::uint32_t flags, DataBuffer data, ValueReport* report);

struct Value {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};
// Reads a whole value, however large.
Result<Value, RegError> read_value(const Key& key, std::u16string_view name);

struct EnumValueReport {
  std::uint32_t name_length = 0;  // units without the NUL (needed length with kMoreData)
  std::uint32_t type = 0;
  std::uint32_t data_size = 0;    // bytes copied, or needed with kMoreData
};
// RegEnumValueW. `name` is the caller's buffer, its size in units counting
// the NUL. A name that does not fit gives kMoreData with the buffer untouched;
// a name that fits is stored NUL-terminated even when the data then does not
// fit (kMoreData, report with the needed data size). Past the end:
// kNoMoreItems. `report` may be null.
Status<RegError> enum_value(const Key& key, std::uint32_t index, std::span<char16_t> name,
                            DataBuffer data, EnumValueReport* report);

// RegEnumKeyExW with the same name-buffer rules; `name_length` (may be null)
// receives the units stored, or the needed units with kMoreData.
Status<RegError> enum_key(const Key& key, std::uint32_t index, std::span<char16_t> name,
                          std::uint32_t* name_length);

// The names of every subkey, in enumeration order (enum_key until it ends).
std::vector<std::u16string> subkey_names(const Key& key);

struct KeyInfo {
  std::uint32_t subkeys = 0;
  std::uint32_t max_subkey_name_length = 0;  // units without the NUL
  std::uint32_t values = 0;
  std::uint32_t max_value_name_length = 0;   // units without the NUL
  std::uint32_t max_value_data_size = 0;     // bytes
  std::uint64_t last_write_time = 0;         // FILETIME: 100 ns units since 1601-01-01 UTC
};
// RegQueryInfoKeyW (needs kKeyQueryValue).
Result<KeyInfo, RegError> query_info_key(const Key& key);

// RegFlushKey: every change is already on disk when its call returns.
Status<RegError> flush_key(const Key& key);

// Bytes of a REG_MULTI_SZ: each string in UTF-16LE followed by one NUL unit,
// then one more NUL unit; an empty list is two NUL units. Strings are UTF-8
// (ill-formed sequences become U+FFFD).
std::vector<std::uint8_t> multi_sz_bytes(const std::vector<std::string>& strings);
// Bytes of a REG_SZ: the UTF-8 text in UTF-16LE and one NUL unit.
std::vector<std::uint8_t> sz_bytes(std::string_view text);
// Bytes of a REG_DWORD / REG_QWORD (little-endian).
std::vector<std::uint8_t> dword_bytes(std::uint32_t value);
std::vector<std::uint8_t> qword_bytes(std::uint64_t value);

// Building registry state from tests, tools and set-up code. Paths are UTF-8,
// components separated by backslashes; `view` is 0, kKeyWow6464Key or
// kKeyWow6432Key. Missing keys on the way are created.
namespace seed {

Status<RegError> key(RootKey root, std::string_view path, std::uint32_t view = 0);
Status<RegError> value(RootKey root, std::string_view path, std::string_view name,
                       std::uint32_t type, std::span<const std::uint8_t> data,
                       std::uint32_t view = 0);
Status<RegError> string_value(RootKey root, std::string_view path, std::string_view name,
                              std::string_view text, std::uint32_t view = 0);
Status<RegError> dword_value(RootKey root, std::string_view path, std::string_view name,
                             std::uint32_t number, std::uint32_t view = 0);
Status<RegError> multi_sz_value(RootKey root, std::string_view path, std::string_view name,
                                const std::vector<std::string>& strings, std::uint32_t view = 0);
// Creates the link key `path` pointing at `target_path` under `target_root`.
Status<RegError> link(RootKey root, std::string_view path, RootKey target_root,
                      std::string_view target_path, std::uint32_t view = 0);

// Marks a key (a link key as itself) so that opening it for reading and/or
// writing fails with kAccessDenied; false/false lifts the marks. On Windows
// the mark is a deny entry for Everyone at the head of the key's DACL (its
// owner keeps READ_CONTROL and WRITE_DAC, so it can lift the mark).
struct Denial {
  bool read = false;
  bool write = false;
};
Status<RegError> deny(RootKey root, std::string_view path, Denial denial, std::uint32_t view = 0);

}  // namespace seed

namespace test_hooks {
// Runs `hook` with the subkey text at the start of every open_key this
// process calls, before the registry is read and outside every lock of the
// stand-in, so that a test can change a key between two opens. An empty
// function clears it.
void before_open_key(std::function<void(std::u16string_view subkey)> hook);
}  // namespace test_hooks

}  // namespace ostrel::platform::registry
