#include "operations/agent_mutation/validation.hpp"

#include <algorithm>
#include <array>

#include "base/encoding.hpp"
#include "operations/agent_lookup/access_scope.hpp"
#include "ostrel/platform/unicode.hpp"

namespace ostrel::core::agent_mutation {
namespace {

constexpr std::uint64_t kMaxDword = 4294967295ULL;
constexpr std::size_t kMaxQwordTextBytes = 20;


// Unicode general category Cc in UTF-8: C0 controls, DEL and the C1 range
// U+0080..U+009F (encoded C2 80..C2 9F).
using platform::has_control_character;

using json::string_member;

bool integer_member_in(const json::Value& object, std::string_view key, std::uint64_t low,
                       std::uint64_t high) {
  const json::Value* v = object.find(key);
  if (v == nullptr) return true;
  const auto n = non_negative_integer(*v);
  return n && *n >= low && *n <= high;
}

bool only_keys(const json::Object& object, std::initializer_list<std::string_view> allowed) {
  return std::all_of(object.begin(), object.end(), [&](const json::Member& m) {
    return std::find(allowed.begin(), allowed.end(), m.key) != allowed.end();
  });
}

bool bare_drive_root(std::string_view path) { return path.size() == kMinPathBytes; }

bool optional_bool(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v == nullptr || v->is_bool();
}

bool base64_within(const std::string* text, std::size_t max_bytes) {
  if (text == nullptr) return false;
  const auto decoded = encoding::base64_decode(*text);
  return decoded && decoded->size() <= max_bytes;
}

Refusal refuse() { return kInvalidArguments; }

Refusal files_list(const json::Value& args) {
  const std::string* path = string_member(args, "path");
  if (path == nullptr || !valid_file_path(*path)) return refuse();
  if (!integer_member_in(args, "max_entries", 1, kMaxListEntries)) return refuse();
  if (!only_keys(args.as_object(), {"path", "max_entries"})) return refuse();
  return std::nullopt;
}

Refusal files_read(const json::Value& args) {
  const std::string* path = string_member(args, "path");
  if (path == nullptr || !valid_file_path(*path)) return refuse();
  if (!integer_member_in(args, "offset", 0, kMaxReadOffset)) return refuse();
  if (!integer_member_in(args, "length", 1, kMaxReadLength)) return refuse();
  if (!only_keys(args.as_object(), {"path", "offset", "length"})) return refuse();
  return std::nullopt;
}

Refusal files_write(const json::Value& args) {
  const json::Object& object = args.as_object();
  const std::string* action = string_member(args, "action");
  const std::string* path = string_member(args, "path");
  if (action == nullptr || path == nullptr || !valid_file_path(*path)) return refuse();
  if (bare_drive_root(*path)) return refuse();
  if (*action == "write") {
    if (!optional_keys(object, {"action", "path", "content_base64", "overwrite"},
                       {"action", "path", "content_base64"})) {
      return refuse();
    }
    if (!optional_bool(args, "overwrite")) return refuse();
    if (!base64_within(string_member(args, "content_base64"), kMaxContentBytes)) return refuse();
    return std::nullopt;
  }
  if (*action == "mkdir" || *action == "delete") {
    if (!optional_keys(object, {"action", "path"}, {"action", "path"})) return refuse();
    return std::nullopt;
  }
  if (*action == "move") {
    if (!optional_keys(object, {"action", "path", "destination", "overwrite"},
                       {"action", "path", "destination"})) {
      return refuse();
    }
    if (!optional_bool(args, "overwrite")) return refuse();
    const std::string* destination = string_member(args, "destination");
    if (destination == nullptr || !valid_file_path(*destination) || bare_drive_root(*destination)) {
      return refuse();
    }
    return std::nullopt;
  }
  return refuse();
}

Refusal commands_run(const json::Value& args) {
  const json::Object& object = args.as_object();
  if (!optional_keys(object, {"command", "timeout_seconds"}, {"command"})) return refuse();
  const std::string* command = string_member(args, "command");
  if (command == nullptr || command->size() > kMaxCommandBytes) return refuse();
  if (command->find('\0') != std::string::npos) return refuse();
  if (platform::trim_unicode_white_space(*command).empty()) return refuse();
  if (!integer_member_in(args, "timeout_seconds", 1, kMaxCommandTimeoutSeconds)) return refuse();
  return std::nullopt;
}

Refusal registry_write(const json::Value& args, bool device) {
  if (!only_keys(args.as_object(), {"action", "hive", "key", "view", "value_name", "type", "value"})) {
    return refuse();
  }
  const std::string* action = string_member(args, "action");
  const std::string* hive = string_member(args, "hive");
  const std::string* key = string_member(args, "key");
  const std::string* view = string_member(args, "view");
  const std::string* name = string_member(args, "value_name");
  if (action == nullptr || hive == nullptr || key == nullptr || view == nullptr || name == nullptr) {
    return refuse();
  }
  if (*hive != "HKLM" && *hive != "HKU") return refuse();
  if (*view != "32" && *view != "64") return refuse();
  if (!valid_registry_key_for_mode(*key, device)) return refuse();
  if (name->size() > kMaxValueNameBytes || has_control_character(*name)) return refuse();
  if (!device && sensitive_registry_component(*name)) return refuse();
  const json::Value* type = args.find("type");
  const json::Value* value = args.find("value");
  if (*action == "delete_value") {
    if (type != nullptr || value != nullptr) return refuse();
    return std::nullopt;
  }
  if (*action == "set_value") {
    if (type == nullptr || value == nullptr || !type->is_string()) return refuse();
    return validate_registry_value(type->as_string(), *value);
  }
  return refuse();
}

bool string_without_nul(const json::Value& v) {
  return v.is_string() && v.as_string().find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::uint64_t> non_negative_integer(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  const json::Number& n = value.as_number();
  if (n.form() != json::Number::Form::kUnsigned || !n.integer_text()) return std::nullopt;
  return n.unsigned_value();
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte
    units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

Refusal validate_arguments_for_mode(std::string_view tool, const json::Value& arguments, bool device) {
  if (!arguments.is_object()) return kInvalidArguments;
  if (tool == "files.list") return files_list(arguments);
  if (tool == "files.read") return files_read(arguments);
  if (tool == "files.write") return files_write(arguments);
  if (tool == "commands.run") return commands_run(arguments);
  if (tool == "registry.write") return registry_write(arguments, device);
  return kUnsupportedTool;
}

bool validate_roots(const std::vector<std::string>& registry_roots,
                    const std::vector<std::string>& file_roots) {
  if (registry_roots.size() > kMaxRoots || file_roots.size() > kMaxRoots) return false;
  for (const std::string& root : registry_roots) {
    const std::size_t cut = root.find('\\');
    if (cut == std::string::npos) return false;
    const std::string_view hive = std::string_view(root).substr(0, cut);
    if (hive != "HKLM" && hive != "HKU") return false;
    if (!valid_registry_key_for_mode(std::string_view(root).substr(cut + 1), true)) return false;
  }
  return std::all_of(file_roots.begin(), file_roots.end(),
                     [](const std::string& root) { return valid_file_path(root); });
}

bool valid_file_path(std::string_view path) {
  if (path.size() < kMinPathBytes || path.size() > kMaxPathBytes) return false;
  if (!platform::is_ascii_letter(path[0]) || path[1] != ':' || path[2] != '\\') return false;
  if (path.find('/') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  if (path.size() == kMinPathBytes) return true;
  std::string_view rest = path.substr(kMinPathBytes);
  while (true) {
    const std::size_t cut = rest.find('\\');
    if (!valid_file_component(rest.substr(0, cut))) return false;
    if (cut == std::string_view::npos) return true;
    rest.remove_prefix(cut + 1);
  }
}

bool valid_file_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.back() == ' ' || component.back() == '.') return false;
  if (has_control_character(component)) return false;
  if (component.find_first_of("\"*:<>?\\|") != std::string_view::npos) return false;
  const std::string stem = encoding::ascii_uppercase(component.substr(0, component.find('.')));
  if (stem.empty()) return true;
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"}) {
    if (stem == reserved) return false;
  }
  const std::string_view prefix = std::string_view(stem).substr(0, 3);
  if (prefix == "COM" || prefix == "LPT") {
    const std::string_view digit = std::string_view(stem).substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return false;
    // Superscript one, two and three.
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return false;
  }
  return true;
}

bool file_root_covers(const std::vector<std::string>& roots, std::string_view path) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    if (root.size() >= path.size()) return false;
    if (!encoding::equals_ignoring_ascii_case(path.substr(0, root.size()), root)) return false;
    return (!root.empty() && root.back() == '\\') || path[root.size()] == '\\';
  });
}

