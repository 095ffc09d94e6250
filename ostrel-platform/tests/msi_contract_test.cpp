// Windows Installer database handles as both hosts hand them out (msi.dll
// on Windows, libmsi here), on one package built with wixl at build time
// (data/contract.wxs): rows and their end, null fields, texts at the buffer
// limits, the errors of bad files and queries, and every handle closed; and
// the product calls' answers for what is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ostrel/platform/msi.hpp"
#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"
#include "under_wine.hpp"

namespace ostrel::platform::msi {
namespace {

namespace fs = std::filesystem;

std::u16string u16(const std::string& s) { return utf16::from_utf8_lossy(s); }
std::u16string path_units(const fs::path& p) { return u16(fs::path(p).make_preferred().string()); }

class MsiContract : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = open_handle_count(); }
  void TearDown() override { EXPECT_EQ(open_handle_count(), baseline_) << "a handle was left open"; }

  MsiHandle open() {
    MsiHandle db = 0;
    EXPECT_EQ(open_database_read_only(path_units(fs::path(OSTREL_CONTRACT_MSI)).c_str(), &db), kErrorSuccess);
    return db;
  }

  // Field 1 of the single row of `query` with a buffer of `capacity` units
  // besides the NUL (passed as capacity, as the agent does).
  std::pair<std::uint32_t, std::u16string> text(const std::string& query, std::uint32_t capacity) {
    MsiHandle db = open(), view = 0, record = 0;
    EXPECT_EQ(database_open_view(db, u16(query).c_str(), &view), kErrorSuccess);
    EXPECT_EQ(view_execute(view), kErrorSuccess);
    EXPECT_EQ(view_fetch(view, &record), kErrorSuccess);
    std::u16string buffer(capacity + 1, u'\0');
    std::uint32_t length = capacity;
    const std::uint32_t r = record_get_string(record, 1, buffer.data(), &length);
    buffer.resize(r == kErrorSuccess ? length : buffer.find(u'\0'));
    close_handle(record);
    view_close(view);
    close_handle(view);
    close_handle(db);
    return {r, buffer};
  }

  std::uint32_t baseline_ = 0;
};

std::string property_query(const char* name) {
  return std::string("SELECT `Value` FROM `Property` WHERE `Property` = '") + name + "'";
}

TEST_F(MsiContract, RowsEndWithNoMoreItemsAndSecondRowsAreSeen) {
  MsiHandle db = open(), view = 0, record = 0;
  ASSERT_EQ(database_open_view(db, u16(property_query("ProductVersion")).c_str(), &view), kErrorSuccess);
  EXPECT_EQ(view_fetch(view, &record), kErrorFunctionFailed) << "not executed yet";
  ASSERT_EQ(view_execute(view), kErrorSuccess);
  ASSERT_EQ(view_fetch(view, &record), kErrorSuccess);
  char16_t buffer[64];
  std::uint32_t length = 64;
  ASSERT_EQ(record_get_string(record, 1, buffer, &length), kErrorSuccess);
  EXPECT_EQ(std::u16string(buffer, length), u"1.2.3");
  EXPECT_EQ(record_get_integer(record, 1), kMsiNullInteger) << "a text that is no integer";
  close_handle(record);
  EXPECT_EQ(view_fetch(view, &record), kErrorNoMoreItems);
  EXPECT_EQ(record, 0u);
  EXPECT_EQ(view_close(view), kErrorSuccess);
  // A closed view runs again.
  ASSERT_EQ(view_execute(view), kErrorSuccess);
  ASSERT_EQ(view_fetch(view, &record), kErrorSuccess);
  close_handle(record);
  close_handle(view);  // closing an executed view closes it too

  ASSERT_EQ(database_open_view(db, u"SELECT `Attributes` FROM `Component`", &view), kErrorSuccess);
  ASSERT_EQ(view_execute(view), kErrorSuccess);
  int rows = 0;
  while (view_fetch(view, &record) == kErrorSuccess) {
    EXPECT_EQ(record_get_integer(record, 1), 256);
    close_handle(record);
    ++rows;
  }
  EXPECT_EQ(rows, 2);
  close_handle(view);
  EXPECT_EQ(close_handle(db), kErrorSuccess);
  EXPECT_EQ(close_handle(db), kErrorInvalidHandle);
  EXPECT_EQ(close_handle(0), kErrorSuccess);
}

TEST_F(MsiContract, NullFieldsReadAsNullIntegerAndEmptyText) {
  MsiHandle db = open(), view = 0, record = 0;
  ASSERT_EQ(database_open_view(
                db, u"SELECT `Condition`, `Attributes`, `Component` FROM `Component` WHERE `Component` = 'Payload'",
                &view),
            kErrorSuccess);
  ASSERT_EQ(view_execute(view), kErrorSuccess);
  ASSERT_EQ(view_fetch(view, &record), kErrorSuccess);
  EXPECT_TRUE(record_is_null(record, 1));
  EXPECT_FALSE(record_is_null(record, 2));
  EXPECT_EQ(record_get_integer(record, 1), kMsiNullInteger);
  EXPECT_EQ(record_get_integer(record, 2), 256);
  EXPECT_EQ(record_get_integer(record, 9), kMsiNullInteger) << "beyond the record";
  char16_t buffer[16] = {u'x'};
  std::uint32_t length = 16;
  EXPECT_EQ(record_get_string(record, 1, buffer, &length), kErrorSuccess);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer[0], 0);
  length = 16;
  EXPECT_EQ(record_get_string(record, 2, buffer, &length), kErrorSuccess);
  EXPECT_EQ(std::u16string(buffer, length), u"256") << "an integer reads as its text";
  length = 16;
  EXPECT_EQ(record_get_string(record, 3, buffer, &length), kErrorSuccess);
  EXPECT_EQ(std::u16string(buffer, length), u"Payload");
  close_handle(record);
  close_handle(view);
  close_handle(db);
}

