// File-backed registry stand-in; the model and the file format are described
// in registry.hpp.
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/registry.hpp"
#include "fault_points.hpp"
#include "name_case.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/utf16.hpp"
#include "posix_fd.hpp"

namespace ostrel::platform::registry {

struct KeyAccess {
  static Key make_open(int hive, std::uint64_t id, std::uint32_t access, bool is_link) {
    Key key;
    key.kind_ = Key::Kind::kOpen;
    key.hive_ = hive;
    key.id_ = id;
    key.access_ = access;
    key.is_link_ = is_link;
    return key;
  }
  static bool is_root(const Key& key) { return key.kind_ == Key::Kind::kRoot; }
  static RootKey root(const Key& key) { return key.root_; }
  static int hive(const Key& key) { return key.hive_; }
  static std::uint64_t id(const Key& key) { return key.id_; }
  static std::uint32_t access(const Key& key) { return key.access_; }
};

namespace {

using Units = std::u16string;
using Path = std::vector<Units>;

enum HiveId : int { kMachine = 0, kUser = 1 };
constexpr int kHiveCount = 2;
constexpr const char* kHiveNames[kHiveCount] = {"MACHINE", "USER"};
constexpr std::uint64_t kRootId = 1;
constexpr int kMaxLinkHops = 16;
constexpr std::string_view kFileMagic = "ostrel-registry-hive 2";
// The last line of a whole hive: a file cut at a line break is told apart
// from a smaller hive.
constexpr std::string_view kFileEnd = "end";
// Far beyond any hive of this system; a larger file is not read.
constexpr std::uint64_t kMaxHiveFileBytes = 64ull << 20;
// 100 ns intervals between 1601-01-01 and 1970-01-01.

constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kGenericExecute = 0x20000000;
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kReadRights = kKeyQueryValue | kKeyEnumerateSubKeys | kKeyNotify | kReadControl;
constexpr std::uint32_t kWriteRights =
    kKeySetValue | kKeyCreateSubKey | kKeyCreateLink | kDelete | kWriteDac | kWriteOwner;
constexpr std::uint32_t kViewFlags = kKeyWow6464Key | kKeyWow6432Key;

// ---------------------------------------------------------------- names

Units upper(std::u16string_view s) { return name_case::upper(s); }

// Win32 names are NUL-terminated: anything after a NUL unit is not seen.
std::u16string_view until_nul(std::u16string_view s) {
  const auto pos = s.find(u'\0');
  return pos == std::u16string_view::npos ? s : s.substr(0, pos);
}

Result<Path, RegError> parse_subkey(std::u16string_view subkey) {
  subkey = until_nul(subkey);
  Path out;
  if (subkey.empty()) return out;
  if (subkey.front() == u'\\') return fail(RegError::kBadPathname);
  if (subkey.back() == u'\\') subkey.remove_suffix(1);
  std::size_t start = 0;
  while (start <= subkey.size()) {
    const auto end = std::min(subkey.find(u'\\', start), subkey.size());
    const auto part = subkey.substr(start, end - start);
    if (part.empty()) return fail(RegError::kBadPathname);
    if (part.size() > kMaxKeyNameLength) return fail(RegError::kInvalidParameter);
    out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------- model

struct ValueRec {
  Units name;
  Units upper_name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

struct KeyRec {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  Units name;
  Units upper_name;
  std::uint64_t last_write = 0;
  bool link = false;
  bool deny_read = false;
  bool deny_write = false;
  std::vector<ValueRec> values;
  std::vector<std::uint64_t> children;  // ordered by upper_name
};

struct Hive {
  std::uint64_t next_id = kRootId + 1;
  std::map<std::uint64_t, KeyRec> keys;

  static Hive empty(std::uint64_t now) {
    Hive h;
    KeyRec root;
    root.id = kRootId;
    root.last_write = now;
    h.keys.emplace(kRootId, std::move(root));
    return h;
  }
  const KeyRec* find(std::uint64_t id) const {
    auto it = keys.find(id);
    return it == keys.end() ? nullptr : &it->second;
  }
  KeyRec* find(std::uint64_t id) {
    auto it = keys.find(id);
    return it == keys.end() ? nullptr : &it->second;
  }
  // Position in parent.children where a child named `upper_name` is or belongs.
  std::vector<std::uint64_t>::const_iterator child_slot(const KeyRec& parent,
                                                        const Units& upper_name) const {
    return std::lower_bound(parent.children.begin(), parent.children.end(), upper_name,
                            [this](std::uint64_t id, const Units& u) {
                              return find(id)->upper_name < u;
                            });
  }
  const KeyRec* child(const KeyRec& parent, std::u16string_view name) const {
    const Units u = upper(name);
    auto it = child_slot(parent, u);
    if (it == parent.children.end()) return nullptr;
    const KeyRec* c = find(*it);
    return c->upper_name == u ? c : nullptr;
  }
  bool add_child(std::uint64_t parent_id, std::uint64_t child_id) {
    KeyRec& parent = *find(parent_id);
    const Units& u = find(child_id)->upper_name;
    auto it = child_slot(parent, u);
    if (it != parent.children.end() && find(*it)->upper_name == u) return false;
    parent.children.insert(it, child_id);
    return true;
  }
  Path path_of(std::uint64_t id) const {
    Path out;
    for (const KeyRec* k = find(id); k != nullptr && k->id != kRootId; k = find(k->parent)) {
      out.push_back(k->name);
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
};

const ValueRec* find_value(const KeyRec& key, std::u16string_view name) {
  const Units u = upper(name);
  for (const auto& v : key.values) {
    if (v.upper_name == u) return &v;
  }
  return nullptr;
}

std::uint64_t filetime_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  return kUnixEpochAsFileTime + static_cast<std::uint64_t>(std::max<std::int64_t>(ticks, 0));
}

// ---------------------------------------------------------------- file format

std::string escape_name(const Units& name) {
  if (name.empty()) return "@";
  std::string out;
  for (char16_t u : name) {
    if (u >= 0x21 && u <= 0x7E && u != u'%' && u != u'@') {
      out.push_back(static_cast<char>(u));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 0xF]);
    }
  }
  return out;
}

bool unescape_name(std::string_view text, Units& out) {
  out.clear();
  if (text == "@") return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (c < 0x21 || c > 0x7E || c == '@') return false;
      out.push_back(c);
      continue;
    }
    if (i + 4 >= text.size()) return false;
    char16_t u = 0;
    for (std::size_t k = 1; k <= 4; ++k) {
      const int d = hex_digit_value(text[i + k]);
      if (d < 0) return false;
      u = static_cast<char16_t>((u << 4) | d);
    }
    out.push_back(u);
    i += 4;
  }
  return true;
}

std::string hex_data(const std::vector<std::uint8_t>& data) {
  if (data.empty()) return "-";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

bool unhex_data(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  if (text == "-") return true;
  if (text.size() % 2 != 0) return false;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return true;
}

void write_key(const Hive& hive, const KeyRec& key, std::string& out) {
  out += "key " + std::to_string(key.id) + " " + std::to_string(key.parent) + " " +
         escape_name(key.name) + " " + std::to_string(key.last_write) + " ";
  std::string flags;
  if (key.link) flags += 'L';
  if (key.deny_read) flags += 'R';
  if (key.deny_write) flags += 'W';
  out += flags.empty() ? "-" : flags;
  out += '\n';
  for (const auto& v : key.values) {
    out += "value " + std::to_string(v.type) + " " + escape_name(v.name) + " " + hex_data(v.data) +
           "\n";
  }
  for (auto child : key.children) write_key(hive, *hive.find(child), out);
}

std::string serialize(const Hive& hive) {
  std::string out(kFileMagic);
  out += "\nnext-id " + std::to_string(hive.next_id) + "\n";
  write_key(hive, *hive.find(kRootId), out);
  out += kFileEnd;
  out += '\n';
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= line.size()) {
    const auto end = std::min(line.find(' ', start), line.size());
    out.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

Result<Hive, RegError> parse(std::string_view text) {
  const auto corrupt = [] { return fail(RegError::kRegistryCorrupt); };
  Hive hive;
  KeyRec* current = nullptr;
  bool saw_magic = false;
  bool saw_end = false;
  std::uint64_t max_id = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    if (end == std::string_view::npos) return corrupt();  // a complete file ends every line
    const auto line = text.substr(pos, end - pos);
    pos = end + 1;
    if (saw_end) return corrupt();  // nothing follows the end line
    if (!saw_magic) {
      if (line != kFileMagic) return corrupt();
      saw_magic = true;
      continue;
    }
    if (line == kFileEnd) {
      saw_end = true;
      continue;
    }
    const auto t = split_spaces(line);
    if (t[0] == "next-id" && t.size() == 2) {
      if (!parse_u64(t[1], hive.next_id)) return corrupt();
    } else if (t[0] == "key" && t.size() == 6) {
      KeyRec k;
      if (!parse_u64(t[1], k.id) || !parse_u64(t[2], k.parent) || !unescape_name(t[3], k.name) ||
          !parse_u64(t[4], k.last_write)) {
        return corrupt();
      }
      if (t[5] != "-") {
        for (char f : t[5]) {
          if (f == 'L') k.link = true;
          else if (f == 'R') k.deny_read = true;
          else if (f == 'W') k.deny_write = true;
          else return corrupt();
        }
      }
      k.upper_name = upper(k.name);
      const bool is_root = k.id == kRootId;
      if (is_root != (k.parent == 0) || (k.id == 0) || hive.keys.count(k.id) != 0) return corrupt();
      if (!is_root && hive.find(k.parent) == nullptr) return corrupt();
      if (!is_root && (k.name.empty() || k.name.find(u'\\') != Units::npos)) return corrupt();
      const auto id = k.id;
      const auto parent = k.parent;
      max_id = std::max(max_id, id);
      current = &hive.keys.emplace(id, std::move(k)).first->second;
      if (!is_root && !hive.add_child(parent, id)) return corrupt();
    } else if (t[0] == "value" && t.size() == 4) {
      if (current == nullptr) return corrupt();
      ValueRec v;
      std::uint64_t type = 0;
      if (!parse_u64(t[1], type) || type > UINT32_MAX || !unescape_name(t[2], v.name) ||
          !unhex_data(t[3], v.data)) {
        return corrupt();
      }
      v.type = static_cast<std::uint32_t>(type);
      v.upper_name = upper(v.name);
      if (find_value(*current, v.name) != nullptr) return corrupt();
      current->values.push_back(std::move(v));
    } else {
      return corrupt();
    }
  }
  if (!saw_end || hive.find(kRootId) == nullptr) return corrupt();
  hive.next_id = std::max(hive.next_id, max_id + 1);
  return hive;
}

// ---------------------------------------------------------------- storage

struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

using posix::Fd;
using posix::write_all;


using Snapshot = std::shared_ptr<const Hive>;

// Process-wide cache of the hives of the current host root, and the only
// place that reads or writes hive files.
class Store {
 public:
  static Store& instance() {
    static Store store;
    return store;
  }

  std::recursive_mutex& mutex() { return mu_; }

  // The hive as it is on disk now.
  Result<Snapshot, RegError> load(int hive) {
    std::lock_guard lock(mu_);
    sync_root();
    // Non-blocking and without following a link: a FIFO or device in the
    // hive's place must fail the call, not hang it.
    Fd fd(::open(hive_file(hive).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
    if (!fd.ok()) {
      if (errno != ENOENT) return fail(RegError::kRegistryIoFailed);
      if (!cache_[hive].snapshot || cache_[hive].identity.exists) {
        cache_[hive] = {FileIdentity{}, std::make_shared<const Hive>(Hive::empty(filetime_now()))};
      }
      return cache_[hive].snapshot;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxHiveFileBytes) {
      return fail(RegError::kRegistryIoFailed);
    }
    const FileIdentity ident = identity_of(st);
    if (cache_[hive].snapshot && cache_[hive].identity == ident) return cache_[hive].snapshot;
    std::string text;
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(RegError::kRegistryIoFailed);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != text.size()) return fail(RegError::kRegistryIoFailed);
    auto parsed = parse(text);
    if (!parsed) return fail(parsed.error());
    cache_[hive] = {ident, std::make_shared<const Hive>(std::move(parsed).value())};
    return cache_[hive].snapshot;
  }

  // Runs `change(hive, changed)` on a private copy of the hive under the
  // hive's file lock and writes the copy back when it succeeded and `changed`
  // was set. Returns what `change` returned.
  template <typename F>
  auto mutate(int hive, F&& change) -> decltype(change(std::declval<Hive&>(), std::declval<bool&>())) {
    std::lock_guard lock(mu_);
    sync_root();
    std::error_code ec;
    std::filesystem::create_directories(directory(), ec);
    if (ec) return fail(RegError::kRegistryIoFailed);
    const auto lock_path = directory() / (std::string(kHiveNames[hive]) + ".lock");
    Fd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock_fd.ok()) return fail(RegError::kRegistryIoFailed);
    while (::flock(lock_fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(RegError::kRegistryIoFailed);
    }
    // The lock is released when lock_fd closes.
    auto current = load(hive);
    if (!current) return fail(current.error());
    Hive copy = **current;
    bool changed = false;
    auto result = change(copy, changed);
    if (!result.ok() || !changed) return result;
    if (auto written = write_hive(hive, copy); !written.ok()) return fail(written.error());
    return result;
  }

 private:
  struct Entry {
    FileIdentity identity;
    Snapshot snapshot;
  };

  std::filesystem::path directory() const { return root_ / "registry"; }
  std::filesystem::path hive_file(int hive) const {
    return directory() / (std::string(kHiveNames[hive]) + ".hive");
  }

  void sync_root() {
    auto now = host_root();
    if (now != root_) {
      root_ = std::move(now);
      for (auto& e : cache_) e = Entry{};
    }
  }

  Status<RegError> write_hive(int hive, Hive& copy) {
    const std::string text = serialize(copy);
    const auto target = hive_file(hive);
    const auto temp = directory() / (std::string(kHiveNames[hive]) + ".hive.tmp." +
                                     std::to_string(::getpid()) + "." +
                                     std::to_string(temp_counter_.fetch_add(1)));
    FileIdentity ident;
    {
      Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd.ok()) return fail(RegError::kRegistryIoFailed);
      struct stat st {};
      if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || ::fstat(fd.get(), &st) != 0) {
        ::unlink(temp.c_str());
        return fail(RegError::kRegistryIoFailed);
      }
      ident = identity_of(st);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      ::unlink(temp.c_str());
      return fail(RegError::kRegistryIoFailed);
    }
    Fd dir(::open(directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.ok()) (void)::fsync(dir.get());
    // rename keeps the inode; only ctime may move, so take it afresh.
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && st.st_ino == ident.ino) ident = identity_of(st);
    cache_[hive] = {ident, std::make_shared<const Hive>(std::move(copy))};
    return {};
  }

  std::recursive_mutex mu_;
  std::filesystem::path root_;
  Entry cache_[kHiveCount];
  std::atomic<std::uint64_t> temp_counter_{0};
};

// ---------------------------------------------------------------- resolution

struct Location {
  int hive = kMachine;
  Path path;
};

// HKEY_CURRENT_USER's key below HKEY_USERS: the calling process's token
// user, LocalSystem's profile for a process without a token.
Units current_user_sid() {
  auto identity = tokens::current_process_identity();
  if (!identity || identity->token.user_sid.empty()) return u"S-1-5-18";
  return utf16::from_utf8_lossy(identity->token.user_sid);
}

Location root_location(RootKey root) {
  switch (root) {
    case RootKey::kLocalMachine: return {kMachine, {}};
    case RootKey::kUsers: return {kUser, {}};
    case RootKey::kCurrentUser: return {kUser, {current_user_sid()}};
    case RootKey::kClassesRoot: return {kMachine, {u"SOFTWARE", u"Classes"}};
  }
  return {kMachine, {}};
}

// The 32-bit view of HKLM\SOFTWARE, Classes and WOW6432Node excepted.
void redirect_32(Location& loc) {
  if (loc.hive != kMachine || loc.path.empty() || upper(loc.path[0]) != u"SOFTWARE") return;
  if (loc.path.size() >= 2) {
    const Units second = upper(loc.path[1]);
    if (second == u"WOW6432NODE" || second == u"CLASSES") return;
  }
  loc.path.insert(loc.path.begin() + 1, u"WOW6432Node");
}

// Hives seen by one call: the private copy under change, or snapshots.
class HiveSource {
 public:
  explicit HiveSource(Hive* writable = nullptr, int writable_hive = -1)
      : writable_(writable), writable_hive_(writable_hive) {}
  Result<const Hive*, RegError> get(int hive) {
    if (hive == writable_hive_) return static_cast<const Hive*>(writable_);
    if (!snaps_[hive]) {
      auto s = Store::instance().load(hive);
      if (!s) return fail(s.error());
      snaps_[hive] = std::move(s).value();
    }
    return snaps_[hive].get();
  }

