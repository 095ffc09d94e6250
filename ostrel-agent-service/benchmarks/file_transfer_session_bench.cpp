// File transfer sessions end to end on loopback: the real service under the
// service manager of a temp host root moves 1 GiB down and 1 GiB up through
// the operator page's file panel in Chromium, timed from the request to
// "transfer_complete"; in the same run a bare peer (the same data-only
// webrtcbin peer and session in this process, serving the same chunk frames
// from memory under the same 4 MiB window, with no file work) moves the
// same gibibyte to and from the same page, which checks and drops them
// alike. Goals: each way at least 0.8 of the bare peer (down_vs_bare,
// up_vs_bare), and the service's resident memory growing by less than
// 16 MiB (service_rss_growth_mib).
//
// Each transfer has a connection (and grant) of its own, long enough for a
// slow machine; one that is cut (an "interrupted" transfer) ends the run
// with what the page held. Progress goes to stderr every 30 s.
// OSTREL_BENCH_TRANSFER_MIB=N moves N MiB instead of 1 GiB, for a quick
// look; the goals hold for the gibibyte.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "control_plane.hpp"
#include "eventually.hpp"
#include "file_transfer/transfer_worker.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/service_control.hpp"
#include "provisioned_install.hpp"
#include "scoped_environment.hpp"
#include "support/plane_agent.hpp"
#include "temp_dir.hpp"
#include "trust/digest.hpp"
#include "trust/e2e_crypto.hpp"

namespace {

namespace fs = std::filesystem;
namespace ft = ostrel::service::file_transfer;
namespace json = ostrel::core::json;
namespace sc = ostrel::platform::service_control;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::uint64_t kBytes = [] {
  const char* mib = std::getenv("OSTREL_BENCH_TRANSFER_MIB");
  const std::uint64_t n = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 0;
  return n > 0 ? n << 20 : 1ull << 30;
}();
constexpr const char* kBareDevice = "bench-bare-peer";
// A grant outlasting one transfer however slow the machine (SCTP on a busy
// one moves a few MiB/s).
constexpr std::uint64_t kGrantTtlMs = 3ull * 3600 * 1000;
constexpr auto kTransferLimit = std::chrono::hours(2);

// The bare peer's service: the protocol's frames, the window and the
// acknowledgement cadence of the real one, from and into memory.
class BareService final : public ft::TransferChannelService {
 public:
  BareService(const std::vector<std::uint8_t>& content, std::string digest) : content_(content), digest_(std::move(digest)) {}

  void set_channel(std::shared_ptr<ft::TransferDataChannel> channel) override { channel_ = std::move(channel); }
  bool has_channel() const override { return channel_ != nullptr; }

  ostrel::Status<std::string> handle_text(std::string_view text, const ft::KeepGoing&, const ft::Reauthorize&) override {
    auto message = ft::parse_transfer_message(text);
    if (!message) return {};
    ft::canonicalize_file_id(*message);
    namespace r = ft::requests;
    if (const auto* start = std::get_if<r::DownloadStart>(&message->body)) {
      down_ = Down{start->id, start->file_id, start->offset, start->offset, false};
      return send(ft::download_ready_reply(start->id, start->file_id, content_.size(), digest_, start->offset,
                                           ft::kMaxChunkPayload));
    }
    if (const auto* ack = std::get_if<r::ChunkAck>(&message->body)) {
      if (down_ && ack->next_offset >= down_->acked && ack->next_offset <= down_->next) down_->acked = ack->next_offset;
      return {};
    }
    if (const auto* done = std::get_if<r::DownloadCompleteAck>(&message->body)) {
      down_.reset();
      return send(ft::download_complete_reply(done->id, done->file_id, content_.size(), digest_));
    }
    if (const auto* start = std::get_if<r::UploadStart>(&message->body)) {
      up_ = Up{start->file_id, start->size, start->sha256, 0, 0};
      return send(ft::upload_ready_reply(start->id, start->file_id, 0));
    }
    if (const auto* finish = std::get_if<r::UploadFinish>(&message->body)) {
      const Up up = *up_;
      up_.reset();
      return send(ft::upload_complete_reply(finish->id, finish->file_id, up.size, up.sha256, {}));
    }
    return {};
  }

