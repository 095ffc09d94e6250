// Child program of the support runtime's tests: a second process on the same
// state directory. The host root comes from OSTREL_HOST_ROOT, the runtime's
// settings from OSTREL_DATA_DIRECTORY, OSTREL_DEVICE_ID,
// OSTREL_ADMIN_SIGNING_KEY_ID and OSTREL_ADMIN_SIGNING_PUBLIC_KEY. One mode
// per run:
//   write-room N             replaces the stored room N times, under the lock,
//                            with records that differ in accepted_at_ms
//   stop-room ROOM EPOCH     stop_room; prints its code when it fails
//   hold-barrier PATH THEN   takes the computer-use barrier, creates PATH,
//                            then ends without releasing it ("exit") or
//                            sleeps until killed ("sleep")
// Exit code 0 on success, 1 on failure (the reason on standard error), 2 for
// a bad command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/process.hpp"
#include "support_runtime/cua_barrier.hpp"
#include "support_runtime/room_queries.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/stored_room.hpp"

namespace {

namespace sr = ostrel::service::support_runtime;

int failed(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  auto env = [](const char* name) { return ostrel::platform::get_env(name).value_or(""); };
  const auto data = ostrel::platform::drives::host_path_of(env("OSTREL_DATA_DIRECTORY"));
  auto initialised = sr::init(data.value_or(""), env("OSTREL_DEVICE_ID"), env("OSTREL_ADMIN_SIGNING_KEY_ID"),
                              env("OSTREL_ADMIN_SIGNING_PUBLIC_KEY"), sr::RuntimeHost::kCaptureHelper);
  if (!initialised) return failed(initialised.error());
  const std::filesystem::path room_path = (*sr::config())->state_path();

  if (mode == "write-room" && argc == 3) {
    const long count = std::strtol(argv[2], nullptr, 10);
    auto room = sr::read_state(room_path);
    if (!room || !room->has_value()) return failed("no room to rewrite");
    sr::PersistedControl record = **room;
    for (long i = 0; i < count; ++i) {
      record.accepted_at_ms = 1'000'000 + static_cast<std::uint64_t>(i);
      auto lock = sr::lock_local_state();
      if (!lock) return failed(lock.error());
      if (auto written = sr::write_state(room_path, record); !written) return failed(written.error());
    }
    return 0;
  }
  if (mode == "stop-room" && argc == 4) {
    auto stopped = sr::stop_room(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (!stopped) {
      std::printf("%s\n", stopped.error().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "hold-barrier" && argc == 4) {
    auto guard = sr::acquire_cua_barrier(std::chrono::milliseconds(5000));
    if (!guard) return failed(guard.error());
    auto file = ostrel::platform::create_or_truncate_file(argv[2]);
    if (!file) return failed("cannot create the ready file");
    (void)file->close();
    if (std::string(argv[3]) == "exit") ostrel::platform::exit_process(0);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 2;
}
