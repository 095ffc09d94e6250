// Child program for the process facility's tests. One mode per run:
//   exit CODE            ends through platform::exit_process (decimal or 0x hex)
//   list-fds             prints the open descriptor numbers, e.g. "0 1 2\n"
//   spew N               writes N bytes to stdout and N to stderr, exits 0
//   touch PATH           creates PATH, exits 0
//   sleep MS             sleeps, exits 0
//   cat                  copies stdin to stdout
//   write-fd FD TEXT     writes TEXT to descriptor FD, exits 0
//   close-output MS [FD]  writes "closing\n" to stdout, closes stdout, stderr
//                        and FD, then sleeps MS and exits 0
//   orphan PIDFILE STAY  leaves a grandchild in a new session that writes its
//                        pid to PIDFILE and sleeps; exits at once when STAY
//                        is 0, else sleeps too
//   nested-job PIDFILE   starts "orphan PIDFILE 1" of itself in a job of its
//                        own, then sleeps (an agent that can be killed)
//   detach PIDFILE       starts "sleep 60000" of itself as a detached child,
//                        writes its pid to PIDFILE, then sleeps (a starter
//                        that can be killed)
//   pipe-client NAME TEXT  opens the named pipe NAME (host root from
//                        OSTREL_HOST_ROOT), writes TEXT, prints what comes back
//                        until the server closes; exits 10 + the open error
//                        when the pipe cannot be opened
//   hold-mutex NAME PATH THEN  acquires the named mutex NAME (host root from
//                        OSTREL_HOST_ROOT), creates PATH, then ends without
//                        releasing it ("exit") or sleeps until killed ("sleep")
// Another process at the host root's files (OSTREL_HOST_ROOT), each exiting
// with the Win32 error of the first call that fails (0 when all succeed):
//   drive-open PATH ACCESS SHARE  CreateFileW of the drive path, OPEN_EXISTING,
//                        backup semantics, ACCESS and SHARE in hex
//   drive-append PATH TEXT  opens the drive path for appending, sharing
//                        everything, and writes TEXT
//   drive-rename PATH DEST  opens the drive path for deletion, sharing
//                        everything, and renames it by handle to DEST
//   drive-hold PATH ACCESS SHARE READY  opens as drive-open, creates the host
//                        file READY and sleeps until killed
//   swap-for-link FOLDER TARGET  moves the host folder FOLDER aside through
//                        the file facility and leaves a link to TARGET in its
//                        place (32: a sharing violation refused the move)
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <filesystem>
#include <string_view>

#include "ostrel/platform/drive_files.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/named_mutex.hpp"
#include "ostrel/platform/named_pipe.hpp"
#include "ostrel/platform/process.hpp"

