// The machine's root store as both hosts keep it: certificates of the test's
// own added, read back once each, and the store's version moving with every
// change only. On Windows it is the machine's "Root" store, which holds the
// system's roots besides (the test removes its own again); here the
// stand-in's bundle in a fresh host root.
#include "ostrel/platform/certificate_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ostrel/platform/file_system.hpp"
#include "support/machine_root_removal.hpp"
#include "standin_only.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

// Three self-signed certificates of these tests only.
const std::string kFirst =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBmjCCAUGgAwIBAgIUD+7OsihRbseXVb12N5fSck0qeQYwCgYIKoZIzj0EAwIw\n"
    "IjEgMB4GA1UEAwwXT3N0cmVsIFN0b3JlIENvbnRyYWN0IDEwIBcNMjYxMjE4MDUz\n"
    "MjE4WhgPMjEyNjExMjQwNTMyMThaMCIxIDAeBgNVBAMMF09zdHJlbCBTdG9yZSBD\n"
    "b250cmFjdCAxMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEAK4LsZ2KpKE6dr5e\n"
    "eYvPsRgwHYPBAvEy4H6CWl5mKBtztd5sgACEwdTGbc3nbapAHHce9lD7W1KG3mUl\n"
    "rGbKUqNTMFEwHQYDVR0OBBYEFLVLKUp+K95AJzG+3bEq38TB19dUMB8GA1UdIwQY\n"
    "MBaAFLVLKUp+K95AJzG+3bEq38TB19dUMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZI\n"
    "zj0EAwIDRwAwRAIgBf+MlHDvHhDNnS/WVFywTn3WAcFeUykzoD7IuicnMEgCIDgp\n"
    "lxZdZvODo/8tiL/dfgZ4x95ANdfsBqbUODHSYuT9\n"
    "-----END CERTIFICATE-----\n";
const std::string kSecond =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBnDCCAUGgAwIBAgIUSuL4/t836RGmA3nPc3IhoIf0v1AwCgYIKoZIzj0EAwIw\n"
    "IjEgMB4GA1UEAwwXT3N0cmVsIFN0b3JlIENvbnRyYWN0IDIwIBcNMjYxMjE4MDUz\n"
    "MjE4WhgPMjEyNjExMjQwNTMyMThaMCIxIDAeBgNVBAMMF09zdHJlbCBTdG9yZSBD\n"
    "b250cmFjdCAyMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAED94XqHmmkA+AjSrM\n"
    "f/GBC1CflqlHv0WqcurSSELJrgJ+eoaceJfa7V+18C2fCmsCugktZqZP3CZ16MQl\n"
    "AHrHEqNTMFEwHQYDVR0OBBYEFMttskEbOOXJL4ej5s45iyFcZTwtMB8GA1UdIwQY\n"
    "MBaAFMttskEbOOXJL4ej5s45iyFcZTwtMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZI\n"
    "zj0EAwIDSQAwRgIhAPcqc1sav6cyH+U8WRMIqJiZPXHB80v2vqduK2NQGsK1AiEA\n"
    "+tEyOAwQMQkkQxalaCFs+MATuw1f2nmxfsugkZHDFnc=\n"
    "-----END CERTIFICATE-----\n";
const std::string kThird =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBmzCCAUGgAwIBAgIUK+d7zvo65OUicbFl+0iFM9Bc944wCgYIKoZIzj0EAwIw\n"
    "IjEgMB4GA1UEAwwXT3N0cmVsIFN0b3JlIENvbnRyYWN0IDMwIBcNMjYxMjE4MDUz\n"
    "MjE4WhgPMjEyNjExMjQwNTMyMThaMCIxIDAeBgNVBAMMF09zdHJlbCBTdG9yZSBD\n"
    "b250cmFjdCAzMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEeTrJZdg5GkiYWEjg\n"
    "w5ZSVqosFMZmaVqjPSrFodv3NompZWE8BuMXjt90/87ddNmTSJdb43g1+D/tkFrK\n"
    "HH0R+6NTMFEwHQYDVR0OBBYEFBeeqGaQ2T1z8vWLV94ZusglK8l9MB8GA1UdIwQY\n"
    "MBaAFBeeqGaQ2T1z8vWLV94ZusglK8l9MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZI\n"
    "zj0EAwIDSAAwRQIgFHvy92L1IR8o1bug61tN9AoOTnP//G+nKMPgwPdiXkcCIQD1\n"
    "2UEVBbAXkc5Vu0+8qK9tWYJpzVqLMvIifLvvsch4UA==\n"
    "-----END CERTIFICATE-----\n";

