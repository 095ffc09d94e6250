// The file tools of windows_mutation on the drive-letter file facility.
#include <array>
#include <optional>
#include <utility>

#include "base/encoding.hpp"
#include "base/saturating.hpp"
#include "operations/agent_mutation/validation.hpp"
#include "operations/agent_mutation/windows_mutation.hpp"
#include "operations/authorization_recheck.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/utf16.hpp"
#include "trust/digest.hpp"

namespace ostrel::core::agent_mutation::windows_mutation {
namespace {

namespace df = platform::drive_files;

constexpr std::uint32_t kPinShare = df::kShareRead | df::kShareWrite;
// Share modes bind only handles with a data right: an attribute-only pin
// would refuse no one the delete access a rename of the folder needs.
constexpr std::uint32_t kPinAccess = df::kFileListDirectory | df::kFileReadAttributes;
constexpr std::uint32_t kPinFlags = df::kFlagBackupSemantics | df::kFlagOpenReparsePoint;
constexpr std::uint32_t kDeleteAccess = df::kDelete | df::kFileReadAttributes;  // 0x10080
constexpr std::uint32_t kNameSurrogateBit = 0x20000000;
constexpr std::string_view kStagingPrefix = "\\.ostrel-mutation-";

Failure failed(std::string_view code) { return {std::string(kFailedWord), std::string(code)}; }
Failure cancelled() { return {std::string(kCancelledWord), std::string(kAuthorizationLost)}; }

std::u16string wide(std::string_view path) { return platform::utf16::from_utf8_lossy(path); }

using json::string_member;
using json::unsigned_member;

bool flag_set(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Milliseconds since 1970 of a FILETIME; null before 1970.
json::Value unix_ms(std::uint64_t file_time) {
  const auto ms = platform::unix_ms_of_file_time(file_time);
  return ms ? json::Value(*ms) : json::Value(nullptr);
}

// The folder part of a resolved path: everything before its last "\".
std::string_view folder_of(std::string_view resolved) { return resolved.substr(0, resolved.rfind('\\')); }

json::Value path_result(std::string_view action, std::string_view requested, std::string_view resolved) {
  return json::Object{{"action", action},
                      {"path", requested},
                      {"requested_path", requested},
                      {"resolved_path", resolved},
                      {"status", "completed"}};
}

// The staging file's name beside the target.
std::optional<std::string> staging_name(std::string_view resolved) {
  std::array<std::uint8_t, 8> random{};
  if (!platform::try_fill_random(random)) return std::nullopt;
  std::string name(folder_of(resolved));
  name += kStagingPrefix;
  name += encoding::hex_lower(random);
  name += ".tmp";
  return name;
}

Outcome write_action(const json::Value& arguments, std::string_view requested, const std::string& resolved,
                     std::optional<Handle> leaf, const Reauthorize& reauthorize) {
  const std::string* content_text = string_member(arguments, "content_base64");
  const auto content = content_text != nullptr ? encoding::base64_decode(*content_text) : std::nullopt;
  if (!content) return fail(failed("invalid_arguments"));
  const bool overwrite = flag_set(arguments, "overwrite");
  if (leaf && !overwrite) return fail(failed("destination_exists"));
  leaf.reset();
  if (!reauthorize()) return fail(cancelled());
  const auto staging_path = staging_name(resolved);
  if (!staging_path) return fail(failed("temporary_name_unavailable"));
  // The staging file stays open, without write sharing, until the rename
  // publishes it: nobody can change its bytes while the server is asked.
  auto staging = df::create_file(wide(*staging_path), df::kFileGenericWrite | df::kDelete, df::kShareRead,
                                 df::kCreateNew, df::kAttributeNormal);
  if (!staging) return fail(failed("staging_create_failed"));
  auto discard = [&](Failure f) -> Outcome {
    (void)df::delete_by_handle(*staging);
    return fail(std::move(f));
  };
  if (!reauthorize()) return discard(cancelled());
  auto written = df::write_file(*staging, *content);
  if (!written || *written != content->size()) return discard(failed("staging_write_failed"));
  if (!reauthorize()) return discard(cancelled());
  if (!df::flush_file_buffers(*staging).ok()) return discard(failed("staging_write_failed"));
  if (!reauthorize()) return discard(cancelled());
  if (!rename_opened_leaf(*staging, resolved, overwrite)) return discard(failed("atomic_publish_failed"));
  json::Value result = path_result("write", requested, resolved);
  json::set_member(result.as_object(), "bytes_written", content->size());
  json::set_member(result.as_object(), "sha256", sha256_hex(*content));
  json::sort_by_key(result.as_object());
  return result;
}

Outcome move_action(const json::Value& arguments, std::string_view requested,
                    const std::vector<std::string>& roots, bool device, const Reauthorize& reauthorize) {
  const std::string* destination = string_member(arguments, "destination");
  if (destination == nullptr) return fail(failed("invalid_arguments"));
  auto source = resolve_parent_target(requested);
  if (!source) return fail(std::move(source).error());
  auto target = resolve_parent_target(*destination);
  if (!target) return fail(std::move(target).error());
  if (source->size() == 3 || target->size() == 3) return fail(failed("drive_root_not_allowed"));
  if (encoding::ascii_lower((*source)[0]) != encoding::ascii_lower((*target)[0])) {
    return fail(failed("cross_volume_move_unsupported"));
  }
  if (encoding::equals_ignoring_ascii_case(*source, *target)) return fail(failed("source_and_destination_match"));
  if (!device && (!file_root_covers(roots, *source) || !file_root_covers(roots, *target))) {
    return fail(failed("out_of_scope"));
  }
  auto source_pins = pin_parent_chain(*source);
  if (!source_pins) return fail(std::move(source_pins).error());
  auto target_pins = pin_parent_chain(*target);
  if (!target_pins) return fail(std::move(target_pins).error());
  auto source_leaf = leaf_handle_with_access(*source, true, kDeleteAccess);
  if (!source_leaf) return fail(std::move(source_leaf).error());
  if (!*source_leaf) return fail(failed("source_unavailable"));
  auto target_leaf = leaf_handle_with_access(*target, true, df::kFileReadAttributes);
  if (!target_leaf) return fail(std::move(target_leaf).error());
  const bool overwrite = flag_set(arguments, "overwrite");
  if (*target_leaf) {
    if (!overwrite) return fail(failed("destination_exists"));
    target_leaf->reset();
  }
  if (!reauthorize()) return fail(cancelled());
  if (!rename_opened_leaf(**source_leaf, *target, overwrite)) return fail(failed("move_failed"));
  json::Value result = path_result("move", requested, *source);
  json::set_member(result.as_object(), "requested_destination", *destination);
  json::set_member(result.as_object(), "resolved_destination", *target);
  json::sort_by_key(result.as_object());
  return result;
}

}  // namespace

Result<std::string, Failure> canonical_local_path(std::string_view path) {
  std::u16string final_name;
  {
    auto handle = df::create_file(wide(path), 0, df::kShareRead | df::kShareWrite | df::kShareDelete,
                                  df::kOpenExisting, df::kFlagBackupSemantics);
    if (!handle) return fail(failed("path_unavailable"));
    auto name = df::final_path_name(*handle);
    if (!name) return fail(failed("path_unavailable"));
    final_name = std::move(name).value();
  }
  std::string canonical = platform::utf16::to_utf8_lossy(final_name);
  if (canonical.rfind("\\\\?\\", 0) == 0) canonical.erase(0, 4);
  if (!valid_file_path(canonical)) return fail(failed("network_or_non_drive_path_denied"));
  const std::string root = canonical.substr(0, 1) + ":\\";
  using platform::drives::DriveType;
  const DriveType type = platform::drives::drive_type(root);
  if (type == DriveType::kUnknown || type == DriveType::kNoRootDir || type == DriveType::kRemote) {
    return fail(failed("network_or_nonlocal_drive_denied"));
  }
  return canonical;
}

Result<std::string, Failure> resolve_parent_target(std::string_view path) {
  const std::size_t cut = path.rfind('\\');
  std::string parent(path.substr(0, cut == std::string_view::npos ? 0 : cut));
  const std::string_view leaf = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (parent.size() == 2 && parent[1] == ':') parent += '\\';
  auto canonical = canonical_local_path(parent);
  if (!canonical) return fail(std::move(canonical).error());
  std::string out = std::move(canonical).value();
  while (!out.empty() && out.back() == '\\') out.pop_back();
  out += '\\';
  out += leaf;
  return out;
}

Result<Handle, Failure> open_directory(std::string_view path) {
  const std::u16string name = wide(path);
  auto handle = df::create_file(name, kPinAccess, kPinShare, df::kOpenExisting, kPinFlags);
  if (!handle) return fail(failed("path_unavailable"));
  auto attributes = df::get_file_attributes(name);
  if (!attributes || (*attributes & (df::kAttributeReparsePoint | df::kAttributeDirectory)) != df::kAttributeDirectory) {
    return fail(failed("reparse_or_non_directory_component"));
  }
  return std::move(handle).value();
}

Result<std::vector<Handle>, Failure> pin_parent_chain(std::string_view resolved) {
  std::vector<Handle> chain;
  auto root = open_directory(resolved.substr(0, 3));
  if (!root) return fail(std::move(root).error());
  chain.push_back(std::move(root).value());
  std::string prefix(resolved.substr(0, 3));
  std::string_view rest = resolved.size() > 3 ? resolved.substr(3) : std::string_view();
  while (true) {
    const std::size_t cut = rest.find('\\');
    if (cut == std::string_view::npos) break;  // the last piece is the target itself
    prefix.append(rest.substr(0, cut)).append(1, '\\');
    std::string folder = prefix;
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
    auto pinned = open_directory(folder);
    if (!pinned) return fail(std::move(pinned).error());
    chain.push_back(std::move(pinned).value());
    rest.remove_prefix(cut + 1);
  }
  return chain;
}

Result<std::optional<Handle>, Failure> leaf_handle_with_access(std::string_view path, bool admit,
                                                                std::uint32_t access) {
  const std::u16string name = wide(path);
  auto handle = df::create_file(name, access, kPinShare, df::kOpenExisting, kPinFlags);
  if (!handle) return std::optional<Handle>();
  auto attributes = df::get_file_attributes(name);
  if (!attributes) return fail(failed("reparse_point_not_allowed"));
  if (!admit && (*attributes & df::kAttributeReparsePoint) != 0) return fail(failed("reparse_point_not_allowed"));
  return std::optional<Handle>(std::move(handle).value());
}

bool rename_opened_leaf(const Handle& handle, std::string_view destination, bool replace) {
  return df::rename_by_handle(handle, wide(destination), replace).ok();
}

Outcome file(const json::Value& arguments, const std::vector<std::string>& file_roots, bool device,
             const Reauthorize& reauthorize) {
  const std::string* action = string_member(arguments, "action");
  const std::string* path = string_member(arguments, "path");
  if (action == nullptr || path == nullptr) return fail(failed("invalid_arguments"));
  if (*action == "move") return move_action(arguments, *path, file_roots, device, reauthorize);

  const bool by_parent = *action == "mkdir" || *action == "delete";
  Result<std::string, Failure> resolved = by_parent ? resolve_parent_target(*path) : canonical_local_path(*path);
  if (!resolved && !by_parent) resolved = resolve_parent_target(*path);
  if (!resolved) return fail(std::move(resolved).error());
  if (!device && !file_root_covers(file_roots, *resolved)) return fail(failed("out_of_scope"));
  auto pins = pin_parent_chain(*resolved);
  if (!pins) return fail(std::move(pins).error());
  auto leaf = leaf_handle_with_access(*resolved, true, *action == "delete" ? kDeleteAccess : df::kFileReadAttributes);
  if (!leaf) return fail(std::move(leaf).error());

  if (*action == "write") return write_action(arguments, *path, *resolved, std::move(*leaf), reauthorize);
  if (*action == "mkdir") {
    if (*leaf) return fail(failed("destination_exists"));
    if (!reauthorize()) return fail(cancelled());
    if (!df::create_directory(wide(*resolved)).ok()) return fail(failed("directory_create_failed"));
    return path_result("mkdir", *path, *resolved);
  }
  if (*action == "delete") {
    if (!*leaf) return fail(failed("path_unavailable"));
    if (!df::get_file_attributes(wide(*resolved))) return fail(failed("path_unavailable"));
    if (!reauthorize()) return fail(cancelled());
    if (!df::delete_by_handle(**leaf).ok()) return fail(failed("delete_failed"));
    return path_result("delete", *path, *resolved);
  }
  return fail(failed("invalid_arguments"));
}

Outcome list(const json::Value& arguments, const Reauthorize& reauthorize) {
  const std::string* path = string_member(arguments, "path");
  if (path == nullptr) return fail(failed("invalid_arguments"));
  auto canonical = canonical_local_path(*path);
  if (!canonical) return fail(std::move(canonical).error());
  auto pins = pin_parent_chain(*canonical);
  if (!pins) return fail(std::move(pins).error());
  auto directory = leaf_handle_with_access(*canonical, false, df::kFileReadAttributes);
  if (!directory) return fail(std::move(directory).error());
  if (!*directory) return fail(failed("path_unavailable"));
  const std::u16string folder = wide(*canonical);
  auto attributes = df::get_file_attributes(folder);
  if (!attributes || (*attributes & df::kAttributeDirectory) == 0) return fail(failed("not_a_directory"));
  if ((*attributes & df::kAttributeReparsePoint) != 0) return fail(failed("unsupported_reparse_point"));
  const std::uint64_t limit = std::clamp<std::uint64_t>(unsigned_member(arguments, "max_entries").value_or(kMaxListEntries),
                                                        1, kMaxListEntries);
  if (!reauthorize()) return fail(cancelled());
  auto found = df::find_first_file(folder);
  if (!found) return fail(failed("directory_unavailable"));

  std::u16string prefix = folder;
  if (prefix.back() != u'\\') prefix += u'\\';
  json::Array entries;
  // Only limit + 1 entries are read: enough to tell whether more exist.
  for (std::uint64_t taken = 0; taken <= limit; ++taken) {
    auto next = found->next();
    if (!next) return fail(failed("directory_entry_unavailable"));
    if (!*next) break;
    const df::FileData& entry = **next;
    if (entry.name.empty() || entry.name.find_first_of(std::u16string_view(u"\\/\0", 3)) != std::u16string::npos) {
      continue;
    }
    const std::string_view type = (entry.attributes & df::kAttributeReparsePoint) != 0 &&
                                          (entry.reparse_tag & kNameSurrogateBit) != 0
                                      ? "symlink"
                                  : (entry.attributes & df::kAttributeDirectory) != 0 ? "directory"
                                                                                      : "file";
    json::Value size = nullptr;
    json::Value modified = nullptr;
    if (auto own = df::get_file_attributes_ex(prefix + entry.name)) {
      modified = unix_ms(own->last_write_time);
      if (type == "file") size = own->size;
    }
    entries.push_back(json::Object{{"modified_at_ms", std::move(modified)},
                                   {"name", platform::utf16::to_utf8_lossy(entry.name)},
                                   {"size_bytes", std::move(size)},
                                   {"type", type}});
  }
  const bool truncated = entries.size() > limit;
  if (truncated) entries.resize(limit);
  if (!reauthorize()) return fail(cancelled());
  directory->reset();
  return json::Value(json::Object{{"entries", std::move(entries)},
                                  {"path", *path},
                                  {"requested_path", *path},
                                  {"resolved_path", *canonical},
                                  {"status", "available"},
                                  {"truncated", truncated}});
}

Outcome read(const json::Value& arguments, const Reauthorize& reauthorize) {
  const std::string* path = string_member(arguments, "path");
  if (path == nullptr) return fail(failed("invalid_arguments"));
  auto canonical = canonical_local_path(*path);
  if (!canonical) return fail(std::move(canonical).error());
  auto pins = pin_parent_chain(*canonical);
  if (!pins) return fail(std::move(pins).error());
  const std::u16string name = wide(*canonical);
  auto file = df::create_file(name, df::kFileGenericRead, kPinShare, df::kOpenExisting, df::kFlagOpenReparsePoint);
  if (!file) return fail(failed("file_unavailable"));
  auto attributes = df::get_file_attributes(name);
  if (!attributes || (*attributes & (df::kAttributeReparsePoint | df::kAttributeDirectory)) != 0) {
    return fail(failed("unsupported_reparse_or_non_file"));
  }
  auto info = df::file_information(*file);
  if (!info) return fail(failed("file_unavailable"));
  const std::uint64_t size = info->size;
  const std::uint64_t offset = unsigned_member(arguments, "offset").value_or(0);
  std::uint64_t length = unsigned_member(arguments, "length").value_or(kMaxReadLength);
  if (length > kMaxReadLength) length = kMaxReadLength;
  if (offset > size) return fail(failed("invalid_offset"));
  if (!reauthorize()) return fail(cancelled());
  if (!df::set_file_pointer(*file, offset).ok()) return fail(failed("file_read_failed"));
  std::vector<std::uint8_t> buffer(length, 0);
  auto got = df::read_file(*file, buffer);
  if (!got) return fail(failed("file_read_failed"));
  buffer.resize(*got);
  if (!reauthorize()) return fail(cancelled());
  const std::uint64_t end = saturating_add(offset, *got);
  return json::Value(json::Object{{"bytes_read", buffer.size()},
                                  {"content_base64", encoding::base64_encode(buffer)},
                                  {"eof", end >= size},
                                  {"offset", offset},
                                  {"path", *path},
                                  {"requested_path", *path},
                                  {"resolved_path", *canonical},
                                  {"sha256", sha256_hex(buffer)},
                                  {"size_bytes", size},
                                  {"status", "available"}});
}

}  // namespace ostrel::core::agent_mutation::windows_mutation
