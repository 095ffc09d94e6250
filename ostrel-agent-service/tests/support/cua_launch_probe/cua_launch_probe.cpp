// Stands in for the computer-use worker in the launch tests: started as the
// worker is ("PATH --cua-worker"), it answers one line per command on
// standard input:
//   identity   "SID LOW,HIGH SESSION ELEVATED STATION\DESKTOP" of its token
//   env        its environment, one entry a line, then "end"
//   fds        its open descriptors, e.g. "0 1 2"
//   fork N     forks N sleeping children, "STARTED PID PID..."
//   commit MB  touches MB mebibytes of new memory, then "ok"
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/utf16.hpp"

extern char** environ;

namespace {

void answer(const std::string& line) {
  std::cout << line << "\n" << std::flush;
}

std::string identity() {
  auto id = ostrel::platform::tokens::current_process_identity();
  if (!id) return "none";
  namespace u = ostrel::platform::utf16;
  return id->token.user_sid + " " + std::to_string(id->token.logon_id.low) + "," +
         std::to_string(id->token.logon_id.high) + " " + std::to_string(id->token.session_id) + " " +
         (id->token.elevated ? "1" : "0") + " " + u::to_utf8_lossy(id->window_station) + "\\" +
         u::to_utf8_lossy(id->desktop);
}

std::string fds() {
  std::string text;
  DIR* dir = opendir("/proc/self/fd");
  const int own = dirfd(dir);
  std::vector<long> found;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (*end == '\0' && e->d_name[0] != '\0' && fd != own) found.push_back(fd);
  }
  closedir(dir);
  for (long fd : found) text += (text.empty() ? "" : " ") + std::to_string(fd);
  return text;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "identity") {
      answer(identity());
    } else if (line == "env") {
      for (char** e = environ; *e != nullptr; ++e) answer(*e);
      answer("end");
    } else if (line == "fds") {
      answer(fds());
    } else if (line.rfind("fork ", 0) == 0) {
      const int n = std::atoi(line.c_str() + 5);
      std::string pids;
      int started = 0;
      for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid < 0) break;
        if (pid == 0) {
          for (;;) pause();
        }
        ++started;
        pids += " " + std::to_string(pid);
      }
      answer(std::to_string(started) + pids);
    } else if (line.rfind("commit ", 0) == 0) {
      const std::size_t bytes = static_cast<std::size_t>(std::atol(line.c_str() + 7)) << 20;
      auto* block = static_cast<char*>(std::malloc(bytes));
      if (block == nullptr) {
        answer("refused");
        continue;
      }
      for (std::size_t i = 0; i < bytes; i += 4096) block[i] = 1;
      answer("ok");
    } else {
      answer("unknown");
    }
  }
  return 0;
}
