// Linux stand-in of named mutexes: a robust, recursive, process-shared
// pthread mutex in a small file of the host root, mapped shared. See
// named_mutex.hpp for the model.
#include "ostrel/platform/named_mutex.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "fault_points.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/security.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "posix_fd.hpp"

namespace ostrel::platform {

namespace {

constexpr char kMagic[8] = {'O', 'S', 'T', 'R', 'M', 'T', 'X', '1'};
constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";
// Longest file name kept readable; longer encodings are named by their hash.
constexpr std::size_t kMaxReadableFileName = 200;
// INFINITE and anything beyond it waits without a limit.
constexpr std::chrono::milliseconds kInfinite{0xFFFFFFFFu};

struct Block {
  std::atomic<std::uint64_t> magic;
  pthread_mutex_t mutex;
};

std::uint64_t magic_word() {
  std::uint64_t m = 0;
  std::memcpy(&m, kMagic, sizeof m);
  return m;
}

// Every mapping this process made, by file identity. Never unmapped: a robust
// mutex sits on the owning thread's robust list, which the kernel walks at
// the thread's end, so its memory must stay mapped for as long as the
// process may own it.
struct Mappings {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, Block*> blocks;
};
Mappings& mappings() {
  static Mappings* m = new Mappings;  // used until the process ends
  return *m;
}

std::string encode_file_name(std::string_view rest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : rest) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  if (out.size() <= kMaxReadableFileName) return out;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(rest.data()), rest.size(), digest);
  std::string hashed = "sha256-";
  for (unsigned char b : digest) {
    hashed.push_back(kHex[b >> 4]);
    hashed.push_back(kHex[b & 0xF]);
  }
  return hashed;
}

// The file of a name, or the Win32 error of an unusable name.
Result<std::filesystem::path, std::uint32_t> mutex_file(std::string_view name) {
  if (name.empty() || name.size() > kMaxMutexNameBytes) return fail(kMutexErrorInvalidName);
  std::filesystem::path folder = host_root() / "kernel" / "mutexes";
  std::string_view rest = name;
  if (rest.substr(0, kGlobalPrefix.size()) == kGlobalPrefix) {
    rest.remove_prefix(kGlobalPrefix.size());
    folder /= "global";
  } else {
    if (rest.substr(0, kLocalPrefix.size()) == kLocalPrefix) rest.remove_prefix(kLocalPrefix.size());
    auto session = tokens::process_id_to_session_id(current_process_id());
    folder /= "session-" + std::to_string(session.ok() ? *session : 0u);
  }
  if (rest.empty() || rest.find('\\') != std::string_view::npos) return fail(kMutexErrorInvalidName);
  return folder / encode_file_name(rest);
}

std::uint32_t win32_of(int err) {
  return err == EACCES || err == EPERM ? kMutexErrorAccessDenied : kMutexErrorInvalidParameter;
}

int lock_file(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Maps the block of an open mutex file, initialising it when nobody has yet.
Result<Block*, std::uint32_t> map_block(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(win32_of(errno));
  if (!S_ISREG(st.st_mode)) return fail(kMutexErrorAccessDenied);
  Mappings& m = mappings();
  std::lock_guard guard(m.mu);
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  if (auto it = m.blocks.find(key); it != m.blocks.end()) return it->second;

  // The first opener initialises under an exclusive file lock; a process
  // that died half-way leaves no magic, so the next one starts over.
  if (int err = lock_file(fd, LOCK_EX); err != 0) return fail(win32_of(err));
  struct Unlock {
    int fd;
    ~Unlock() { (void)lock_file(fd, LOCK_UN); }
  } unlock{fd};
  if (::fstat(fd, &st) != 0) return fail(win32_of(errno));
  if (static_cast<std::size_t>(st.st_size) < sizeof(Block) && ::ftruncate(fd, sizeof(Block)) != 0) {
    return fail(win32_of(errno));
  }
  void* mapped = ::mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return fail(win32_of(errno));
  Block* block = static_cast<Block*>(mapped);
  if (block->magic.load(std::memory_order_acquire) != magic_word()) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(&block->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
      ::munmap(mapped, sizeof(Block));
      return fail(kMutexErrorInvalidParameter);
    }
    block->magic.store(magic_word(), std::memory_order_release);
  }
  m.blocks.emplace(key, block);
  return block;
}

}  // namespace