  ostrel::Status<std::string> handle_binary(std::span<const std::uint8_t> bytes) override {
    auto chunk = ft::decode_transfer_chunk(bytes);
    if (!chunk || !up_ || chunk->offset != up_->received) return send(ft::error_reply("", "invalid_chunk"));
    up_->received += chunk->payload.size();
    if (up_->received - up_->acked < 1048576 && up_->received != up_->size) return {};
    up_->acked = up_->received;
    return send(ft::chunk_ack_notice(up_->file_id, up_->received));
  }

  bool pump_would_send() const override {
    if (!down_ || !channel_ || !channel_->is_open() || down_->complete_sent) return false;
    return complete() || may_send();
  }

  ostrel::Status<std::string> pump() override {
    if (!down_ || down_->complete_sent) return {};
    if (complete()) {
      down_->complete_sent = true;
      return send(ft::download_complete_notice(down_->request_id, down_->file_id, content_.size(), digest_));
    }
    if (!may_send()) return {};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ft::kMaxChunkPayload, content_.size() - down_->next));
    auto frame = ft::encode_transfer_chunk(down_->file_id, down_->next, std::span(content_).subspan(down_->next, n));
    if (!frame) return ostrel::fail(std::string("chunk_encode_failed"));
    if (auto sent = channel_->send_binary(*frame); !sent) return sent;
    down_->next += n;
    return {};
  }

 private:
  struct Down {
    std::string request_id;
    std::string file_id;
    std::uint64_t next = 0;
    std::uint64_t acked = 0;
    bool complete_sent = false;
  };
  struct Up {
    std::string file_id;
    std::uint64_t size = 0;
    std::string sha256;
    std::uint64_t received = 0;
    std::uint64_t acked = 0;
  };
  bool complete() const { return down_->acked == content_.size() && down_->next == down_->acked; }
  bool may_send() const {
    return down_->next - down_->acked <= ft::kDownloadWindowBytes &&
           channel_->buffered_amount() <= ft::kDownloadWindowBytes && down_->next < content_.size();
  }
  ostrel::Status<std::string> send(const json::Value& value) {
    auto text = ft::write_transfer_json(value);
    if (!text) return ostrel::fail(std::string("message serialization failed"));
    return channel_->send_text(*text);
  }

  const std::vector<std::uint8_t>& content_;
  const std::string digest_;
  std::shared_ptr<ft::TransferDataChannel> channel_;
  std::optional<Down> down_;
  std::optional<Up> up_;
};

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "file transfer session benchmark: %s\n", what.c_str());
    std::abort();
  }
}

