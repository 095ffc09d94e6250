#include "base/curl_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ostrel/platform/certificate_store.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/file_system.hpp"

namespace ostrel::core {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// Every certificate of `pem` into `store`; false when a block does not read.
bool add_pem_certificates(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  for (;;) {
    std::unique_ptr<X509, X509Deleter> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    // A certificate the store holds already is no fault.
    if (X509_STORE_add_cert(store, certificate.get()) != 1) ERR_clear_error();
  }
  // The end of the text reads as "no start line"; anything else is damage.
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end = last == 0 || ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return clean_end;
}

// The TLS library's own anchors: the bundle files and hashed directories
// OpenSSL and libcurl were built to use (the same ones on most systems).
struct SystemSources {
  std::vector<std::string> files;
  std::vector<std::string> directories;
};

const SystemSources& system_sources() {
  static const SystemSources sources = [] {
    ensure_curl_initialised();
    SystemSources found;
    auto add = [](std::vector<std::string>& to, const char* path) {
      if (path == nullptr || *path == '\0') return;
      std::error_code ec;
      const std::string canonical = std::filesystem::weakly_canonical(path, ec).string();
      const std::string key = ec ? std::string(path) : canonical;
      if (std::find(to.begin(), to.end(), key) == to.end()) to.push_back(key);
    };
    add(found.files, X509_get_default_cert_file());
    add(found.directories, X509_get_default_cert_dir());
    if (CURL* probe = curl_easy_init(); probe != nullptr) {
      char* file = nullptr;
      char* directory = nullptr;
      curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
      curl_easy_getinfo(probe, CURLINFO_CAPATH, &directory);
      add(found.files, file);
      add(found.directories, directory);
      curl_easy_cleanup(probe);
    }
    return found;
  }();
  return sources;
}

// What tells a parsed store from a stale one: the state of every source.
struct SourceState {
  platform::EntryKind kind = platform::EntryKind::kMissing;
  std::uint64_t size = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t volume_id = 0;
  std::uint64_t file_id = 0;
  friend bool operator==(const SourceState&, const SourceState&) = default;
};

SourceState state_of(const std::string& path) {
  SourceState state;
  // An entry that cannot be queried is looked at again on the next call.
  auto entry = platform::query_entry_following_links(path);
  if (!entry) {
    state.last_write_time = ~std::uint64_t{0};
    return state;
  }
  state.kind = entry->kind;
  state.size = entry->size;
  state.last_write_time = entry->last_write_time;
  state.volume_id = entry->volume_id;
  state.file_id = entry->file_id;
  return state;
}

struct Sources {
  std::vector<SourceState> system_files;
  std::vector<SourceState> system_directories;
  std::optional<platform::RootStoreVersion> machine;  // none: the system store only
  std::string extra_file;
  std::optional<SourceState> extra;
  friend bool operator==(const Sources&, const Sources&) = default;
};

X509_STORE* build_store(const Sources& sources) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  bool ok = true;
  const SystemSources& system = system_sources();
  if (!system.directories.empty()) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    for (const std::string& directory : system.directories) {
      if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, directory.c_str(), X509_FILETYPE_PEM) != 1) ok = false;
    }
  }
  for (std::size_t i = 0; ok && i < system.files.size(); ++i) {
    // A missing bundle leaves the directories; one that does not load is a fault.
    if (sources.system_files[i].kind == platform::EntryKind::kMissing) continue;
    ok = X509_STORE_load_file(store, system.files[i].c_str()) == 1;
  }
  if (ok && sources.machine) {
    auto machine = platform::machine_root_certificates_pem();
    ok = machine.ok() && (machine->empty() || add_pem_certificates(store, *machine));
  }
  if (ok && !sources.extra_file.empty()) ok = X509_STORE_load_file(store, sources.extra_file.c_str()) == 1;
  ERR_clear_error();
  if (!ok) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

// The current store of each set of sources, made on first use; a store that
// has been replaced lives on in the connections that still hold it.
class StoreCache {
 public:
  TrustStore acquire(bool with_agent_anchors, const std::string* extra_ca_file) {
    Sources now;
    for (const std::string& file : system_sources().files) now.system_files.push_back(state_of(file));
    for (const std::string& directory : system_sources().directories) {
      now.system_directories.push_back(state_of(directory));
    }
    if (with_agent_anchors) {
      auto version = platform::machine_root_store_version();
      if (!version) return nullptr;
      now.machine = *version;
      now.extra_file = extra_ca_file != nullptr && !extra_ca_file->empty()
                           ? *extra_ca_file
                           : platform::get_env("SSL_CERT_FILE").value_or("");
      if (!now.extra_file.empty()) now.extra = state_of(now.extra_file);
    }
    // The machine store's place moves with the host root: its version tells.
    const std::string key = with_agent_anchors ? "agent:" + now.extra_file : std::string("system");
    std::lock_guard<std::mutex> guard(mutex_);
    Entry& entry = entries_[key];
    if (entry.store == nullptr || !(entry.sources == now)) {
      // The state was taken before the parse: a change during it makes the
      // next caller parse again.
      X509_STORE* fresh = build_store(now);
      if (fresh == nullptr) return nullptr;
      if (entry.store != nullptr) X509_STORE_free(entry.store);
      entry.store = fresh;
      entry.sources = std::move(now);
    }
    X509_STORE_up_ref(entry.store);
    return TrustStore(entry.store);
  }

 private:
  struct Entry {
    Sources sources;
    X509_STORE* store = nullptr;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

StoreCache& store_cache() {
  // Never destroyed: connections on other threads may outlive static destruction.
  static auto* const cache = new StoreCache();
  return *cache;
}

CURLcode use_agent_anchors(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  TrustStore store = agent_trust_store(static_cast<const std::string*>(user));
  if (!store || SSL_CTX_set1_verify_cert_store(ctx, store.get()) != 1) return CURLE_SSL_CACERT_BADFILE;
  // libcurl accepts a chain that ends at any certificate of its store, an
  // intermediate one too; its own store stays empty, so that goes on the
  // context rather than on the shared store.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  return CURLE_OK;
}

}  // namespace

void TrustStoreRelease::operator()(x509_store_st* store) const { X509_STORE_free(store); }

TrustStore agent_trust_store(const std::string* extra_ca_file) { return store_cache().acquire(true, extra_ca_file); }

TrustStore system_trust_store() { return store_cache().acquire(false, nullptr); }

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void trust_agent_anchors(CURL* handle, const std::string* extra_ca_file) {
  // libcurl parses nothing itself: each connection verifies against the
  // shared store the callback hands it.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &use_agent_anchors);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, extra_ca_file);
}

std::string transport_failure_text(CURL* handle, CURLcode code) {
  long proxy_status = 0;
  curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  if (proxy_status == 407) return "proxy authentication failed";
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return "invalid URL";
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The scheme was checked before the transfer: here libcurl refuses the
      // reply itself (e.g. a status line it takes for HTTP/0.9).
      return status == 0 ? "invalid HTTP status line" : "invalid HTTP response header";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "DNS lookup failed";
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return "connection failed";
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects";
    case CURLE_WEIRD_SERVER_REPLY:
      return status == 0 ? "invalid HTTP status line" : "invalid HTTP response header";
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return "I/O error or request timeout";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return "proxy connection failed";
    default:
      return "HTTP request failed";
  }
}

}  // namespace ostrel::core
