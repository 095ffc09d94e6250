#include "ostrel/platform/security.hpp"

#include "fault_points.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/host_root.hpp"
#include "file_system_internal.hpp"
#include "security_inheritance.hpp"
#include "security_text.hpp"

namespace ostrel::platform {
namespace {

constexpr const char* kSddlAttribute = "user.ostrel.sddl";
constexpr std::size_t kMaxRecordedSddl = 4096;

using security_text::kFileAllAccess;
using security_text::kFileGenericExecute;
using security_text::kFileGenericRead;
using security_text::kFileGenericWrite;
using security_text::kGenericAll;
using security_text::kGenericExecute;
using security_text::kGenericRead;
using security_text::kGenericWrite;
using security_text::kSidAuthenticatedUsers;
using security_text::kSidEveryone;

constexpr std::uint32_t kReadData = 0x1;     // FILE_READ_DATA / FILE_LIST_DIRECTORY
constexpr std::uint32_t kWriteData = 0x2;    // FILE_WRITE_DATA / FILE_ADD_FILE
constexpr std::uint32_t kAppendData = 0x4;   // FILE_APPEND_DATA / FILE_ADD_SUBDIRECTORY
constexpr std::uint32_t kExecute = 0x20;     // FILE_EXECUTE / FILE_TRAVERSE
constexpr std::uint32_t kDeleteChild = 0x40;  // FILE_DELETE_CHILD

IoError invalid(std::string text) { return IoError::make(IoErrorKind::kInvalidInput, std::move(text), EINVAL); }

struct PrincipalState {
  std::mutex mu;
  SecurityPrincipals principals;
  PrincipalState() {
    const uid_t uid = ::geteuid();
    principals.system_uid = uid;
    principals.administrators_gid = uid == 0 ? 0 : ::getegid();
  }
};

PrincipalState& principal_state() {
  static PrincipalState state;
  return state;
}

// ---- SDDL parsing ----

class SddlParser {
 public:
  explicit SddlParser(std::string_view text) : s_(text) {}

  Result<SecurityDescriptor, IoError> parse() {
    SecurityDescriptor sd;
    while (pos_ < s_.size()) {
      if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != ':') return fail(invalid("malformed security descriptor text"));
      const char tag = s_[pos_];
      pos_ += 2;
      switch (tag) {
        case 'O': {
          if (sd.owner_sid) return fail(invalid("security descriptor names two owners"));
          auto sid = parse_sid();
          if (!sid) return fail(std::move(sid).error());
          sd.owner_sid = std::move(sid).value();
          break;
        }
        case 'G': {
          if (sd.group_sid) return fail(invalid("security descriptor names two groups"));
          auto sid = parse_sid();
          if (!sid) return fail(std::move(sid).error());
          sd.group_sid = std::move(sid).value();
          break;
        }
        case 'D': {
          if (sd.has_dacl) return fail(invalid("security descriptor has two DACLs"));
          sd.has_dacl = true;
          if (auto st = parse_dacl(sd); !st) return fail(std::move(st).error());
          break;
        }
        default:
          return fail(invalid(std::string("unsupported security descriptor part ") + tag + ":"));
      }
    }
    return sd;
  }

 private:
  static Result<std::string, IoError> resolve_alias(std::string_view alias) {
    if (alias == "SY") return std::string(kSidSystem);
    if (alias == "BA") return std::string(kSidAdministrators);
    if (alias == "BU") return std::string(kSidUsers);
    if (alias == "WD") return std::string(kSidEveryone);
    if (alias == "AU") return std::string(kSidAuthenticatedUsers);
    return fail(invalid("unsupported account in security descriptor: " + std::string(alias)));
  }

  // Either "S-1-..." or a two-letter alias.
  Result<std::string, IoError> parse_sid() {
    if (s_.substr(pos_, 2) == "S-") {
      std::size_t end = pos_ + 2;
      while (end < s_.size() && ((s_[end] >= '0' && s_[end] <= '9') || s_[end] == '-')) ++end;
      std::string sid(s_.substr(pos_, end - pos_));
      pos_ = end;
      if (sid.size() < 5 || sid.back() == '-') return fail(invalid("malformed SID in security descriptor"));
      return sid;
    }
    if (pos_ + 2 > s_.size()) return fail(invalid("malformed SID in security descriptor"));
    std::string_view alias = s_.substr(pos_, 2);
    pos_ += 2;
    return resolve_alias(alias);
  }

