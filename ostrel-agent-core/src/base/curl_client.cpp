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

// A bundle of PEM certificates, read at once but decoded on demand: the chain
// builder asks the store by subject, as it asks a hashed directory, and only
// the certificates with that subject are decoded and added to the store. A
// system bundle holds well over a hundred, and decoding every key costs more
// than the rest of the agent's start-up.
struct X509NameDeleter {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
struct LazyBundle {
  struct Entry {
    std::unique_ptr<X509_NAME, X509NameDeleter> subject;
    std::string der;
  };
  std::vector<Entry> entries;
};

// Steps over one DER element at `at` within `end`; false when it does not read.
bool skip_element(const unsigned char*& at, const unsigned char* end, long* content_length = nullptr,
                  const unsigned char** content = nullptr) {
  const unsigned char* inner = at;
  long length = 0;
  int tag = 0;
  int xclass = 0;
  const int read = ASN1_get_object(&inner, &length, &tag, &xclass, end - at);
  // An indefinite length has no place in DER.
  if ((read & 0x80) != 0 || (read & 0x01) != 0 || length > end - inner) return false;
  if (content_length != nullptr) *content_length = length;
  if (content != nullptr) *content = inner;
  at = inner + length;
  return true;
}

// The subject of a DER certificate: the sixth element of its to-be-signed part,
// or the fifth where the version is left out.
std::unique_ptr<X509_NAME, X509NameDeleter> subject_of(const std::string& der) {
  const auto* at = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = at + der.size();
  const unsigned char* certificate = nullptr;
  long certificate_length = 0;
  if (!skip_element(at, end, &certificate_length, &certificate) || at != end) return nullptr;
  const unsigned char* tbs = nullptr;
  long tbs_length = 0;
  const unsigned char* field = certificate;
  if (!skip_element(field, certificate + certificate_length, &tbs_length, &tbs)) return nullptr;
  const unsigned char* const tbs_end = tbs + tbs_length;
  field = tbs;
  if (field < tbs_end && *field == 0xA0 && !skip_element(field, tbs_end)) return nullptr;  // [0] version
  for (int skipped = 0; skipped < 4; ++skipped) {  // serial, signature, issuer, validity
    if (!skip_element(field, tbs_end)) return nullptr;
  }
  const unsigned char* subject = field;
  if (!skip_element(field, tbs_end)) return nullptr;
  return std::unique_ptr<X509_NAME, X509NameDeleter>(d2i_X509_NAME(nullptr, &subject, field - subject));
}

// The certificates of `pem`, or nothing when it holds anything else (a CRL, a
// trusted-certificate block, a key), no certificate at all, or a block that
// does not read: such a file is loaded the usual way.
std::optional<std::vector<LazyBundle::Entry>> bundle_entries(const std::string& pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  std::vector<LazyBundle::Entry> entries;
  bool clean = true;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    LazyBundle::Entry entry;
    if (std::string_view(name) == PEM_STRING_X509 && *header == '\0') {
      entry.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
      entry.subject = subject_of(entry.der);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!entry.subject) {
      clean = false;
      break;
    }
    entries.push_back(std::move(entry));
  }
  const unsigned long last = ERR_peek_last_error();
  clean = clean && (last == 0 || ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  if (!clean || entries.empty()) return std::nullopt;
  return entries;
}

// Adds every certificate of the bundle with this subject to the store and
// hands back one of them, held by the store (as the hashed-directory lookup does).
int bundle_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  const auto* bundle = static_cast<const LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || name == nullptr || bundle == nullptr || store == nullptr) return 0;
  bool added = false;
  for (const LazyBundle::Entry& entry : bundle->entries) {
    if (X509_NAME_cmp(entry.subject.get(), name) != 0) continue;
    const auto* der = reinterpret_cast<const unsigned char*>(entry.der.data());
    std::unique_ptr<X509, X509Deleter> certificate(d2i_X509(nullptr, &der, static_cast<long>(entry.der.size())));
    // A certificate the store holds already is no fault.
    if (certificate && X509_STORE_add_cert(store, certificate.get()) == 1) added = true;
    ERR_clear_error();
  }
  if (!added || X509_STORE_lock(store) != 1) return 0;
  X509* held = X509_OBJECT_get0_X509(X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509,
                                                                    name));
  // The caller takes its own reference: the one taken here goes again.
  const bool found = held != nullptr && X509_OBJECT_set1_X509(ret, held) == 1;
  if (found) X509_free(held);
  X509_STORE_unlock(store);
  return found ? 1 : 0;
}

X509_LOOKUP_METHOD* lazy_bundle_method() {
  // Never freed: stores on other threads may outlive static destruction.
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("ostrel lazy certificate bundle");
    if (made == nullptr) return made;
    X509_LOOKUP_meth_set_get_by_subject(made, &bundle_by_subject);
    X509_LOOKUP_meth_set_free(made, [](X509_LOOKUP* lookup) {
      delete static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
      X509_LOOKUP_set_method_data(lookup, nullptr);
    });
    return made;
  }();
  return method;
}

// Moves the certificates into the store's one lazy bundle (a store keeps one
// lookup per method), made on first use.
bool add_lazily(X509_STORE* store, std::vector<LazyBundle::Entry> entries) {
  X509_LOOKUP_METHOD* method = lazy_bundle_method();
  X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  if (lookup == nullptr) return false;
  auto* bundle = static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
  if (bundle == nullptr) {
    bundle = new LazyBundle();
    X509_LOOKUP_set_method_data(lookup, bundle);
  }
  for (LazyBundle::Entry& entry : entries) bundle->entries.push_back(std::move(entry));
  return true;
}

// The certificates of a PEM text into `store`: lazily where the text is a
// plain certificate bundle, else decoded at once.
bool add_pem_text(X509_STORE* store, const std::string& pem) {
  if (auto entries = bundle_entries(pem)) return add_lazily(store, std::move(*entries));
  return add_pem_certificates(store, pem);
}

// A bundle file into `store`: lazily where it reads as a plain certificate
// bundle, else as X509_STORE_load_file loads it.
bool add_pem_file(X509_STORE* store, const std::string& path) {
  constexpr std::uint64_t kMaxLazyBundleBytes = 16 * 1024 * 1024;
  platform::OpenOptions options;
  options.follow_final_link = true;
  if (auto file = platform::open_file(path, options)) {
    if (auto text = file->read_to_end(kMaxLazyBundleBytes)) {
      if (auto entries = bundle_entries(*text)) return add_lazily(store, std::move(*entries));
    }
  }
  return X509_STORE_load_file(store, path.c_str()) == 1;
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
  // The bundles come first, then the hashed directories: a subject that some
  // bundle holds is taken from the bundles alone, as when they were decoded
  // into the store up front.
  for (std::size_t i = 0; ok && i < system.files.size(); ++i) {
    // A missing bundle leaves the directories; one that does not load is a fault.
    if (sources.system_files[i].kind == platform::EntryKind::kMissing) continue;
    ok = add_pem_file(store, system.files[i]);
  }
  if (ok && sources.machine) {
    auto machine = platform::machine_root_certificates_pem();
    ok = machine.ok() && (machine->empty() || add_pem_text(store, *machine));
  }
  if (ok && !sources.extra_file.empty()) ok = add_pem_file(store, sources.extra_file);
  if (ok && !system.directories.empty()) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    for (const std::string& directory : system.directories) {
      if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, directory.c_str(), X509_FILETYPE_PEM) != 1) ok = false;
    }
  }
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
