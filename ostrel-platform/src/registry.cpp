// The host-independent part of the registry facility: the error texts, the
// value byte builders and the seeding helpers over create_key and set_value.
#include "ostrel/platform/registry.hpp"

#include "ostrel/platform/utf16.hpp"

namespace ostrel::platform::registry {

std::string_view message(RegError error) {
  switch (error) {
    case RegError::kFileNotFound: return "The system cannot find the file specified.";
    case RegError::kAccessDenied: return "Access is denied.";
    case RegError::kInvalidHandle: return "The handle is invalid.";
    case RegError::kInvalidParameter: return "The parameter is incorrect.";
    case RegError::kCallNotImplemented: return "This function is not supported on this system.";
    case RegError::kBadPathname: return "The specified path is invalid.";
    case RegError::kAlreadyExists: return "Cannot create a file when that file already exists.";
    case RegError::kMoreData: return "More data is available.";
    case RegError::kNoMoreItems: return "No more data is available.";
    case RegError::kRegistryCorrupt:
      return "The structure of one of the files containing registry data is corrupt.";
    case RegError::kRegistryIoFailed:
      return "An I/O operation initiated by the registry failed unrecoverably.";
    case RegError::kKeyDeleted:
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case RegError::kUnsupportedType: return "Data of this type is not supported.";
    case RegError::kCantResolveFilename: return "The name of the file cannot be resolved by the system.";
  }
  return "Unknown registry error.";
}

// ---------------------------------------------------------------- handles

std::vector<std::u16string> subkey_names(const Key& key) {
  std::vector<std::u16string> names;
  char16_t name[kMaxKeyNameLength + 1];
  for (std::uint32_t i = 0;; ++i) {
    std::uint32_t length = 0;
    if (!enum_key(key, i, name, &length)) break;
    names.emplace_back(name, length);
  }
  return names;
}

std::vector<std::uint8_t> multi_sz_bytes(const std::vector<std::string>& strings) {
  std::u16string units;
  for (const auto& s : strings) {
    units += utf16::from_utf8_lossy(s);
    units.push_back(u'\0');
  }
  if (strings.empty()) units.push_back(u'\0');
  units.push_back(u'\0');
  return utf16::le_bytes(units);
}

std::vector<std::uint8_t> sz_bytes(std::string_view text) {
  std::u16string units = utf16::from_utf8_lossy(text);
  units.push_back(u'\0');
  return utf16::le_bytes(units);
}

std::vector<std::uint8_t> dword_bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::vector<std::uint8_t> qword_bytes(std::uint64_t value) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

namespace seed {

Status<RegError> key(RootKey root, std::string_view path, std::uint32_t view) {
  auto created = create_key(Key::root(root), utf16::from_utf8_lossy(path), 0, kKeyAllAccess | view);
  if (!created) return fail(created.error());
  return {};
}

Status<RegError> value(RootKey root, std::string_view path, std::string_view name,
                       std::uint32_t type, std::span<const std::uint8_t> data, std::uint32_t view) {
  auto created = create_key(Key::root(root), utf16::from_utf8_lossy(path), 0, kKeyAllAccess | view);
  if (!created) return fail(created.error());
  return set_value(created->key, utf16::from_utf8_lossy(name), type, data);
}

Status<RegError> string_value(RootKey root, std::string_view path, std::string_view name,
                              std::string_view text, std::uint32_t view) {
  return value(root, path, name, kRegSz, sz_bytes(text), view);
}

Status<RegError> dword_value(RootKey root, std::string_view path, std::string_view name,
                             std::uint32_t number, std::uint32_t view) {
  return value(root, path, name, kRegDword, dword_bytes(number), view);
}

Status<RegError> multi_sz_value(RootKey root, std::string_view path, std::string_view name,
                                const std::vector<std::string>& strings, std::uint32_t view) {
  return value(root, path, name, kRegMultiSz, multi_sz_bytes(strings), view);
}

}  // namespace seed

}  // namespace ostrel::platform::registry
