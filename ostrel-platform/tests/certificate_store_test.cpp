#include "ostrel/platform/certificate_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ostrel/platform/file_system.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

// Two blocks shaped like certificates; the store takes blocks as text.
const std::string kFirst = "-----BEGIN CERTIFICATE-----\nMIIBAQ==\n-----END CERTIFICATE-----\n";
const std::string kSecond = "-----BEGIN CERTIFICATE-----\r\nMIICAg==\r\n-----END CERTIFICATE-----\r\n";

TEST(CertificateStore, AddsEachCertificateOnceAndRefusesText) {
  testing::ScopedHostRoot host;
  EXPECT_EQ(machine_root_certificates_pem().value(), "");
  ASSERT_TRUE(add_machine_root_certificates("a key file\n" + kFirst).ok());
  EXPECT_EQ(machine_root_certificates_pem().value(), kFirst);
  // Already held: nothing changes; a new one is appended, line ends as LF.
  ASSERT_TRUE(add_machine_root_certificates(kFirst + kSecond).ok());
  EXPECT_EQ(machine_root_certificates_pem().value(),
            kFirst + "-----BEGIN CERTIFICATE-----\nMIICAg==\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(machine_root_store_file(), host.root() / "drive_c" / "Windows" / "System32" / "certificates" / "root.pem");

  const std::string held = machine_root_certificates_pem().value();
  EXPECT_EQ(add_machine_root_certificates("no certificate").error().kind, IoErrorKind::kInvalidData);
  EXPECT_EQ(add_machine_root_certificates("-----BEGIN CERTIFICATE-----\nMIIB").error().kind, IoErrorKind::kInvalidData);
  EXPECT_EQ(machine_root_certificates_pem().value(), held);

  // A store that is no file cannot be read, and is not replaced.
  std::filesystem::remove(machine_root_store_file());
  std::filesystem::create_directory(machine_root_store_file());
  EXPECT_FALSE(machine_root_certificates_pem().ok());
  EXPECT_FALSE(add_machine_root_certificates(kFirst).ok());
}

TEST(CertificateStore, VersionMovesWithEveryChangeOnly) {
  testing::ScopedHostRoot host;
  const RootStoreVersion none = machine_root_store_version().value();
  EXPECT_EQ(machine_root_store_version().value(), none);
  ASSERT_TRUE(add_machine_root_certificates(kFirst).ok());
  const RootStoreVersion one = machine_root_store_version().value();
  EXPECT_NE(one, none);
  EXPECT_EQ(machine_root_store_version().value(), one);
  // Adding what is held writes nothing; a new block is a new version.
  ASSERT_TRUE(add_machine_root_certificates(kFirst).ok());
  EXPECT_EQ(machine_root_store_version().value(), one);
  ASSERT_TRUE(add_machine_root_certificates(kSecond).ok());
  EXPECT_NE(machine_root_store_version().value(), one);
}

}  // namespace
}  // namespace ostrel::platform