  Status<IoError> parse_dacl(SecurityDescriptor& sd) {
    while (pos_ < s_.size() && s_[pos_] != '(') {
      if (s_.substr(pos_, 1) == "P") {
        sd.dacl_protected = true;
        pos_ += 1;
      } else if (s_.substr(pos_, 2) == "AI" || s_.substr(pos_, 2) == "AR") {
        pos_ += 2;
      } else if (pos_ + 1 < s_.size() && s_[pos_ + 1] == ':') {
        return {};  // next part begins: an empty DACL
      } else {
        return fail(invalid("unsupported DACL flag in security descriptor"));
      }
    }
    while (pos_ < s_.size() && s_[pos_] == '(') {
      const std::size_t close = s_.find(')', pos_);
      if (close == std::string_view::npos) return fail(invalid("unterminated access entry in security descriptor"));
      auto ace = parse_ace(s_.substr(pos_ + 1, close - pos_ - 1));
      if (!ace) return fail(std::move(ace).error());
      sd.dacl.push_back(std::move(ace).value());
      pos_ = close + 1;
    }
    return {};
  }

  static Result<AccessAllowedEntry, IoError> parse_ace(std::string_view body) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
      const std::size_t semi = body.find(';', start);
      fields.push_back(body.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    if (fields.size() != 6) return fail(invalid("malformed access entry in security descriptor"));
    if (fields[0] != "A") return fail(invalid("only allow entries are supported in security descriptors"));
    if (!fields[3].empty() || !fields[4].empty()) return fail(invalid("object access entries are not supported"));
    AccessAllowedEntry ace;
    std::string_view flags = fields[1];
    if (flags.size() % 2 != 0) return fail(invalid("malformed access entry flags"));
    for (std::size_t i = 0; i < flags.size(); i += 2) {
      const std::string_view f = flags.substr(i, 2);
      if (f == "OI") ace.flags |= kAceObjectInherit;
      else if (f == "CI") ace.flags |= kAceContainerInherit;
      else if (f == "NP") ace.flags |= kAceNoPropagate;
      else if (f == "IO") ace.flags |= kAceInheritOnly;
      else if (f == "ID") ace.flags |= kAceInherited;
      else return fail(invalid("unsupported access entry flag " + std::string(f)));
    }
    auto rights = parse_rights(fields[2]);
    if (!rights) return fail(std::move(rights).error());
    ace.rights = security_text::map_generic_to_file_rights(*rights);
    std::string_view sid_text = fields[5];
    if (sid_text.substr(0, 2) == "S-") {
      ace.sid = std::string(sid_text);
    } else {
      if (sid_text.size() != 2) return fail(invalid("malformed SID in access entry"));
      auto sid = resolve_alias(sid_text);
      if (!sid) return fail(std::move(sid).error());
      ace.sid = std::move(sid).value();
    }
    return ace;
  }