std::vector<std::uint8_t> write_content(const fs::path& path, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes(kBytes);
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::uint64_t rss_kib(std::uint32_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

class World {
 public:
  World() {
    auto started = ostrel::testing::ControlPlane::start();
    check(started.ok(), "control plane: " + (started.ok() ? std::string() : started.error()));
    plane_ = std::move(started).value();
    env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{{"SSL_CERT_FILE", plane_->ca_file()}});
    check(ostrel::platform::drives::set_drive_table({{'C', ostrel::platform::drives::DriveType::kFixed, "drive_c"},
                                                     {'D', ostrel::platform::drives::DriveType::kFixed, "drive_d"}})
              .ok(),
          "drive table");
    fs::create_directories(ostrel::platform::host_root() / "drive_d");
    down_ = write_content(ostrel::platform::host_root() / "drive_d" / "down.bin", 1);
    up_ = write_content(picks_.path() / "up.bin", 2);
    down_digest_ = ostrel::core::sha256_hex(down_);
    up_digest_ = ostrel::core::sha256_hex(up_);

    ostrel::testing::ProvisionOptions options;
    options.options_json = Json{{"environment", {{"SSL_CERT_FILE", plane_->ca_file()}}}}.dump();
    auto install = ostrel::testing::provisioned_install(*plane_, options);
    check(install.ok(), "install");
    install_ = std::move(install).value();
    // The device key the installation leaves for the service.
    check(static_cast<bool>(ostrel::core::AgentE2eKey::open(install_.data_directory)), "device key");
    sc::ServiceConfig config;
    config.service_name = "OstrelAgent";
    config.binary_path = OSTREL_SERVICE_HOST;
    check(sc::create_service(config).ok(), "service entry");
    check(sc::start_service("OstrelAgent").ok(), "service start");
    const bool started_worker = ostrel::testing::eventually(
        [&] { return log().find("File transfer signaling worker started") != std::string::npos; }, 180s);
    if (!started_worker) {
      const std::string text = log();
      std::fprintf(stderr, "%s\n", text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
    }
    check(started_worker, "the service's worker did not start");

    // The bare peer: the service's own credentials under another device id,
    // its own replay ledger, this process's worker and session.
    auto creds = ostrel::core::AgentCredentials::open(install_.data_directory);
    check(creds.ok(), "credentials");
    auto verifier = ostrel::core::AdminMessageVerifier::new_with_replay_store(
        plane_->admin_signing_key_id(), plane_->admin_signing_public_key(), kBareDevice, bare_ledger_.path());
    check(verifier.ok(), "verifier");
    creds->configure_admin_hpke(plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key());
    creds->configure_admin_verifier(*verifier);
    bare_ = std::thread([this, creds = std::move(creds).value(), v = std::move(verifier).value()]() mutable {
      ft::TransferWorkerSeams seams;
      seams.roots = std::vector<ft::RemoteRoot>{{"D", "D:\\", "D:"}};
      seams.grant_options.make_service = [this](ft::TransferRequestsSetup) {
        return std::unique_ptr<ft::TransferChannelService>(std::make_unique<BareService>(down_, down_digest_));
      };
      ft::run(plane_->origin() + "/api/v2/agents/heartbeat", kBareDevice, std::move(creds), std::move(v), stop_, seams);
    });
  }
  ~World() {
    ostrel::core::request_stop(stop_);
    if (bare_.joinable()) bare_.join();
    (void)sc::stop_service("OstrelAgent", 60s);
  }

  std::string log() const {
    std::ifstream in(ostrel::platform::program_data_directory() / "Ostrel" / "agent.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Json eval(const std::string& page, const std::string& js) {
    auto answer = plane_->control("POST", "/__test/browser/eval", Json{{"name", page}, {"js", js}}.dump(), 120s);
    return answer ? Json::parse(*answer).value("value", Json()) : Json();
  }
  bool page_true(const std::string& page, const std::string& js, std::chrono::milliseconds limit) {
    return ostrel::testing::eventually([&] { return eval(page, js) == Json(true); }, limit);
  }
  void open(const std::string& page) {
    check(plane_->open_operator_page(page).ok(), "page " + page);
    check(page_true(page, "typeof window.files === 'object'", 60s), "page " + page);
  }
  // A fresh connection of the page to `device`, with its own long grant.
  void connect(const std::string& page, const std::string& device) {
    const std::string before = eval(page, "window.files.connections").dump();
    eval(page, "(window.files.device_id = " + Json(device).dump() + ", window.files.connect({ ttl_ms: " +
                   std::to_string(kGrantTtlMs) + " }), true)");
    check(page_true(page, "window.files.connections > " + before + " && window.files.state === 'connected'", 180s),
          "connect " + page + ": " + eval(page, "window.files.status").dump());
  }
  void disconnect(const std::string& page) {
    eval(page, "(window.files.disconnect(), true)");
    check(page_true(page, "window.files.state === 'closed'", 60s), "disconnect " + page);
  }
  // Seconds from the request to "transfer_complete".
  double download(const std::string& page, const std::string& device) {
    connect(page, device);
    eval(page, "(window.files.download('D:\\\\down.bin', 'down.bin', { save: false }), true)");
    const Json d = settle(page, "downloads", "received", {"verified", "failed", "interrupted", "cancelled"});
    check(d["state"] == "verified" && d["digest"] == down_digest_, "download on " + page + ": " + d.dump() + tail());
    return d["seconds"].get<double>();
  }
  double upload(const std::string& page, const std::string& device) {
    connect(page, device);
    check(plane_->control("POST", "/__test/browser/files",
                          Json{{"name", page}, {"selector", "#filesPick"}, {"paths", {(picks_.path() / "up.bin").string()}}}.dump(), 120s)
              .ok(),
          "pick");
    eval(page, "(window.files.upload(document.getElementById('filesPick').files[0], { path: 'D:\\\\up-' + Date.now() + '.bin' }), true)");
    const Json u = settle(page, "uploads", "acked", {"done", "failed", "interrupted", "cancelled"});
    check(u["state"] == "done", "upload on " + page + ": " + u.dump() + tail());
    return u["seconds"].get<double>();
  }
  // Waits until the page's one transfer of `kind` reaches an end state;
  // that transfer, taken off the page.
  Json settle(const std::string& page, const std::string& kind, const std::string& progress,
              const std::vector<std::string>& ends) {
    const std::string pick = "Object.values(window.files." + kind + ").pop()";
    const std::string ended = "(() => { const t = " + pick + "; return !!t && " + Json(ends).dump() + ".includes(t.state); })()";
    const auto started = std::chrono::steady_clock::now();
    auto reported = started;
    while (eval(page, ended) != Json(true)) {
      const auto now = std::chrono::steady_clock::now();
      check(now - started < kTransferLimit, kind + " on " + page + " did not end");
      if (now - reported >= 30s) {
        reported = now;
        std::fprintf(stderr, "%s %s: %s of %llu bytes after %.0f s\n", page.c_str(), kind.c_str(),
                     eval(page, "(" + pick + " || {})." + progress).dump().c_str(),
                     static_cast<unsigned long long>(kBytes), std::chrono::duration<double>(now - started).count());
      }
      std::this_thread::sleep_for(1s);
    }
    return eval(page, "(() => { const t = " + pick + "; const r = { state: t.state, seconds: t.seconds, digest: t.digest || null, error: t.error || null, " +
                          progress + ": t." + progress + " }; window.files." + kind + " = {}; return r; })()");
  }
  // The agent log's last lines, for a failure.
  std::string tail() const {
    const std::string text = log();
    std::string last(1, '\n');
    last.append(text, text.size() > 3000 ? text.size() - 3000 : 0);
    return last;
  }
  std::uint32_t service_pid() {
    auto status = sc::query_service_status("OstrelAgent");
    return status ? status->process_id : 0;
  }
  const std::string& device() const { return install_.device_id; }

 private:
  ostrel::testing::ScopedHostRoot host_;
  ostrel::testing::TempDir picks_;
  ostrel::testing::TempDir bare_ledger_;
  std::unique_ptr<ostrel::testing::ControlPlane> plane_;
  std::optional<ostrel::testing::ScopedEnvironment> env_;
  ostrel::testing::ProvisionedInstall install_;
  std::vector<std::uint8_t> down_;
  std::vector<std::uint8_t> up_;
  std::string down_digest_;
  std::string up_digest_;
  std::atomic<bool> stop_{false};
  std::thread bare_;
};

void BM_FileTransferSessions(benchmark::State& state) {
  World world;
  world.open("ours");
  world.open("bare");
  // The service's first session loads what every later one shares (the
  // WebRTC plugins, their libraries): the growth is counted from after it.
  world.connect("ours", world.device());
  world.disconnect("ours");
  const std::uint32_t pid = world.service_pid();
  const std::uint64_t rss_before = rss_kib(pid, "VmRSS:");
  double down = 0, down_bare = 0, up = 0, up_bare = 0;
  for (auto _ : state) {
    down = world.download("ours", world.device());
    down_bare = world.download("bare", kBareDevice);
    up = world.upload("ours", world.device());
    up_bare = world.upload("bare", kBareDevice);
  }
  const std::uint64_t rss_after = rss_kib(pid, "VmRSS:");
  const double mib = static_cast<double>(kBytes) / (1 << 20);
  state.counters["down_MiBps"] = mib / down;
  state.counters["down_bare_MiBps"] = mib / down_bare;
  state.counters["down_vs_bare"] = down_bare / down;
  state.counters["up_MiBps"] = mib / up;
  state.counters["up_bare_MiBps"] = mib / up_bare;
  state.counters["up_vs_bare"] = up_bare / up;
  state.counters["service_rss_growth_mib"] =
      (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / 1024.0;
  state.counters["service_rss_mib"] = static_cast<double>(rss_after) / 1024.0;
}
BENCHMARK(BM_FileTransferSessions)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