struct NamedMutex::State {
  Block* block = nullptr;
  // Held shared on "<file>.handles" while the handle is open: an object with
  // no open handle is gone on Windows, whatever its file here says.
  posix::Fd presence;
  bool existed = false;
};

Result<NamedMutex, std::uint32_t> NamedMutex::create(std::string_view name, std::string_view sddl) {
  if (auto code = faults::take("CreateMutexW")) return fail(*code);
  auto file = mutex_file(name);
  if (!file) return fail(file.error());
  if (!parse_sddl(sddl).ok()) return fail(kMutexErrorInvalidParameter);
  if (auto made = platform::create_directories(file->parent_path()); !made) return fail(win32_of(made.error().os_code));

  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  posix::Fd fd(::open(file->c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  if (fd.ok()) {
    if (auto applied = apply_sddl(*file, sddl); !applied) {
      ::unlink(file->c_str());
      return fail(win32_of(applied.error().os_code));
    }
  } else if (errno == EEXIST) {
    fd = posix::Fd(::open(file->c_str(), kFlags));
    if (!fd.ok()) return fail(errno == ELOOP ? kMutexErrorAccessDenied : win32_of(errno));
  } else {
    return fail(win32_of(errno));
  }
  auto block = map_block(fd.get());
  if (!block) return fail(block.error());
  auto state = std::make_shared<State>();
  state->block = *block;
  // A file of its own: the mutex file's lock guards its initialisation.
  const std::string presence = file->string() + ".handles";
  state->presence = posix::Fd(::open(presence.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!state->presence.ok()) return fail(win32_of(errno));
  state->existed = lock_file(state->presence.get(), LOCK_EX | LOCK_NB) != 0;
  if (int err = lock_file(state->presence.get(), LOCK_SH); err != 0) return fail(win32_of(err));
  return NamedMutex(std::move(state));
}

bool NamedMutex::already_existed() const { return state_ && state_->existed; }

NamedMutex::NamedMutex() = default;
NamedMutex::~NamedMutex() = default;
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;

MutexWait NamedMutex::wait(std::chrono::milliseconds timeout) {
  if (!state_) return MutexWait::kFailed;
  if (faults::take("WaitForSingleObject")) return MutexWait::kFailed;
  pthread_mutex_t* m = &state_->block->mutex;
  int rc;
  if (timeout <= std::chrono::milliseconds::zero()) {
    rc = pthread_mutex_trylock(m);
  } else if (timeout >= kInfinite) {
    rc = pthread_mutex_lock(m);
  } else {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto total_ns = static_cast<long long>(deadline.tv_nsec) +
                          std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    deadline.tv_sec += static_cast<time_t>(total_ns / 1'000'000'000LL);
    deadline.tv_nsec = static_cast<long>(total_ns % 1'000'000'000LL);
    do {
      rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
    } while (rc == EINTR);
  }
  switch (rc) {
    case 0:
      return MutexWait::kAcquired;
    case EOWNERDEAD:
      // The previous owner ended while it held the mutex; the caller owns it now.
      pthread_mutex_consistent(m);
      return MutexWait::kAbandoned;
    case EBUSY:
    case ETIMEDOUT:
      return MutexWait::kTimedOut;
    default:
      return MutexWait::kFailed;
  }
}

Status<std::uint32_t> NamedMutex::release() {
  if (!state_) return fail(kMutexErrorInvalidParameter);
  if (pthread_mutex_unlock(&state_->block->mutex) != 0) return fail(kMutexErrorNotOwner);
  return {};
}

void NamedMutex::close() { state_.reset(); }

}  // namespace ostrel::platform