  static Result<std::uint32_t, IoError> parse_rights(std::string_view text) {
    if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X") {
      if (text.size() == 2 || text.size() > 10) return fail(invalid("malformed access mask"));
      std::uint32_t mask = 0;
      for (char c : text.substr(2)) {
        const int d = hex_digit_value(c);
        if (d < 0) return fail(invalid("malformed access mask"));
        mask = (mask << 4) | static_cast<std::uint32_t>(d);
      }
      return mask;
    }
    if (text.empty() || text.size() % 2 != 0) return fail(invalid("malformed access rights"));
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < text.size(); i += 2) {
      const std::string_view r = text.substr(i, 2);
      if (r == "FA") mask |= kFileAllAccess;
      else if (r == "FR") mask |= kFileGenericRead;
      else if (r == "FW") mask |= kFileGenericWrite;
      else if (r == "FX") mask |= kFileGenericExecute;
      else if (r == "GA") mask |= kGenericAll;
      else if (r == "GR") mask |= kGenericRead;
      else if (r == "GW") mask |= kGenericWrite;
      else if (r == "GX") mask |= kGenericExecute;
      else if (r == "SD") mask |= 0x10000;
      else if (r == "RC") mask |= 0x20000;
      else if (r == "WD") mask |= 0x40000;
      else if (r == "WO") mask |= 0x80000;
      else return fail(invalid("unsupported access right " + std::string(r)));
    }
    return mask;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---- Mapping to owner and mode ----

enum class PrincipalClass { kUser, kGroup, kOther };

Result<PrincipalClass, IoError> class_of(const std::string& sid) {
  if (sid == kSidSystem) return PrincipalClass::kUser;
  if (sid == kSidAdministrators) return PrincipalClass::kGroup;
  if (sid == kSidUsers || sid == kSidEveryone || sid == kSidAuthenticatedUsers) return PrincipalClass::kOther;
  return fail(invalid("account has no counterpart on this host: " + sid));
}

mode_t bits_for(std::uint32_t rights, bool is_directory) {
  mode_t bits = 0;
  if ((rights & kReadData) != 0) bits |= 04 | (is_directory ? 01 : 0);
  if ((rights & (kWriteData | kAppendData)) != 0) bits |= 02;
  if ((rights & kExecute) != 0) bits |= 01;
  return bits;
}

struct TargetState {
  bool set_owner = false;
  bool set_mode = false;
  mode_t mode = 0;
};

Result<TargetState, IoError> target_state(const SecurityDescriptor& sd, bool is_directory) {
  TargetState state;
  if (sd.owner_sid) {
    if (*sd.owner_sid != kSidSystem && *sd.owner_sid != kSidAdministrators) {
      return fail(invalid("owner has no counterpart on this host: " + *sd.owner_sid));
    }
    state.set_owner = true;
  }
  if (!sd.has_dacl) return state;
  state.set_mode = true;
  std::uint32_t other_rights = 0;
  for (const auto& ace : sd.dacl) {
    auto cls = class_of(ace.sid);
    if (!cls) return fail(std::move(cls).error());
    if ((ace.flags & kAceInheritOnly) != 0) continue;
    const mode_t bits = bits_for(ace.rights, is_directory);
    switch (*cls) {
      case PrincipalClass::kUser: state.mode |= bits << 6; break;
      case PrincipalClass::kGroup: state.mode |= bits << 3; break;
      case PrincipalClass::kOther:
        state.mode |= bits;
        other_rights |= ace.rights;
        break;
    }
  }
  if (is_directory && (state.mode & 02) != 0 && (other_rights & kDeleteChild) == 0) state.mode |= S_ISVTX;
  return state;
}

// An O_PATH descriptor of the entry itself, refusing links.
class EntryHandle {
 public:
  static Result<EntryHandle, IoError> open(const std::filesystem::path& path,
                                          PathLinks links = PathLinks::kRefuseFinal) {
    const int fd = links == PathLinks::kRefuseAny ? open_without_links(path)
                                                  : ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(IoError::from_errno(errno));
    EntryHandle h(fd);
    if (::fstat(fd, &h.st_) != 0) return fail(IoError::from_errno(errno));
    if (S_ISLNK(h.st_.st_mode)) {
      return fail(IoError::make(IoErrorKind::kReparsePoint, "the path is a symbolic link or reparse point", ELOOP));
    }
    return h;
  }
  EntryHandle(EntryHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)), st_(o.st_) {}
  EntryHandle& operator=(EntryHandle&&) = delete;
  ~EntryHandle() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  const struct stat& st() const { return st_; }
  bool is_directory() const { return S_ISDIR(st_.st_mode); }

 private:
  explicit EntryHandle(int fd) : fd_(fd) {}

  // Opens every component relative to the one before, none of them through
  // a link (ELOOP for a link anywhere); -1 with errno set on failure.
  static int open_without_links(const std::filesystem::path& path) {
    int dir = ::open(path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    const std::filesystem::path relative = path.relative_path();
    std::vector<std::string> parts;
    for (const auto& part : relative) {
      if (!part.empty()) parts.push_back(part.string());
    }
    if (parts.empty()) return dir;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      const int err = errno;
      ::close(dir);
      if (next < 0) {
        errno = err;
        return -1;
      }
      struct stat st {};
      if (::fstat(next, &st) != 0 || S_ISLNK(st.st_mode) || (i + 1 < parts.size() && !S_ISDIR(st.st_mode))) {
        const int why = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        ::close(next);
        errno = why;
        return -1;
      }
      dir = next;
    }
    return dir;
  }

  int fd_;
  struct stat st_ {};
};

