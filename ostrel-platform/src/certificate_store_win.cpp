#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <wincrypt.h>
#include <winternl.h>

#include <memory>
#include <string>
#include <vector>

#include "ostrel/platform/certificate_store.hpp"
#include "win32.hpp"

namespace ostrel::platform {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

struct StoreClose {
  void operator()(HCERTSTORE store) const { ::CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;
struct CertificateFree {
  void operator()(PCCERT_CONTEXT certificate) const { ::CertFreeCertificateContext(certificate); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;

Result<Store, IoError> open_root_store(bool for_writing) {
  DWORD flags = CERT_SYSTEM_STORE_LOCAL_MACHINE;
  if (!for_writing) flags |= CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG;
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, L"ROOT");
  if (store == nullptr) return fail(win32::last_error());
  return Store(store);
}

// One certificate as a PEM block with LF line ends, as the stand-in keeps them.
Result<std::string, IoError> pem_block(const CERT_CONTEXT& certificate) {
  DWORD size = 0;
  if (!::CryptBinaryToStringA(certificate.pbCertEncoded, certificate.cbCertEncoded, CRYPT_STRING_BASE64HEADER, nullptr,
                              &size)) {
    return fail(win32::last_error());
  }
  std::string text(size, '\0');
  if (!::CryptBinaryToStringA(certificate.pbCertEncoded, certificate.cbCertEncoded, CRYPT_STRING_BASE64HEADER,
                              text.data(), &size)) {
    return fail(win32::last_error());
  }
  text.resize(size);
  std::erase(text, '\r');
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
  return text + "\n";
}

// The DER bytes of every "CERTIFICATE" block of `pem`, each checked to be a
// certificate; a block left open or one that holds none fails it all.
Result<std::vector<std::vector<BYTE>>, IoError> certificate_blocks(std::string_view pem) {
  std::vector<std::vector<BYTE>> blocks;
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at + kBegin.size());
    if (end == std::string_view::npos) {
      return fail(IoError::make(IoErrorKind::kInvalidData, "a certificate block is not closed"));
    }
    std::string block(pem.substr(at, end + kEnd.size() - at));
    at = end + kEnd.size();
    std::erase(block, '\r');
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr)) {
      return fail(IoError::make(IoErrorKind::kInvalidData, "a certificate block is not base64"));
    }
    std::vector<BYTE> der(size);
    if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                der.data(), &size, nullptr, nullptr)) {
      return fail(IoError::make(IoErrorKind::kInvalidData, "a certificate block is not base64"));
    }
    der.resize(size);
    Certificate parsed(::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    if (!parsed) return fail(IoError::make(IoErrorKind::kInvalidData, "a certificate block holds no certificate"));
    blocks.push_back(std::move(der));
  }
  if (blocks.empty()) return fail(IoError::make(IoErrorKind::kInvalidData, "no certificate in the text"));
  return blocks;
}

}  // namespace

Result<std::string, IoError> machine_root_certificates_pem() {
  auto store = open_root_store(false);
  if (!store) {
    // A store that does not exist yet holds nothing.
    if (store.error().os_code == ERROR_FILE_NOT_FOUND) return std::string();
    return fail(std::move(store).error());
  }
  std::string pem;
  PCCERT_CONTEXT certificate = nullptr;
  // CertEnumCertificatesInStore frees the previous context on each step.
  while ((certificate = ::CertEnumCertificatesInStore(store->get(), certificate)) != nullptr) {
    auto block = pem_block(*certificate);
    if (!block) {
      ::CertFreeCertificateContext(certificate);
      return fail(std::move(block).error());
    }
    if (pem.size() + block->size() > kMaxRootStoreBytes) {
      ::CertFreeCertificateContext(certificate);
      return fail(IoError::make(IoErrorKind::kTooLarge, "the root store is larger than a root store can be"));
    }
    pem += *block;
  }
  const DWORD error = ::GetLastError();
  if (error != static_cast<DWORD>(CRYPT_E_NOT_FOUND) && error != ERROR_NO_MORE_FILES && error != 0) {
    return fail(IoError::from_win32(error));
  }
  return pem;
}

Status<IoError> add_machine_root_certificates(std::string_view pem) {
  auto blocks = certificate_blocks(pem);
  if (!blocks) return fail(std::move(blocks).error());
  auto store = open_root_store(true);
  if (!store) return fail(std::move(store).error());
  for (const std::vector<BYTE>& der : *blocks) {
    // What the store holds is left alone: under Wine 8 a certificate added
    // after an add that met a held one was not kept.
    Certificate wanted(::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    if (!wanted) return fail(win32::last_error());
    Certificate held(::CertFindCertificateInStore(store->get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted.get(),
                                                  nullptr));
    if (held) continue;
    if (!::CertAddEncodedCertificateToStore(store->get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                            CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      return fail(win32::last_error());
    }
  }
  return {};
}

Result<RootStoreVersion, IoError> machine_root_store_version() {
  // The digest of every certificate the store hands out, in its order: the
  // store's registry key does not tell every change (Wine keeps the
  // system's roots beside it, and its last write time does not move when a
  // certificate is added), the content does.
  RootStoreVersion version;
  auto store = open_root_store(false);
  if (!store) {
    if (store.error().os_code == ERROR_FILE_NOT_FOUND) return version;
    return fail(std::move(store).error());
  }
  std::vector<BYTE> content;
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = ::CertEnumCertificatesInStore(store->get(), certificate)) != nullptr) {
    if (content.size() + certificate->cbCertEncoded > kMaxRootStoreBytes) {
      ::CertFreeCertificateContext(certificate);
      return fail(IoError::make(IoErrorKind::kTooLarge, "the root store is larger than a root store can be"));
    }
    content.insert(content.end(), certificate->pbCertEncoded, certificate->pbCertEncoded + certificate->cbCertEncoded);
  }
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(IoError::from_win32(::RtlNtStatusToDosError(status)));
  BYTE digest[32] = {};
  status = ::BCryptHash(algorithm, nullptr, 0, content.data(), static_cast<ULONG>(content.size()), digest, sizeof digest);
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(IoError::from_win32(::RtlNtStatusToDosError(status)));
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t b = 0; b < 8; ++b) version.parts[i] = (version.parts[i] << 8) | digest[i * 8 + b];
  }
  // A store that exists never reads as one that does not.
  if (version == RootStoreVersion{}) version.parts[0] = 1;
  return version;
}

}  // namespace ostrel::platform
