// Removes a test's own certificate from the machine's "Root" store again:
// Windows keeps that store across runs, and the certificate store facility
// only adds. The stand-in's store goes with its host root: nothing to do.
#pragma once

#include <gtest/gtest.h>

#include <string>

#if defined(_WIN32)
#include <windows.h>
// After windows.h:
#include <wincrypt.h>
#endif

namespace ostrel::platform::testing {

inline void remove_machine_root(const std::string& pem) {
#if defined(_WIN32)
  DWORD size = 0;
  ASSERT_TRUE(::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr));
  std::string der(size, '\0');
  ASSERT_TRUE(::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()),
                                     &size, nullptr, nullptr));
  PCCERT_CONTEXT own =
      ::CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size);
  ASSERT_NE(own, nullptr);
  // By its registry key: Wine 8 deletes a certificate of the system store
  // only from the open store, not from the registry behind it.
  BYTE hash[20];
  DWORD hash_size = sizeof hash;
  ASSERT_TRUE(::CertGetCertificateContextProperty(own, CERT_SHA1_HASH_PROP_ID, hash, &hash_size));
  std::wstring key = L"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\";
  for (DWORD i = 0; i < hash_size; ++i) {
    key += L"0123456789ABCDEF"[hash[i] >> 4];
    key += L"0123456789ABCDEF"[hash[i] & 0xF];
  }
  const LSTATUS deleted = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
  EXPECT_TRUE(deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) << deleted;
  ::CertFreeCertificateContext(own);
#else
  static_cast<void>(pem);
#endif
}

}  // namespace ostrel::platform::testing