std::filesystem::path record_file(const struct stat& st) {
  return host_root() / "security" / (std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".sddl");
}

bool xattrs_unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

std::string proc_path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Records the text on the entry open as `fd` (any kind of descriptor).
Status<IoError> record_sddl_on(int fd, const struct stat& st, std::string_view sddl) {
  const std::string proc = proc_path_of(fd);
  if (::setxattr(proc.c_str(), kSddlAttribute, sddl.data(), sddl.size(), 0) == 0) return {};
  const int err = errno;
  if (!xattrs_unsupported(err)) return fail(IoError::from_errno(err));
  const auto record = record_file(st);
  if (auto made = platform::create_directories(record.parent_path()); !made) return made;
  auto file = create_or_truncate_file(record);
  if (!file) return fail(std::move(file).error());
  if (auto written = file->write_all(sddl); !written) return written;
  return file->close();
}

Result<std::string, IoError> recorded_sddl_of(int fd, const struct stat& st) {
  const std::string proc = proc_path_of(fd);
  char buf[kMaxRecordedSddl];
  const ssize_t n = ::getxattr(proc.c_str(), kSddlAttribute, buf, sizeof buf);
  if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
  const int err = errno;
  if (err == ENODATA) {
    return fail(IoError::make(IoErrorKind::kNotFound, "no security descriptor recorded", ENODATA));
  }
  if (!xattrs_unsupported(err)) return fail(IoError::from_errno(err));
  return read_file_bounded(record_file(st), kMaxRecordedSddl);
}

Result<std::string, IoError> recorded_sddl(const EntryHandle& h) { return recorded_sddl_of(h.fd(), h.st()); }

enum class GroupChange : std::uint8_t {
  kRequired,
  // Inheritance: a creator that may not hand the entry to the
  // Administrators group keeps its own, and the group bits stay empty.
  kWhereAllowed,
};

// Sets owner and mode of the entry open as `fd` to what `sd` asks, and
// records `text`.
Status<IoError> apply_to_descriptor(int fd, const struct stat& st, const SecurityDescriptor& sd,
                                    std::string_view text, GroupChange group = GroupChange::kRequired) {
  auto target = target_state(sd, S_ISDIR(st.st_mode));
  if (!target) return fail(std::move(target).error());
  const SecurityPrincipals p = security_principals();
  if (target->set_owner || target->set_mode) {
    const uid_t uid = target->set_owner ? static_cast<uid_t>(p.system_uid) : static_cast<uid_t>(-1);
    if (::fchownat(fd, "", uid, static_cast<gid_t>(p.administrators_gid), AT_EMPTY_PATH) != 0) {
      if (group == GroupChange::kRequired || errno != EPERM || target->set_owner) {
        return fail(IoError::from_errno(errno));
      }
      target->mode &= ~static_cast<mode_t>(070);
    }
  }
  if (target->set_mode) {
    const std::string proc = proc_path_of(fd);
    if (::chmod(proc.c_str(), target->mode) != 0) return fail(IoError::from_errno(errno));
  }
  return record_sddl_on(fd, st, text);
}

// What a folder's entries pass on to a new file or folder in it; nothing
// when none of them is inheritable for that kind.
std::optional<SecurityDescriptor> inherited_descriptor(const SecurityDescriptor& parent, bool is_directory) {
  SecurityDescriptor child;
  child.has_dacl = true;
  for (const AccessAllowedEntry& ace : parent.dacl) {
    const bool object = (ace.flags & kAceObjectInherit) != 0;
    const bool container = (ace.flags & kAceContainerInherit) != 0;
    const bool no_propagate = (ace.flags & kAceNoPropagate) != 0;
    AccessAllowedEntry entry{kAceInherited, ace.rights, ace.sid};
    if (!is_directory) {
      if (!object) continue;
    } else if (container) {
      if (!no_propagate) entry.flags |= ace.flags & (kAceObjectInherit | kAceContainerInherit);
    } else if (object && !no_propagate) {
      entry.flags |= kAceObjectInherit | kAceInheritOnly;
    } else {
      continue;
    }
    child.dacl.push_back(std::move(entry));
  }
  if (child.dacl.empty()) return std::nullopt;
  return child;
}

}  // namespace