std::string with_crlf(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::size_t held(const std::string& block) {
  auto pem = machine_root_certificates_pem();
  EXPECT_TRUE(pem.ok()) << pem.error().message;
  return pem ? count(*pem, block) : 0;
}

class CertificateStoreContract : public ::testing::Test {
 protected:
  void SetUp() override { remove_own(); }
  void TearDown() override { remove_own(); }

  static void remove_own() {
    for (const std::string* pem : {&kFirst, &kSecond, &kThird}) testing::remove_machine_root(*pem);
  }

  ostrel::testing::ScopedHostRoot host_;
};

TEST_F(CertificateStoreContract, AddsEachCertificateOnceAndRefusesText) {
  EXPECT_EQ(held(kFirst), 0u);
  ASSERT_TRUE(add_machine_root_certificates("a key file\n" + kFirst).ok());
  EXPECT_EQ(held(kFirst), 1u);
  // Already held: not added again; a new one is, its line ends read as LF.
  auto added = add_machine_root_certificates(kFirst + with_crlf(kSecond));
  ASSERT_TRUE(added.ok()) << added.error().message;
  EXPECT_EQ(held(kFirst), 1u);
  EXPECT_EQ(held(kSecond), 1u);

  const std::string before = machine_root_certificates_pem().value();
  EXPECT_EQ(add_machine_root_certificates("no certificate").error().kind, IoErrorKind::kInvalidData);
  EXPECT_EQ(add_machine_root_certificates(kThird + "-----BEGIN CERTIFICATE-----\nMIIB").error().kind,
            IoErrorKind::kInvalidData);
  // A closed block that holds no certificate fails the whole text.
  EXPECT_EQ(add_machine_root_certificates(kThird + "-----BEGIN CERTIFICATE-----\nMIIBAQ==\n-----END CERTIFICATE-----\n")
                .error()
                .kind,
            IoErrorKind::kInvalidData);
  EXPECT_EQ(machine_root_certificates_pem().value(), before) << "a refused text changes nothing";
  EXPECT_EQ(held(kThird), 0u);
}

TEST_F(CertificateStoreContract, VersionMovesWithEveryChangeOnly) {
  const RootStoreVersion start = machine_root_store_version().value();
  EXPECT_EQ(machine_root_store_version().value(), start);
  ASSERT_TRUE(add_machine_root_certificates(kFirst).ok());
  const RootStoreVersion one = machine_root_store_version().value();
  EXPECT_NE(one, start);
  EXPECT_EQ(machine_root_store_version().value(), one);
  // Adding what is held writes nothing; a new certificate is a new version.
  ASSERT_TRUE(add_machine_root_certificates(kFirst).ok());
  EXPECT_EQ(machine_root_store_version().value(), one);
  ASSERT_TRUE(add_machine_root_certificates(kSecond).ok());
  EXPECT_NE(machine_root_store_version().value(), one);
}

TEST_F(CertificateStoreContract, StandInStoreIsOneBundleFile) {
  OSTREL_STANDIN_ONLY("the bundle file is the stand-in's store");
#if !defined(_WIN32)
  EXPECT_EQ(machine_root_certificates_pem().value(), "") << "a fresh host root holds none";
  ASSERT_TRUE(add_machine_root_certificates(kFirst + kSecond).ok());
  EXPECT_EQ(machine_root_certificates_pem().value(), kFirst + kSecond);
  EXPECT_EQ(machine_root_store_file(), host_.root() / "drive_c" / "Windows" / "System32" / "certificates" / "root.pem");
  // A store that is no file cannot be read, and is not replaced.
  std::filesystem::remove(machine_root_store_file());
  std::filesystem::create_directory(machine_root_store_file());
  EXPECT_FALSE(machine_root_certificates_pem().ok());
  EXPECT_FALSE(add_machine_root_certificates(kFirst).ok());
#endif
}

}  // namespace
}  // namespace ostrel::platform