bool registry_root_covers(const std::vector<std::string>& roots, std::string_view hive,
                          std::string_view key) {
  return agent_lookup::registry_root_covers(roots, hive, key);
}

bool valid_registry_key_for_mode(std::string_view key, bool device) {
  if (key.empty() || key.size() > kMaxRegistryKeyBytes) return false;
  if (key.front() == '\\' || key.back() == '\\') return false;
  if (key.find('/') != std::string_view::npos || has_control_character(key)) return false;
  while (true) {
    const std::size_t cut = key.find('\\');
    const std::string_view component = key.substr(0, cut);
    if (component.empty() || component == "." || component == "..") return false;
    if (!device && sensitive_registry_component(component)) return false;
    if (cut == std::string_view::npos) return true;
    key.remove_prefix(cut + 1);
  }
}

bool sensitive_registry_component(std::string_view component) {
  return agent_lookup::is_sensitive_registry_component(component);
}

Refusal validate_registry_value(std::string_view type, const json::Value& value) {
  if (type == "dword") {
    const auto n = non_negative_integer(value);
    return n && *n <= kMaxDword ? Refusal{} : refuse();
  }
  if (type == "qword") {
    if (!value.is_string()) return refuse();
    const std::string& text = value.as_string();
    if (text.empty() || text.size() > kMaxQwordTextBytes) return refuse();
    return encoding::parse_unsigned(text) ? Refusal{} : refuse();
  }
  if (type == "string" || type == "expand_string") {
    if (!string_without_nul(value)) return refuse();
    return utf16_length(value.as_string()) <= kMaxStringUnits ? Refusal{} : refuse();
  }
  if (type == "binary") {
    return value.is_string() && base64_within(&value.as_string(), kMaxContentBytes) ? Refusal{} : refuse();
  }
  if (type == "multi_string") {
    if (!value.is_array() || value.as_array().empty()) return refuse();
    std::size_t units = 0;
    for (const json::Value& element : value.as_array()) {
      if (!string_without_nul(element)) return refuse();
      units += utf16_length(element.as_string()) + 1;
      if (units > kMaxStringUnits) return refuse();
    }
    return std::nullopt;
  }
  return refuse();
}

bool optional_keys(const json::Object& object, std::initializer_list<std::string_view> allowed,
                   std::initializer_list<std::string_view> required) {
  if (object.empty()) return false;
  for (std::string_view name : required) {
    if (std::none_of(object.begin(), object.end(), [&](const json::Member& m) { return m.key == name; })) {
      return false;
    }
  }
  return only_keys(object, allowed);
}

}  // namespace ostrel::core::agent_mutation
