// The machine's trusted root certificates: the local machine's "Root" store
// (CertOpenStore(CERT_STORE_PROV_SYSTEM, ..., CERT_SYSTEM_STORE_LOCAL_MACHINE,
// "ROOT") on Windows). Every HTTPS client of the agent trusts what it holds
// besides the TLS library's own anchors, and signature checks chain to it.
//
// Stand-in: the store is one PEM bundle in the host root,
// <system directory>/certificates/root.pem, replaced in one step
// on every change. Any thread; changes from several processes are not
// serialised (set-up code and tests make them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform {

// Larger stores are refused (kTooLarge): a root store is a few hundred
// certificates at most.
inline constexpr std::uint64_t kMaxRootStoreBytes = 16u * 1024u * 1024u;

// Every certificate of the store as PEM blocks, one after another; empty
// when the store holds none (or does not exist yet).
[[nodiscard]] Result<std::string, IoError> machine_root_certificates_pem();

// CertAddEncodedCertificateToStore with CERT_STORE_ADD_USE_EXISTING: adds
// every "CERTIFICATE" PEM block of `pem` that the store does not hold yet.
// Text with no such block, or with a block that is not closed, is
// kInvalidData and changes nothing.
[[nodiscard]] Status<IoError> add_machine_root_certificates(std::string_view pem);

// What a reader compares to tell whether its parsed copy of the store is
// stale: equal values, same content (Windows: the SHA-256 of the encoded
// certificates the store enumerates, in its order). A store that does not
// exist yet has a value of its own.
struct RootStoreVersion {
  std::uint64_t parts[4] = {};
  friend bool operator==(const RootStoreVersion&, const RootStoreVersion&) = default;
};
[[nodiscard]] Result<RootStoreVersion, IoError> machine_root_store_version();

// The stand-in's bundle file (no Windows counterpart), for outside programs
// that take a CA file, such as the signature checker.
std::filesystem::path machine_root_store_file();

}  // namespace ostrel::platform
