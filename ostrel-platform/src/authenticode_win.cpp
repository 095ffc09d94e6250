#include <windows.h>
// After windows.h:
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <memory>
#include <optional>
#include <vector>

#include "ostrel/platform/authenticode.hpp"
#include "win32.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

std::uint32_t hresult_of_last_error() {
  const DWORD error = ::GetLastError();
  return error == 0 ? kTrustFailure : static_cast<std::uint32_t>(HRESULT_FROM_WIN32(error));
}

// WinVerifyTrust on an open file, with the close state action always run
// after the verify one, so that no provider state is left behind.
std::uint32_t verify_open_file(HANDLE file, const std::wstring& path, std::uint32_t provider_flags) {
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = path.c_str();
  file_info.hFile = file;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = provider_flags;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return static_cast<std::uint32_t>(status);
}

struct StoreClose {
  void operator()(HCERTSTORE store) const { ::CertCloseStore(store, 0); }
};
struct MessageClose {
  void operator()(HCRYPTMSG message) const { ::CryptMsgClose(message); }
};
struct CertificateFree {
  void operator()(PCCERT_CONTEXT certificate) const { ::CertFreeCertificateContext(certificate); }
};
using Store = std::unique_ptr<void, StoreClose>;
using Message = std::unique_ptr<void, MessageClose>;
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;

std::string hex_upper(const std::vector<BYTE>& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const BYTE b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// The signer certificate of the signature embedded in the file, verified or
// not: the first signer's issuer and serial number found among the
// certificates the signature carries.
std::optional<AuthenticodeSigner> embedded_signer(const std::wstring& path) {
  DWORD encoding = 0, content = 0, format = 0;
  HCERTSTORE raw_store = nullptr;
  HCRYPTMSG raw_message = nullptr;
  if (!::CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &raw_store, &raw_message,
                          nullptr)) {
    return std::nullopt;
  }
  Store store(raw_store);
  Message message(raw_message);
  DWORD size = 0;
  if (!::CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) || size == 0) return std::nullopt;
  std::vector<std::uint64_t> info_buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!::CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, info_buffer.data(), &size)) return std::nullopt;
  const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(info_buffer.data());
  CERT_INFO wanted{};
  wanted.Issuer = info->Issuer;
  wanted.SerialNumber = info->SerialNumber;
  Certificate certificate(::CertFindCertificateInStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                       CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
  if (!certificate) return std::nullopt;

  AuthenticodeSigner signer;
  std::vector<BYTE> hash(20);
  DWORD hash_size = static_cast<DWORD>(hash.size());
  if (!::CertGetCertificateContextProperty(certificate.get(), CERT_SHA1_HASH_PROP_ID, hash.data(), &hash_size) ||
      hash_size != 20) {
    return std::nullopt;
  }
  signer.thumbprint = hex_upper(hash);
  // "CN=..., O=..." in the certificate's order, as the stand-in prints it.
  DWORD string_type = CERT_X500_NAME_STR;
  const DWORD units = ::CertGetNameStringW(certificate.get(), CERT_NAME_RDN_TYPE, 0, &string_type, nullptr, 0);
  if (units <= 1) return std::nullopt;
  std::wstring subject(units, L'\0');
  ::CertGetNameStringW(certificate.get(), CERT_NAME_RDN_TYPE, 0, &string_type, subject.data(), units);
  subject.resize(units - 1);
  signer.subject = win32::narrow(subject);
  return signer;
}

// The file opened so that nobody writes it while it is checked and its
// signer read: both steps see the same bytes.
win32::UniqueHandle open_subject(const std::wstring& path) {
  return win32::UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
}

AuthenticodeSignature read_signature(const fs::path& file, std::uint32_t provider_flags) {
  AuthenticodeSignature out;
  const std::wstring path = file.wstring();
  win32::UniqueHandle handle = open_subject(path);
  if (!handle.valid()) {
    out.status = hresult_of_last_error();
    return out;
  }
  out.status = verify_open_file(handle.get(), path, provider_flags);
  if (out.status != kTrustNoSignature && out.status != kTrustSubjectFormUnknown) out.signer = embedded_signer(path);
  // A pass whose signer cannot be read is no pass.
  if (out.status == 0 && !out.signer) out.status = kTrustFailure;
  return out;
}

}  // namespace

AuthenticodeSignature read_authenticode_signature(const fs::path& file) { return read_signature(file, 0); }

std::uint32_t win_verify_trust(const fs::path& file, std::uint32_t provider_flags) {
  const std::wstring path = file.wstring();
  win32::UniqueHandle handle = open_subject(path);
  if (!handle.valid()) return hresult_of_last_error();
  return verify_open_file(handle.get(), path, provider_flags);
}

}  // namespace ostrel::platform
