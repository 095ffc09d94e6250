#include "ostrel/platform/certificate_store.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "standin_text_file.hpp"

namespace ostrel::platform {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Whether a PEM block holds a certificate, as CertAddEncodedCertificateToStore
// takes only one.
bool holds_certificate(const std::string& block) {
  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (bio == nullptr) return false;
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) return false;
  X509_free(certificate);
  return true;
}

// The "CERTIFICATE" blocks of `pem`, each from its BEGIN line to its END
// line and one line feed; nothing when a block is left open or holds no
// certificate.
std::optional<std::vector<std::string>> certificate_blocks(std::string_view pem) {
  std::vector<std::string> blocks;
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at + kBegin.size());
    if (end == std::string_view::npos) return std::nullopt;
    std::string block(pem.substr(at, end + kEnd.size() - at));
    std::erase(block, '\r');
    block += "\n";
    if (!holds_certificate(block)) return std::nullopt;
    blocks.push_back(std::move(block));
    at = end + kEnd.size();
  }
  return blocks;
}

}  // namespace

std::filesystem::path machine_root_store_file() {
  return system_directory() / "certificates" / "root.pem";
}

Result<std::string, IoError> machine_root_certificates_pem() {
  auto text = read_file_bounded(machine_root_store_file(), kMaxRootStoreBytes);
  if (!text) {
    if (text.error().kind == IoErrorKind::kNotFound) return std::string();
    return fail(std::move(text).error());
  }
  return std::move(text).value();
}

Result<RootStoreVersion, IoError> machine_root_store_version() {
  // The bundle is replaced in one step on every change, so a new content
  // comes with a new file id.
  auto entry = query_entry_following_links(machine_root_store_file());
  if (!entry) return fail(std::move(entry).error());
  RootStoreVersion version;
  if (!entry->exists()) return version;
  version.parts[0] = entry->volume_id;
  version.parts[1] = entry->file_id;
  version.parts[2] = entry->last_write_time;
  version.parts[3] = entry->size + 1;
  return version;
}

Status<IoError> add_machine_root_certificates(std::string_view pem) {
  const auto added = certificate_blocks(pem);
  if (!added || added->empty()) {
    return fail(IoError::make(IoErrorKind::kInvalidData, "no certificate in the text"));
  }
  auto current = machine_root_certificates_pem();
  if (!current) return fail(std::move(current).error());
  auto held = certificate_blocks(*current);
  if (!held) return fail(IoError::make(IoErrorKind::kInvalidData, "the root store is damaged"));
  std::string store;
  for (const std::string& block : *held) store += block;
  bool changed = false;
  for (const std::string& block : *added) {
    if (std::find(held->begin(), held->end(), block) != held->end()) continue;
    held->push_back(block);
    store += block;
    changed = true;
  }
  if (!changed) return {};
  return standin::write_text(machine_root_store_file(), store);
}

}  // namespace ostrel::platform