namespace security_internal {

Status<IoError> inherit_from_parent(int parent_fd, int child_fd) {
  struct stat parent_st {};
  struct stat child_st {};
  if (::fstat(parent_fd, &parent_st) != 0 || ::fstat(child_fd, &child_st) != 0) {
    return fail(IoError::from_errno(errno));
  }
  auto text = recorded_sddl_of(parent_fd, parent_st);
  if (!text) return text.error().kind == IoErrorKind::kNotFound ? Status<IoError>{} : fail(std::move(text).error());
  auto parent = parse_sddl(*text);
  if (!parent) return {};  // a text this host cannot read passes nothing on
  auto child = inherited_descriptor(*parent, S_ISDIR(child_st.st_mode));
  if (!child) return {};
  return apply_to_descriptor(child_fd, child_st, *child, format_sddl(*child), GroupChange::kWhereAllowed);
}

}  // namespace security_internal

SecurityPrincipals security_principals() {
  auto& s = principal_state();
  std::lock_guard lock(s.mu);
  return s.principals;
}

void set_security_principals(const SecurityPrincipals& principals) {
  auto& s = principal_state();
  std::lock_guard lock(s.mu);
  s.principals = principals;
}

Result<SecurityDescriptor, IoError> parse_sddl(std::string_view sddl) { return SddlParser(sddl).parse(); }

Status<IoError> apply_sddl(const std::filesystem::path& path, std::string_view sddl, PathLinks links) {
  if (auto code = faults::take("SetNamedSecurityInfoW")) {
    return fail(IoError::make(IoErrorKind::kPermissionDenied, "SetNamedSecurityInfoW failed (injected)",
                              static_cast<int>(*code)));
  }
  if (sddl.size() > kMaxRecordedSddl) return fail(invalid("security descriptor text is too long"));
  auto sd = parse_sddl(sddl);
  if (!sd) return fail(std::move(sd).error());
  auto h = EntryHandle::open(path, links);
  if (!h) return fail(std::move(h).error());
  return apply_to_descriptor(h->fd(), h->st(), *sd, sddl);
}

Status<IoError> create_protected_directories(const std::filesystem::path& path, std::string_view sddl) {
  if (sddl.size() > kMaxRecordedSddl) return fail(invalid("security descriptor text is too long"));
  auto sd = parse_sddl(sddl);
  if (!sd) return fail(std::move(sd).error());
  // Owner-only until the descriptor is in place: never wider than asked.
  return file_system_internal::make_missing_directories(path, 0700, [&](int, int folder) -> Status<IoError> {
    struct stat st {};
    if (::fstat(folder, &st) != 0) return fail(IoError::from_errno(errno));
    return apply_to_descriptor(folder, st, *sd, sddl);
  });
}

Result<std::string, IoError> read_sddl(const std::filesystem::path& path, PathLinks links) {
  auto h = EntryHandle::open(path, links);
  if (!h) return fail(std::move(h).error());
  return recorded_sddl(*h);
}

Result<std::string, IoError> read_owner_sid(const std::filesystem::path& path) {
  auto h = EntryHandle::open(path);
  if (!h) return fail(std::move(h).error());
  const SecurityPrincipals p = security_principals();
  if (h->st().st_uid != p.system_uid) return "S-1-22-1-" + std::to_string(h->st().st_uid);
  if (auto text = recorded_sddl(*h); text.ok()) {
    if (auto sd = parse_sddl(*text); sd.ok() && sd->owner_sid == kSidAdministrators) {
      return std::string(kSidAdministrators);
    }
  }
  return std::string(kSidSystem);
}

Result<bool, IoError> security_matches(const std::filesystem::path& path, std::string_view sddl) {
  auto sd = parse_sddl(sddl);
  if (!sd) return fail(std::move(sd).error());
  auto h = EntryHandle::open(path);
  if (!h) return fail(std::move(h).error());
  auto target = target_state(*sd, h->is_directory());
  if (!target) return fail(std::move(target).error());
  const SecurityPrincipals p = security_principals();
  const struct stat& st = h->st();
  if (target->set_owner && st.st_uid != p.system_uid) return false;
  if ((target->set_owner || target->set_mode) && st.st_gid != p.administrators_gid) return false;
  if (target->set_mode && (st.st_mode & 07777) != target->mode) return false;
  return true;
}

}  // namespace ostrel::platform