 private:
  Hive* writable_;
  int writable_hive_;
  Snapshot snaps_[kHiveCount];
};

std::optional<Location> link_target(const KeyRec& key) {
  const ValueRec* v = find_value(key, u"SymbolicLinkValue");
  if (v == nullptr || v->type != kRegLink) return std::nullopt;
  Units target = utf16::units_from_le_bytes(v->data);
  while (!target.empty() && target.back() == u'\0') target.pop_back();
  const Units up = upper(target);
  Location loc;
  std::size_t rest = 0;
  for (const auto& [prefix, hive] : {std::pair<std::u16string_view, int>{u"\\REGISTRY\\MACHINE", kMachine},
                                     std::pair<std::u16string_view, int>{u"\\REGISTRY\\USER", kUser}}) {
    if (std::u16string_view(up).substr(0, prefix.size()) == prefix &&
        (up.size() == prefix.size() || up[prefix.size()] == u'\\')) {
      loc.hive = hive;
      rest = prefix.size();
      break;
    }
  }
  if (rest == 0) return std::nullopt;
  std::size_t start = rest;
  while (start < target.size()) {
    const auto end = std::min(target.find(u'\\', start), target.size());
    if (end > start) loc.path.push_back(target.substr(start, end - start));
    start = end + 1;
  }
  return loc;
}

struct WalkResult {
  int hive = kMachine;
  std::uint64_t id = kRootId;  // the deepest key reached
  Path missing;                // the components below it that do not exist
};

// Follows `loc` from its hive root, through link keys (the last component
// only when !open_link_last).
Result<WalkResult, RegError> walk(HiveSource& src, Location loc, bool open_link_last) {
  int hops = 0;
  WalkResult at{loc.hive, kRootId, {}};
  std::size_t i = 0;
  while (i < loc.path.size()) {
    auto hive = src.get(at.hive);
    if (!hive) return fail(hive.error());
    const KeyRec* child = (*hive)->child(*(*hive)->find(at.id), loc.path[i]);
    if (child == nullptr) {
      at.missing.assign(loc.path.begin() + static_cast<std::ptrdiff_t>(i), loc.path.end());
      return at;
    }
    const bool last = i + 1 == loc.path.size();
    if (child->link && !(last && open_link_last)) {
      if (++hops > kMaxLinkHops) return fail(RegError::kCantResolveFilename);
      auto target = link_target(*child);
      if (!target) return fail(RegError::kFileNotFound);
      target->path.insert(target->path.end(), loc.path.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                          loc.path.end());
      loc = std::move(*target);
      at = WalkResult{loc.hive, kRootId, {}};
      i = 0;
      continue;
    }
    at.id = child->id;
    ++i;
  }
  return at;
}

std::uint32_t map_generic(std::uint32_t access) {
  std::uint32_t out = access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (access & (kGenericRead | kGenericExecute)) out |= kKeyRead;
  if (access & kGenericWrite) out |= kKeyWrite;
  if (access & kGenericAll) out |= kKeyAllAccess;
  return out;
}

Status<RegError> check_acl(const KeyRec& key, std::uint32_t rights) {
  if ((rights & kReadRights) && key.deny_read) return fail(RegError::kAccessDenied);
  if ((rights & kWriteRights) && key.deny_write) return fail(RegError::kAccessDenied);
  return {};
}

Result<Location, RegError> handle_location(HiveSource& src, const Key& key) {
  if (!key.valid()) return fail(RegError::kInvalidHandle);
  if (KeyAccess::is_root(key)) return root_location(KeyAccess::root(key));
  auto hive = src.get(KeyAccess::hive(key));
  if (!hive) return fail(hive.error());
  if ((*hive)->find(KeyAccess::id(key)) == nullptr) return fail(RegError::kKeyDeleted);
  return Location{KeyAccess::hive(key), (*hive)->path_of(KeyAccess::id(key))};
}

struct Target {
  int hive;
  std::uint64_t id;
};

// The key a handle names, checked for `rights` granted on it.
Result<Target, RegError> handle_target(HiveSource& src, const Key& key, std::uint32_t rights) {
  if (!key.valid()) return fail(RegError::kInvalidHandle);
  if (KeyAccess::is_root(key)) {
    auto at = walk(src, root_location(KeyAccess::root(key)), false);
    if (!at) return fail(at.error());
    if (!at->missing.empty()) return fail(RegError::kFileNotFound);
    return Target{at->hive, at->id};
  }
  if ((KeyAccess::access(key) & rights) != rights) return fail(RegError::kAccessDenied);
  auto hive = src.get(KeyAccess::hive(key));
  if (!hive) return fail(hive.error());
  if ((*hive)->find(KeyAccess::id(key)) == nullptr) return fail(RegError::kKeyDeleted);
  return Target{KeyAccess::hive(key), KeyAccess::id(key)};
}

Result<const KeyRec*, RegError> read_target(HiveSource& src, const Key& key, std::uint32_t rights) {
  auto t = handle_target(src, key, rights);
  if (!t) return fail(t.error());
  auto hive = src.get(t->hive);
  if (!hive) return fail(hive.error());
  return (*hive)->find(t->id);
}

Status<RegError> check_view(std::uint32_t access) {
  if ((access & kViewFlags) == kViewFlags) return fail(RegError::kInvalidParameter);
  return {};
}

Result<Location, RegError> target_location(HiveSource& src, const Key& parent,
                                           std::u16string_view subkey, std::uint32_t access) {
  auto base = handle_location(src, parent);
  if (!base) return fail(base.error());
  auto parts = parse_subkey(subkey);
  if (!parts) return fail(parts.error());
  Location loc = std::move(base).value();
  loc.path.insert(loc.path.end(), parts->begin(), parts->end());
  if (access & kKeyWow6432Key) redirect_32(loc);
  return loc;
}

void copy_name(const Units& name, std::span<char16_t> buffer) {
  std::copy(name.begin(), name.end(), buffer.begin());
  buffer[name.size()] = u'\0';
}

std::uint32_t type_bit(std::uint32_t type) {
  switch (type) {
    case kRegNone: return kRrfRtRegNone;
    case kRegSz: return kRrfRtRegSz;
    case kRegExpandSz: return kRrfRtRegExpandSz;
    case kRegBinary: return kRrfRtRegBinary;
    case kRegDword: return kRrfRtRegDword;
    case kRegMultiSz: return kRrfRtRegMultiSz;
    case kRegQword: return kRrfRtRegQword;
    default: return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------- errors

Key Key::root(RootKey root) {
  Key key;
  key.kind_ = Kind::kRoot;
  key.root_ = root;
  key.hive_ = root_location(root).hive;
  key.access_ = kKeyAllAccess;
  return key;
}

Key::Key(Key&& other) noexcept { *this = std::move(other); }

Key::~Key() = default;

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    kind_ = other.kind_;
    root_ = other.root_;
    hive_ = other.hive_;
    id_ = other.id_;
    access_ = other.access_;
    is_link_ = other.is_link_;
    other.close();
  }
  return *this;
}

void Key::close() {
  kind_ = Kind::kClosed;
  id_ = 0;
  access_ = 0;
  is_link_ = false;
}

// ---------------------------------------------------------------- calls

namespace {

// The keys behind HKEY_CURRENT_USER (the caller's profile, HKU\<SID>)
// and HKEY_CLASSES_ROOT (HKLM\SOFTWARE\Classes) exist on every machine; a
// host root that never held them gets them when one of those roots is opened.
Status<RegError> ensure_predefined_key(const Key& parent) {
  if (!KeyAccess::is_root(parent)) return {};
  const RootKey root = KeyAccess::root(parent);
  if (root != RootKey::kCurrentUser && root != RootKey::kClassesRoot) return {};
  {
    HiveSource src;
    auto at = walk(src, root_location(root), false);
    if (!at) return fail(at.error());
    if (at->missing.empty()) return {};
  }
  const bool user = root == RootKey::kCurrentUser;
  const Units sid = user ? current_user_sid() : Units();
  auto created = create_key(Key::root(user ? RootKey::kUsers : RootKey::kLocalMachine),
                            user ? std::u16string_view(sid) : std::u16string_view(u"SOFTWARE\\Classes"), 0, kKeyRead);
  if (!created) return fail(created.error());
  return {};
}

}  // namespace

namespace {

std::mutex g_open_hook_mu;
std::function<void(std::u16string_view)> g_open_hook;

// RegOpenKeyExW itself; the stand-in's own calls come here, past the hook.
Result<Key, RegError> open_key_in_store(const Key& parent, std::u16string_view subkey, std::uint32_t options,
                                        std::uint32_t access) {
  if ((options & ~kRegOptionOpenLink) != 0) return fail(RegError::kInvalidParameter);
  if (auto v = check_view(access); !v.ok()) return fail(v.error());
  if (auto ensured = ensure_predefined_key(parent); !ensured.ok()) return fail(ensured.error());
  const std::uint32_t rights = map_generic(access) & ~kViewFlags;
  std::lock_guard lock(Store::instance().mutex());
  HiveSource src;
  if (until_nul(subkey).empty() && parent.valid() && !KeyAccess::is_root(parent)) {
    // A new handle to the same key, whatever it is.
    auto hive = src.get(KeyAccess::hive(parent));
    if (!hive) return fail(hive.error());
    const KeyRec* rec = (*hive)->find(KeyAccess::id(parent));
    if (rec == nullptr) return fail(RegError::kKeyDeleted);
    if (auto acl = check_acl(*rec, rights); !acl.ok()) return fail(acl.error());
    return KeyAccess::make_open(KeyAccess::hive(parent), rec->id, rights, parent.is_link());
  }
  auto loc = target_location(src, parent, subkey, access);
  if (!loc) return fail(loc.error());
  auto at = walk(src, std::move(loc).value(), (options & kRegOptionOpenLink) != 0);
  if (!at) return fail(at.error());
  if (!at->missing.empty()) return fail(RegError::kFileNotFound);
  auto hive = src.get(at->hive);
  if (!hive) return fail(hive.error());
  const KeyRec* rec = (*hive)->find(at->id);
  if (auto acl = check_acl(*rec, rights); !acl.ok()) return fail(acl.error());
  return KeyAccess::make_open(at->hive, rec->id, rights, rec->link);
}

}  // namespace

Result<Key, RegError> open_key(const Key& parent, std::u16string_view subkey, std::uint32_t options,
                               std::uint32_t access) {
  std::function<void(std::u16string_view)> hook;
  {
    std::lock_guard lock(g_open_hook_mu);
    hook = g_open_hook;
  }
  if (hook) hook(subkey);
  return open_key_in_store(parent, subkey, options, access);
}

Result<CreatedKey, RegError> create_key(const Key& parent, std::u16string_view subkey,
                                        std::uint32_t options, std::uint32_t access) {
  if ((options & ~(kRegOptionVolatile | kRegOptionCreateLink)) != 0) {
    return fail(RegError::kInvalidParameter);
  }
  if (auto v = check_view(access); !v.ok()) return fail(v.error());
  const bool make_link = (options & kRegOptionCreateLink) != 0;
  const std::uint32_t rights = map_generic(access) & ~kViewFlags;
  std::lock_guard lock(Store::instance().mutex());
  if (until_nul(subkey).empty() && !make_link) {
    auto opened = open_key_in_store(parent, subkey, 0, access);
    if (!opened) return fail(opened.error());
    return CreatedKey{std::move(opened).value(), false};
  }
  Location loc;
  int hive_guess = kMachine;
  {
    HiveSource src;
    auto l = target_location(src, parent, subkey, access);
    if (!l) return fail(l.error());
    loc = std::move(l).value();
    if (loc.path.empty()) return fail(RegError::kAlreadyExists);  // a root cannot become a link
    auto at = walk(src, loc, make_link);
    if (!at) return fail(at.error());
    hive_guess = at->hive;
  }
  // The hive that will change is known only after following links; if a
  // concurrent change moves it, try again with the new one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int moved_to = -1;
    auto result = Store::instance().mutate(
        hive_guess, [&](Hive& hive, bool& changed) -> Result<CreatedKey, RegError> {
          HiveSource src(&hive, hive_guess);
          auto at = walk(src, loc, make_link);
          if (!at) return fail(at.error());
          if (at->hive != hive_guess) {
            moved_to = at->hive;
            return fail(RegError::kRegistryIoFailed);
          }
          KeyRec* rec = hive.find(at->id);
          if (at->missing.empty()) {
            if (make_link) return fail(RegError::kAlreadyExists);
            if (auto acl = check_acl(*rec, rights); !acl.ok()) return fail(acl.error());
            return CreatedKey{KeyAccess::make_open(at->hive, rec->id, rights, false), false};
          }
          if (rec->deny_write) return fail(RegError::kAccessDenied);
          const std::uint64_t now = filetime_now();
          rec->last_write = now;
          std::uint64_t parent_id = rec->id;
          for (std::size_t i = 0; i < at->missing.size(); ++i) {
            KeyRec k;
            k.id = hive.next_id++;
            k.parent = parent_id;
            k.name = at->missing[i];
            k.upper_name = upper(k.name);
            k.last_write = now;
            k.link = make_link && i + 1 == at->missing.size();
            const auto id = k.id;
            hive.keys.emplace(id, std::move(k));
            hive.add_child(parent_id, id);
            parent_id = id;
          }
          changed = true;
          return CreatedKey{KeyAccess::make_open(at->hive, parent_id, rights, make_link), true};
        });
    if (moved_to < 0) return result;
    hive_guess = moved_to;
  }
  return fail(RegError::kRegistryIoFailed);
}

Status<RegError> delete_opened_key(const Key& key) {
  if (!key.valid()) return fail(RegError::kInvalidHandle);
  if (KeyAccess::is_root(key)) return fail(RegError::kAccessDenied);
  if ((KeyAccess::access(key) & kDelete) == 0) return fail(RegError::kAccessDenied);
  const std::uint64_t id = KeyAccess::id(key);
  return Store::instance().mutate(KeyAccess::hive(key), [&](Hive& hive, bool& changed) -> Status<RegError> {
    KeyRec* rec = hive.find(id);
    if (rec == nullptr) return fail(RegError::kKeyDeleted);
    if (rec->id == kRootId || !rec->children.empty()) return fail(RegError::kAccessDenied);
    KeyRec* parent = hive.find(rec->parent);
    std::erase(parent->children, id);
    parent->last_write = filetime_now();
    hive.keys.erase(id);
    changed = true;
    return {};
  });
}

Status<RegError> delete_key(const Key& parent, std::u16string_view subkey, std::uint32_t access) {
  if (until_nul(subkey).empty()) return fail(RegError::kInvalidParameter);
  std::lock_guard lock(Store::instance().mutex());
  auto key = open_key_in_store(parent, subkey, 0, kDelete | (access & kViewFlags));
  if (!key) return fail(key.error());
  return delete_opened_key(*key);
}

Status<RegError> set_value(const Key& key, std::u16string_view name, std::uint32_t type,
                           std::span<const std::uint8_t> data) {
  if (auto code = faults::take("RegSetValueExW")) return fail(static_cast<RegError>(*code));
  name = until_nul(name);
  if (name.size() > kMaxValueNameLength || data.size() > UINT32_MAX) {
    return fail(RegError::kInvalidParameter);
  }
  std::lock_guard lock(Store::instance().mutex());
  Target target{};
  {
    HiveSource src;
    auto t = handle_target(src, key, kKeySetValue);
    if (!t) return fail(t.error());
    target = *t;
  }
  return Store::instance().mutate(target.hive, [&](Hive& hive, bool& changed) -> Status<RegError> {
    KeyRec* rec = hive.find(target.id);
    if (rec == nullptr) return fail(RegError::kKeyDeleted);
    const Units u = upper(name);
    auto it = std::find_if(rec->values.begin(), rec->values.end(),
                           [&](const ValueRec& v) { return v.upper_name == u; });
    if (it == rec->values.end()) {
      rec->values.push_back(ValueRec{Units(name), u, type, {}});
      it = rec->values.end() - 1;
    }
    it->type = type;
    it->data.assign(data.begin(), data.end());
    rec->last_write = filetime_now();
    changed = true;
    return {};
  });
}

Status<RegError> delete_value(const Key& key, std::u16string_view name) {
  name = until_nul(name);
  std::lock_guard lock(Store::instance().mutex());
  Target target{};
  {
    HiveSource src;
    auto t = handle_target(src, key, kKeySetValue);
    if (!t) return fail(t.error());
    target = *t;
  }
  return Store::instance().mutate(target.hive, [&](Hive& hive, bool& changed) -> Status<RegError> {
    KeyRec* rec = hive.find(target.id);
    if (rec == nullptr) return fail(RegError::kKeyDeleted);
    const Units u = upper(name);
    const auto removed =
        std::erase_if(rec->values, [&](const ValueRec& v) { return v.upper_name == u; });
    if (removed == 0) return fail(RegError::kFileNotFound);
    rec->last_write = filetime_now();
    changed = true;
    return {};
  });
}

Status<RegError> query_value(const Key& key, std::u16string_view name, DataBuffer data,
                             ValueReport* report) {
  std::lock_guard lock(Store::instance().mutex());
  HiveSource src;
  auto rec = read_target(src, key, kKeyQueryValue);
  if (!rec) return fail(rec.error());
  const ValueRec* v = find_value(**rec, until_nul(name));
  if (v == nullptr) return fail(RegError::kFileNotFound);
  if (report != nullptr) *report = {v->type, static_cast<std::uint32_t>(v->data.size())};
  if (data) {
    if (data->size() < v->data.size()) return fail(RegError::kMoreData);
    std::copy(v->data.begin(), v->data.end(), data->begin());
  }
  return {};
}

Status<RegError> get_value(const Key& key, std::u16string_view subkey, std::u16string_view name,
                           std::uint32_t flags, DataBuffer data, ValueReport* report) {
  const std::uint32_t allowed = flags & kRrfRtAny;
  const std::uint32_t view = ((flags & kRrfSubkeyWow6464Key) ? kKeyWow6464Key : 0) |
                             ((flags & kRrfSubkeyWow6432Key) ? kKeyWow6432Key : 0);
  const auto zero_on_failure = [&] {
    if (data && (flags & kRrfZeroOnFailure)) std::fill(data->begin(), data->end(), 0);
  };
  if (allowed == 0 || (view & kViewFlags) == kViewFlags) return fail(RegError::kInvalidParameter);
  std::lock_guard lock(Store::instance().mutex());
  Key opened;
  const Key* source = &key;
  if (!until_nul(subkey).empty()) {
    auto k = open_key_in_store(key, subkey, 0, kKeyQueryValue | view);
    if (!k) {
      zero_on_failure();
      return fail(k.error());
    }
    opened = std::move(k).value();
    source = &opened;
  }
  auto value = read_value(*source, name);
  if (!value) {
    zero_on_failure();
    return fail(value.error());
  }
  const std::uint32_t bit = type_bit(value->type);
  if (allowed != kRrfRtAny && (bit & allowed) == 0) {
    zero_on_failure();
    return fail(RegError::kUnsupportedType);
  }
  auto& bytes = value->data;
  if (value->type == kRegSz || value->type == kRegExpandSz || value->type == kRegMultiSz) {
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    if (bytes.size() < 2 || bytes[bytes.size() - 1] != 0 || bytes[bytes.size() - 2] != 0) {
      bytes.push_back(0);
      bytes.push_back(0);
    }
  }
  if (report != nullptr) *report = {value->type, static_cast<std::uint32_t>(bytes.size())};
  if (data) {
    if (data->size() < bytes.size()) {
      zero_on_failure();
      return fail(RegError::kMoreData);
    }
    std::copy(bytes.begin(), bytes.end(), data->begin());
  }
  return {};
}

Result<Value, RegError> read_value(const Key& key, std::u16string_view name) {
  std::lock_guard lock(Store::instance().mutex());
  HiveSource src;
  auto rec = read_target(src, key, kKeyQueryValue);
  if (!rec) return fail(rec.error());
  const ValueRec* v = find_value(**rec, until_nul(name));
  if (v == nullptr) return fail(RegError::kFileNotFound);
  return Value{v->type, v->data};
}

Status<RegError> enum_value(const Key& key, std::uint32_t index, std::span<char16_t> name,
                            DataBuffer data, EnumValueReport* report) {
  std::lock_guard lock(Store::instance().mutex());
  HiveSource src;
  auto rec = read_target(src, key, kKeyQueryValue);
  if (!rec) return fail(rec.error());
  if (index >= (*rec)->values.size()) return fail(RegError::kNoMoreItems);
  const ValueRec& v = (*rec)->values[index];
  EnumValueReport r{static_cast<std::uint32_t>(v.name.size()), v.type,
                    static_cast<std::uint32_t>(v.data.size())};
  if (report != nullptr) *report = r;
  if (name.size() < v.name.size() + 1) return fail(RegError::kMoreData);
  copy_name(v.name, name);
  if (data) {
    if (data->size() < v.data.size()) return fail(RegError::kMoreData);
    std::copy(v.data.begin(), v.data.end(), data->begin());
  }
  return {};
}

Status<RegError> enum_key(const Key& key, std::uint32_t index, std::span<char16_t> name,
                          std::uint32_t* name_length) {
  std::lock_guard lock(Store::instance().mutex());
  HiveSource src;
  auto t = handle_target(src, key, kKeyEnumerateSubKeys);
  if (!t) return fail(t.error());
  auto hive = src.get(t->hive);
  if (!hive) return fail(hive.error());
  const KeyRec* rec = (*hive)->find(t->id);
  if (index >= rec->children.size()) return fail(RegError::kNoMoreItems);
  const KeyRec& child = *(*hive)->find(rec->children[index]);
  if (name_length != nullptr) *name_length = static_cast<std::uint32_t>(child.name.size());
  if (name.size() < child.name.size() + 1) return fail(RegError::kMoreData);
  copy_name(child.name, name);
  return {};
}

Result<KeyInfo, RegError> query_info_key(const Key& key) {
  std::lock_guard lock(Store::instance().mutex());
  HiveSource src;
  auto t = handle_target(src, key, kKeyQueryValue);
  if (!t) return fail(t.error());
  auto hive = src.get(t->hive);
  if (!hive) return fail(hive.error());
  const KeyRec* rec = (*hive)->find(t->id);
  KeyInfo info;
  info.subkeys = static_cast<std::uint32_t>(rec->children.size());
  for (auto id : rec->children) {
    info.max_subkey_name_length = std::max(
        info.max_subkey_name_length, static_cast<std::uint32_t>((*hive)->find(id)->name.size()));
  }
  info.values = static_cast<std::uint32_t>(rec->values.size());
  for (const auto& v : rec->values) {
    info.max_value_name_length =
        std::max(info.max_value_name_length, static_cast<std::uint32_t>(v.name.size()));
    info.max_value_data_size =
        std::max(info.max_value_data_size, static_cast<std::uint32_t>(v.data.size()));
  }
  info.last_write_time = rec->last_write;
  return info;
}

Status<RegError> flush_key(const Key& key) {
  if (auto code = faults::take("RegFlushKey")) return fail(static_cast<RegError>(*code));
  std::lock_guard lock(Store::instance().mutex());
  HiveSource src;
  auto t = handle_target(src, key, 0);
  if (!t) return fail(t.error());
  return {};
}

// ---------------------------------------------------------------- byte builders

// ---------------------------------------------------------------- seeding

namespace seed {

Status<RegError> link(RootKey root, std::string_view path, RootKey target_root,
                      std::string_view target_path, std::uint32_t view) {
  const Location base = root_location(target_root);
  std::u16string target = base.hive == kMachine ? u"\\REGISTRY\\MACHINE" : u"\\REGISTRY\\USER";
  for (const auto& part : base.path) target += u"\\" + part;
  if (!target_path.empty()) target += u"\\" + utf16::from_utf8_lossy(target_path);
  auto created = create_key(Key::root(root), utf16::from_utf8_lossy(path), kRegOptionCreateLink,
                            kKeyAllAccess | view);
  if (!created) return fail(created.error());
  return set_value(created->key, u"SymbolicLinkValue", kRegLink, utf16::le_bytes(target));
}

Status<RegError> deny(RootKey root, std::string_view path, Denial denial, std::uint32_t view) {
  if (auto v = check_view(view); !v.ok()) return fail(v.error());
  std::lock_guard lock(Store::instance().mutex());
  Location loc;
  int hive_id = kMachine;
  {
    HiveSource src;
    auto l = target_location(src, Key::root(root), utf16::from_utf8_lossy(path), view);
    if (!l) return fail(l.error());
    loc = std::move(l).value();
    auto at = walk(src, loc, true);
    if (!at) return fail(at.error());
    if (!at->missing.empty()) return fail(RegError::kFileNotFound);
    hive_id = at->hive;
  }
  return Store::instance().mutate(hive_id, [&](Hive& hive, bool& changed) -> Status<RegError> {
    HiveSource src(&hive, hive_id);
    auto at = walk(src, loc, true);
    if (!at) return fail(at.error());
    if (!at->missing.empty() || at->hive != hive_id) return fail(RegError::kFileNotFound);
    KeyRec* rec = hive.find(at->id);
    rec->deny_read = denial.read;
    rec->deny_write = denial.write;
    changed = true;
    return {};
  });
}

}  // namespace seed

namespace test_hooks {

void before_open_key(std::function<void(std::u16string_view subkey)> hook) {
  std::lock_guard lock(g_open_hook_mu);
  g_open_hook = std::move(hook);
}

}  // namespace test_hooks

}  // namespace ostrel::platform::registry