TEST_F(MsiContract, TextsAreMeasuredAgainstTheBuffer) {
  auto fits = text(property_query("LONG_4094"), 4095);
  EXPECT_EQ(fits.first, kErrorSuccess);
  EXPECT_TRUE(fits.second == std::u16string(4094, u'a')) << fits.second.size();
  EXPECT_EQ(text(property_query("LONG_4095"), 4095).first, kErrorMoreData);
  EXPECT_EQ(text(property_query("LONG_4095"), 32767).first, kErrorSuccess);

  MsiHandle db = open(), view = 0, record = 0;
  ASSERT_EQ(database_open_view(db, u16(property_query("LONG_4095")).c_str(), &view), kErrorSuccess);
  ASSERT_EQ(view_execute(view), kErrorSuccess);
  ASSERT_EQ(view_fetch(view, &record), kErrorSuccess);
  std::uint32_t length = 0;
  EXPECT_EQ(record_get_string(record, 1, nullptr, &length), kErrorSuccess);
  EXPECT_EQ(length, 4095u) << "a null buffer measures";
  char16_t small[4];
  length = 4;
  EXPECT_EQ(record_get_string(record, 1, small, &length), kErrorMoreData);
  EXPECT_EQ(length, 4095u) << "too small: the length needed";
  close_handle(record);
  close_handle(view);
  close_handle(db);
}

TEST_F(MsiContract, TextThatDoesNotFitIsCutWithItsNul) {
  if (ostrel::platform::testing::under_wine()) {
    GTEST_SKIP() << "Wine 8 MsiRecordGetStringW: a text that does not fit is cut without its NUL";
  }
  auto over = text(property_query("LONG_4095"), 4095);
  EXPECT_EQ(over.first, kErrorMoreData);
  EXPECT_TRUE(over.second == std::u16string(4094, u'b')) << "as much as fits, with its NUL: " << over.second.size();
}

TEST_F(MsiContract, OpenAndQueryFailures) {
  ostrel::testing::TempDir folder;
  MsiHandle db = 0, view = 0;
  EXPECT_NE(open_database_read_only(path_units(folder.path() / "missing.msi").c_str(), &db), kErrorSuccess);
  const fs::path not_msi = folder.path() / "plain.msi";
  ostrel::testing::write_file(not_msi, "not a package");
  EXPECT_NE(open_database_read_only(path_units(not_msi).c_str(), &db), kErrorSuccess);
  EXPECT_EQ(db, 0u);
  EXPECT_EQ(open_database_read_only(nullptr, &db), kErrorInvalidParameter);
  db = open();
  EXPECT_EQ(database_open_view(db, u"SELECT `Value` FROM `NoSuchTable`", &view), kErrorBadQuerySyntax);
  EXPECT_EQ(database_open_view(db, u"SELECT `NoSuchColumn` FROM `Property`", &view), kErrorBadQuerySyntax);
  EXPECT_EQ(database_open_view(db, u"SELECT nonsense", &view), kErrorBadQuerySyntax);
  EXPECT_EQ(view, 0u);
  EXPECT_EQ(view_execute(12345), kErrorInvalidHandle);
  EXPECT_EQ(close_handle(12345), kErrorInvalidHandle);
  close_handle(db);
}

TEST_F(MsiContract, FilesThatAreNoPackageFailToOpen) {
  if (ostrel::platform::testing::under_wine()) {
    GTEST_SKIP() << "Wine 8 MsiOpenDatabaseW: ERROR_FUNCTION_FAILED, not ERROR_OPEN_FAILED, for a missing or foreign file";
  }
  ostrel::testing::TempDir folder;
  MsiHandle db = 0;
  EXPECT_EQ(open_database_read_only(path_units(folder.path() / "missing.msi").c_str(), &db), kErrorOpenFailed);
  const fs::path not_msi = folder.path() / "plain.msi";
  ostrel::testing::write_file(not_msi, "not a package");
  EXPECT_EQ(open_database_read_only(path_units(not_msi).c_str(), &db), kErrorOpenFailed);
}

TEST_F(MsiContract, ProductCallsForWhatIsNotInstalled) {
  ostrel::testing::ScopedHostRoot root;
  // Every product the machine holds has a code; the enumeration ends.
  char16_t code[39];
  std::uint32_t index = 0;
  for (; enum_products(index, code) == kErrorSuccess; ++index) EXPECT_EQ(std::u16string(code).size(), 38u);
  EXPECT_EQ(enum_products(index, code), kErrorNoMoreItems);
  EXPECT_LT(index, 10000u);

  char16_t value[64];
  std::uint32_t length = 64;
  EXPECT_EQ(get_product_info(u"{AAAAAAAA-0000-4000-8000-00000000ABCD}", u"ProductName", value, &length),
            kErrorUnknownProduct);
  length = 64;
  EXPECT_EQ(get_product_info(u"not a product code", u"ProductName", value, &length), kErrorInvalidParameter);
  EXPECT_TRUE(installed_file_path("C:\\Windows\\Installer\\1a2b3c4d.msi"));
  EXPECT_FALSE(installed_file_path("Installer\\1a2b3c4d.msi")) << "a relative path names no installed file";
}

}  // namespace
}  // namespace ostrel::platform::msi