namespace {

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) _exit(3);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void sleep_ms(long ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

std::u16string wide(std::string_view text) { return ostrel::platform::drive_files::windows_name(text); }

// The drive-file modes: the exit status is the first failure's Win32 error.
int drive_files_mode(const std::string& mode, char** argv, int argc) {
  namespace df = ostrel::platform::drive_files;
  constexpr std::uint32_t kAll = df::kShareRead | df::kShareWrite | df::kShareDelete;
  if (mode == "drive-open" && argc == 5) {
    auto h = df::create_file(wide(argv[2]), static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 16)),
                             static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 16)), df::kOpenExisting,
                             df::kFlagBackupSemantics);
    return h ? 0 : static_cast<int>(h.error());
  }
  if (mode == "drive-hold" && argc == 6) {
    auto h = df::create_file(wide(argv[2]), static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 16)),
                             static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 16)), df::kOpenExisting,
                             df::kFlagBackupSemantics);
    if (!h) return static_cast<int>(h.error());
    const int ready = open(argv[5], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (ready < 0) return 31;
    close(ready);
    for (;;) sleep_ms(1000);
  }
  if (mode == "drive-append" && argc == 4) {
    auto h = df::create_file(wide(argv[2]), df::kFileAppendData, kAll, df::kOpenExisting, 0);
    if (!h) return static_cast<int>(h.error());
    if (!df::set_file_pointer(*h, df::file_information(*h).value().size)) return 31;
    const std::string_view text = argv[3];
    auto written = df::write_file(*h, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return written ? 0 : static_cast<int>(written.error());
  }
  if (mode == "drive-rename" && argc == 4) {
    auto h = df::create_file(wide(argv[2]), df::kDelete | df::kFileReadAttributes, kAll, df::kOpenExisting,
                             df::kFlagBackupSemantics | df::kFlagOpenReparsePoint);
    if (!h) return static_cast<int>(h.error());
    auto renamed = df::rename_by_handle(*h, wide(argv[3]), false);
    return renamed ? 0 : static_cast<int>(renamed.error());
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode.starts_with("drive-")) {
    const int code = drive_files_mode(mode, argv, argc);
    return code < 0 ? 2 : code;
  }
  if (mode == "swap-for-link" && argc == 4) {
    const std::filesystem::path folder = argv[2];
    auto moved = ostrel::platform::publish_no_replace(folder, folder.string() + ".moved");
    if (!moved) return moved.error().kind == ostrel::platform::IoErrorKind::kSharingViolation ? 32 : 1;
    std::error_code ec;
    std::filesystem::create_directory_symlink(argv[3], folder, ec);
    return ec ? 1 : 0;
  }
  if (mode == "exit" && argc == 3) {
    ostrel::platform::exit_process(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0)));
  }
  if (mode == "list-fds") {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 3;
    const int own = dirfd(dir);
    std::vector<long> fds;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      long fd = std::strtol(e->d_name, nullptr, 10);
      if (fd != own) fds.push_back(fd);
    }
    closedir(dir);
    std::string text;
    for (long fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
    text += "\n";
    write_all(1, text.data(), text.size());
    return 0;
  }
  if (mode == "spew" && argc == 3) {
    long left = std::strtol(argv[2], nullptr, 10);
    std::string out(1000, 'o');
    std::string err(1000, 'e');
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(left < 1000 ? left : 1000);
      write_all(1, out.data(), n);
      write_all(2, err.data(), n);
      left -= static_cast<long>(n);
    }
    return 0;
  }
  if (mode == "touch" && argc == 3) {
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 3;
    close(fd);
    return 0;
  }
  if (mode == "sleep" && argc == 3) {
    sleep_ms(std::strtol(argv[2], nullptr, 10));
    return 0;
  }
  if (mode == "cat") {
    char buf[8192];
    for (;;) {
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return n == 0 ? 0 : 3;
      write_all(1, buf, static_cast<std::size_t>(n));
    }
  }
  if (mode == "close-output" && (argc == 3 || argc == 4)) {
    write_all(1, "closing\n", 8);
    close(1);
    close(2);
    if (argc == 4) close(std::atoi(argv[3]));
    sleep_ms(std::strtol(argv[2], nullptr, 10));
    return 0;
  }
  if (mode == "write-fd" && argc == 4) {
    write_all(std::atoi(argv[2]), argv[3], std::strlen(argv[3]));
    return 0;
  }
  if (mode == "orphan" && argc == 4) {
    pid_t middle = fork();
    if (middle < 0) return 3;
    if (middle == 0) {
      setsid();
      pid_t grand = fork();
      if (grand != 0) _exit(grand < 0 ? 3 : 0);
      std::string tmp = std::string(argv[2]) + ".tmp";
      FILE* f = std::fopen(tmp.c_str(), "w");
      if (f == nullptr) _exit(3);
      std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
      std::fclose(f);
      std::rename(tmp.c_str(), argv[2]);
      for (;;) pause();
    }
    int status = 0;
    waitpid(middle, &status, 0);
    if (std::strcmp(argv[3], "0") != 0) {
      for (;;) pause();
    }
    return 0;
  }
  if (mode == "nested-job" && argc == 3) {
    auto job = ostrel::platform::Job::create();
    if (!job.ok()) return 3;
    ostrel::platform::ProcessOptions o;
    o.executable = argv[0];
    o.arguments = {"orphan", argv[2], "1"};
    auto started = ostrel::platform::start_process(o, &*job);
    if (!started.ok()) return 4;
    for (;;) pause();
  }
  if (mode == "detach" && argc == 3) {
    ostrel::platform::DetachedProcessOptions o;
    o.executable = argv[0];
    o.arguments = {"sleep", "60000"};
    auto started = ostrel::platform::start_detached_process(o);
    if (!started.ok()) return 4;
    std::string tmp = std::string(argv[2]) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return 3;
    std::fprintf(f, "%lu\n", static_cast<unsigned long>((*started)->id()));
    std::fclose(f);
    std::rename(tmp.c_str(), argv[2]);
    for (;;) pause();
  }
  if (mode == "pipe-client" && argc == 4) {
    namespace np = ostrel::platform::named_pipe;
    auto pipe = np::open_pipe(argv[2]);
    if (!pipe.ok()) return static_cast<int>(10 + pipe.error());
    const std::string text = argv[3];
    if (!pipe->write(text).ok()) return 5;
    std::string reply;
    char buffer[256];
    for (;;) {
      auto n = pipe->read(buffer, sizeof buffer);
      if (!n.ok() || *n == 0) break;
      reply.append(buffer, *n);
    }
    write_all(1, reply.data(), reply.size());
    return 0;
  }
  if (mode == "hold-mutex" && argc == 5) {
    namespace pf = ostrel::platform;
    auto mutex = pf::NamedMutex::create(argv[2], "D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    if (!mutex.ok()) return 3;
    if (mutex->wait(std::chrono::milliseconds(5000)) != pf::MutexWait::kAcquired) return 4;
    int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 5;
    close(fd);
    if (std::strcmp(argv[4], "exit") == 0) pf::exit_process(0);
    for (;;) pause();
  }
  return 2;
}
