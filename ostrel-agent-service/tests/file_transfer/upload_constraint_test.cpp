#include "file_transfer/upload_constraint.hpp"

#include <gtest/gtest.h>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "file_transfer/transfer_codes.hpp"

namespace ostrel::service::file_transfer {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kGrantExpiry = kNow + 60'000;
const std::string kOperation = "0123456789abcdef0123456789abcdef";

UploadConstraint good() {
  return {kOperation, "01234567-89ab-cdef-0123-456789abcdef", "fedcba9876543210fedcba9876543210",
          "D:\\Inbox\\report.pdf", 1024, std::string(64, 'a'), kNow + 30'000, false, "upload"};
}

TEST(UploadConstraint, RulesInTheirOrder) {
  struct Case {
    const char* name;
    void (*change)(UploadConstraint&);
    std::optional<std::string_view> code;
  } cases[] = {
      {"accepted", [](UploadConstraint&) {}, std::nullopt},
      {"operation in upper case", [](UploadConstraint& c) { c.operation_id = "0123456789ABCDEF0123456789ABCDEF"; },
       codes::kOperationIdMismatch},
      {"another operation", [](UploadConstraint& c) { c.operation_id[0] = '1'; }, codes::kOperationIdMismatch},
      {"session in upper case", [](UploadConstraint& c) { c.session_id[0] = 'A'; }, codes::kInvalidSessionId},
      {"session without dashes", [](UploadConstraint& c) { c.session_id = "0123456789abcdef0123456789abcdef0123"; },
       codes::kInvalidSessionId},
      {"session of 35", [](UploadConstraint& c) { c.session_id.pop_back(); }, codes::kInvalidSessionId},
      {"file id upper case", [](UploadConstraint& c) { c.file_id[0] = 'F'; }, codes::kInvalidFileId},
      {"lower-case drive", [](UploadConstraint& c) { c.path = "d:\\Inbox\\report.pdf"; }, codes::kInvalidPath},
      {"forward slashes", [](UploadConstraint& c) { c.path = "D:/Inbox/report.pdf"; }, codes::kInvalidPath},
      {"doubled backslash", [](UploadConstraint& c) { c.path = "D:\\Inbox\\\\report.pdf"; }, codes::kInvalidPath},
      {"trailing backslash", [](UploadConstraint& c) { c.path = "D:\\Inbox\\"; }, codes::kInvalidPath},
      {"UNC", [](UploadConstraint& c) { c.path = "\\\\s\\share\\x"; }, codes::kInvalidPath},
      {"the agent's partial file",
       [](UploadConstraint& c) { c.path = "D:\\Inbox\\.ostrel-fedcba9876543210fedcba9876543210.meta"; },
       codes::kInvalidPath},
      {"1 TiB", [](UploadConstraint& c) { c.size = 1099511627776; }, std::nullopt},
      {"above 1 TiB", [](UploadConstraint& c) { c.size = 1099511627777; }, codes::kSizeLimitExceeded},
      {"digest upper case", [](UploadConstraint& c) { c.sha256 = std::string(64, 'A'); }, codes::kInvalidSha256},
      {"overwrite", [](UploadConstraint& c) { c.overwrite = true; }, codes::kInvalidUploadCapability},
      {"direction case", [](UploadConstraint& c) { c.direction = "Upload"; }, codes::kInvalidUploadCapability},
      {"expires now", [](UploadConstraint& c) { c.expires_at_ms = kNow; }, codes::kInvalidExpiry},
      {"expires with the grant", [](UploadConstraint& c) { c.expires_at_ms = kGrantExpiry; }, std::nullopt},
      {"outlives the grant", [](UploadConstraint& c) { c.expires_at_ms = kGrantExpiry + 1; }, codes::kInvalidExpiry},
  };
  for (const auto& c : cases) {
    UploadConstraint u = good();
    c.change(u);
    EXPECT_EQ(u.validate(kOperation, kGrantExpiry, kNow), c.code) << c.name;
  }
  EXPECT_EQ(good().validate(kOperation.substr(1), kGrantExpiry, kNow), codes::kOperationIdMismatch);
}

TEST(UploadConstraint, ReaderTakesExactlyTheNineMembers) {
  const std::string object =
      R"({"operation_id":"0123456789abcdef0123456789abcdef","session_id":"01234567-89ab-cdef-0123-456789abcdef",)"
      R"("file_id":"fedcba9876543210fedcba9876543210","path":"D:\\Inbox\\report.pdf","size":1024,)"
      R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","expires_at_ms":1700000030000,)"
      R"("overwrite":false,"direction":"upload"})";
  auto read = [](const std::string& text) {
    auto v = core::json::parse(text, {.duplicates = core::json::DuplicateKeys::kKeepAll});
    EXPECT_TRUE(v.ok()) << text;
    return deserialize_upload_constraint(*v);
  };
  auto c = read(object);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(*c, good());
  EXPECT_FALSE(read(object.substr(0, object.size() - 1) + R"(,"tenth":1})").ok());
  EXPECT_FALSE(read(object.substr(0, object.size() - 1) + R"(,"size":1})").ok());
  EXPECT_FALSE(read(R"({"operation_id":"x"})").ok());
  EXPECT_EQ(read("null").error(), kNullConstraintError);
  auto array = read(R"(["0123456789abcdef0123456789abcdef","01234567-89ab-cdef-0123-456789abcdef",)"
                    R"("fedcba9876543210fedcba9876543210","D:\\Inbox\\report.pdf",1024,)"
                    R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",1700000030000,false,"upload"])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, good());
  EXPECT_FALSE(read(R"(["0123456789abcdef0123456789abcdef"])").ok());
}

TEST(UploadConstraint, PublicationIsReauthorizedWithTheTimeLeftAtMostFiveSeconds) {
  core::FakeClock clock(std::chrono::system_clock::time_point{std::chrono::milliseconds{kNow}});
  struct Case {
    const char* name;
    std::uint64_t expires_at_ms;
    std::vector<bool> keep_going;  // answers in order
    std::optional<std::string> reauthorize_error;
    std::optional<std::chrono::milliseconds> asked_timeout;
    std::optional<std::string_view> error;
    bool published;
  } cases[] = {
      {"an hour left", kNow + 3'600'000, {true, true}, std::nullopt, std::chrono::milliseconds(5000), std::nullopt, true},
      {"three seconds left", kNow + 3000, {true, true}, std::nullopt, std::chrono::milliseconds(3000), std::nullopt, true},
      {"cancelled first", kNow + 3000, {false}, std::nullopt, std::nullopt, codes::kAuthorizationExpiredOrCancelled, false},
      {"expired", kNow, {true}, std::nullopt, std::nullopt, codes::kAuthorizationExpired, false},
      {"server refuses", kNow + 3000, {true}, "grant revoked", std::chrono::milliseconds(3000), "grant revoked", false},
      {"cancelled meanwhile", kNow + 3000, {true, false}, std::nullopt, std::chrono::milliseconds(3000),
       codes::kAuthorizationExpiredOrCancelled, false},
  };
  for (const auto& c : cases) {
    std::size_t asked = 0;
    std::optional<std::chrono::milliseconds> timeout;
    bool published = false;
    PublishAuthorization a;
    a.keep_going = [&] { return asked < c.keep_going.size() ? bool(c.keep_going[asked++]) : true; };
    a.reauthorize = [&](std::chrono::milliseconds t) -> Status<std::string> {
      timeout = t;
      if (c.reauthorize_error) return fail(*c.reauthorize_error);
      return {};
    };
    a.expires_at_ms = c.expires_at_ms;
    a.clock = clock.clocks().wall;
    auto r = authorize_upload_publish(a, [&]() -> Status<std::string> {
      published = true;
      return {};
    });
    EXPECT_EQ(r.ok(), !c.error.has_value()) << c.name;
    if (c.error && !r.ok()) {
      EXPECT_EQ(r.error(), *c.error) << c.name;
    }
    EXPECT_EQ(timeout, c.asked_timeout) << c.name;
    EXPECT_EQ(published, c.published) << c.name;
  }
}

TEST(UploadConstraint, PermanentCodesAndTheFailureResult) {
  EXPECT_TRUE(is_permanent_upload_start_error(codes::kDestinationExists));
  EXPECT_TRUE(is_permanent_upload_start_error(codes::kCommittedUploadReadFailed));
  EXPECT_FALSE(is_permanent_upload_start_error(codes::kTransferStateDeleteFailed));
  EXPECT_FALSE(is_permanent_upload_start_error("destination_exists "));
  EXPECT_TRUE(is_permanent_upload_finish_error(codes::kTransferHashMismatch));
  EXPECT_FALSE(is_permanent_upload_finish_error(codes::kInvalidOperationId));
  EXPECT_FALSE(is_permanent_upload_finish_error(codes::kAuthorizationExpired));
  EXPECT_EQ(*core::json::write(constrained_upload_failure_result(good(), codes::kTransferHashMismatch),
                               core::json::Layout::kCompact, core::json::KeyOrder::kSorted),
            R"({"error_code":"transfer_hash_mismatch","file_id":"fedcba9876543210fedcba9876543210","ok":false,)"
            R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size":1024,"type":"upload_result"})");
}

TEST(UploadConstraint, TheClockBeforeTheEpochCountsAsZero) {
  core::FakeClock clock(std::chrono::system_clock::time_point{} - std::chrono::hours(1));
  EXPECT_EQ(unix_time_ms(*clock.clocks().wall), 0u);
}

}  // namespace
}  // namespace ostrel::service::file_transfer
