#include "trust/secure_protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace ostrel::core {
namespace {

using json::ErrorKind;
using namespace std::string_literals;

constexpr const char* kCompact = R"({"version":2,"key_id":"k1","payload_b64":"cA","signature_b64":"cw"})";

SignedEnvelope sample() { return SignedEnvelope{2, "k1", "cA", "cw"}; }

// ---- SignedEnvelope reader ----

TEST(SignedEnvelopeRead, ObjectAndArrayFormsGiveTheFourMembers) {
  const char* texts[] = {
      kCompact,
      R"({"signature_b64":"cw","payload_b64":"cA","key_id":"k1","version":2})",
      R"({"version":2,"note":{"a":[1,2]},"key_id":"k1","payload_b64":"cA","signature_b64":"cw","note":null})",
      R"([2,"k1","cA","cw"])",
      " [2, \"k1\", \"cA\", \"cw\"]\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto e = SignedEnvelope::from_text(text);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(*e, sample());
  }
}

TEST(SignedEnvelopeRead, RefusesBadShapesAndNamesTheItem) {
  struct Case {
    const char* text;
    ErrorKind kind;
    const char* field;
  };
  const Case cases[] = {
      {R"({"key_id":"k1","payload_b64":"cA","signature_b64":"cw"})", ErrorKind::kMissingField, "version"},
      {R"({"version":2,"key_id":"k1","payload_b64":"cA"})", ErrorKind::kMissingField, "signature_b64"},
      {R"({"version":2,"key_id":"k1","key_id":"k1","payload_b64":"cA","signature_b64":"cw"})",
       ErrorKind::kDuplicateField, "key_id"},
      {R"({"version":256,"key_id":"k1","payload_b64":"cA","signature_b64":"cw"})", ErrorKind::kOutOfRange,
       "version"},
      {R"({"version":2.0,"key_id":"k1","payload_b64":"cA","signature_b64":"cw"})", ErrorKind::kNotInteger,
       "version"},
      {R"({"version":-1,"key_id":"k1","payload_b64":"cA","signature_b64":"cw"})", ErrorKind::kOutOfRange,
       "version"},
      {R"({"version":"2","key_id":"k1","payload_b64":"cA","signature_b64":"cw"})", ErrorKind::kWrongType,
       "version"},
      {R"({"version":2,"key_id":null,"payload_b64":"cA","signature_b64":"cw"})", ErrorKind::kWrongType,
       "key_id"},
      {R"([2,"k1","cA"])", ErrorKind::kInvalidValue, "struct SignedEnvelope with 4 elements"},
      {R"([2,"k1","cA","cw","x"])", ErrorKind::kTooManyElements, "struct SignedEnvelope with 4 elements"},
      {R"([])", ErrorKind::kInvalidValue, "struct SignedEnvelope with 4 elements"},
      {R"(["2","k1","cA","cw"])", ErrorKind::kWrongType, "version"},
      {R"("envelope")", ErrorKind::kWrongType, "struct SignedEnvelope"},
      {R"(null)", ErrorKind::kWrongType, "struct SignedEnvelope"},
      {R"(7)", ErrorKind::kWrongType, "struct SignedEnvelope"},
      {R"({"version":2,"key_id":"k1","payload_b64":"cA","signature_b64":"cw"} {})", ErrorKind::kTrailingData,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = SignedEnvelope::from_text(c.text);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, c.kind) << e.error().message();
    EXPECT_EQ(e.error().field, c.field);
  }
}

TEST(SignedEnvelopeRead, AVersionOutsideTwoStillReads) {
  auto e = SignedEnvelope::from_text(R"({"version":3,"key_id":"k","payload_b64":"","signature_b64":""})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->version, 3);
}

TEST(SignedEnvelopeRead, BytesMustBeValidUtf8) {
  const std::string bad = "{\"version\":2,\"key_id\":\"k\xff\",\"payload_b64\":\"cA\",\"signature_b64\":\"cw\"}";
  auto e = SignedEnvelope::from_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ErrorKind::kInvalidUtf8);

  const std::string good = kCompact;
  auto ok = SignedEnvelope::from_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, sample());
}

struct StoredRecord {
  std::uint64_t accepted_at_ms = 0;
  SignedEnvelope envelope;
  std::optional<SignedEnvelope> update;
};

Result<StoredRecord, json::Error> read_record(const json::Value& v) {
  StoredRecord r;
  json::RecordReader reader(v, json::Unknown::kRefuse);
  reader.required("accepted_at_ms", r.accepted_at_ms)
      .required("envelope", r.envelope, SignedEnvelope::from_json_value)
      .optional("update", r.update, SignedEnvelope::from_json_value);
  if (auto s = reader.finish(); !s) return fail(s.error());
  return r;
}

TEST(SignedEnvelopeRead, InsideALargerDocumentAsAJsonValue) {
  auto r = json::read_text(std::string(R"({"accepted_at_ms":5,"envelope":)") + kCompact + R"(,"update":null})",
                           read_record);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->envelope, sample());
  EXPECT_FALSE(r->update);

  auto bad = json::read_text(R"({"accepted_at_ms":5,"envelope":{"version":2}})", read_record);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::kMissingField);
  EXPECT_EQ(bad.error().field, "key_id");
}

TEST(SignedEnvelopeRead, OptionalFormReadsNullAsAbsent) {
  auto absent = SignedEnvelope::optional_from_text(" null ");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  auto present = SignedEnvelope::optional_from_text(kCompact);
  ASSERT_TRUE(present);
  ASSERT_TRUE(present->has_value());
  EXPECT_EQ(**present, sample());

  auto from_value = SignedEnvelope::optional_from_json_value(json::Value(nullptr));
  ASSERT_TRUE(from_value);
  EXPECT_FALSE(from_value->has_value());

  auto wrong = SignedEnvelope::optional_from_text("false");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().field, "struct SignedEnvelope");
}

// ---- SignedEnvelope writers ----

TEST(SignedEnvelopeWrite, CompactDropsUnknownMembersAndKeepsDeclarationOrder) {
  auto e = SignedEnvelope::from_text(
      R"({"note":"x","signature_b64":"cw","payload_b64":"cA","key_id":"k1","version":2})");
  ASSERT_TRUE(e);
  auto text = e->to_compact_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kCompact);
}

TEST(SignedEnvelopeWrite, PrettyStandaloneAndNestedInAPrettyRecord) {
  auto text = sample().to_pretty_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": 2,\n"
            "  \"key_id\": \"k1\",\n"
            "  \"payload_b64\": \"cA\",\n"
            "  \"signature_b64\": \"cw\"\n"
            "}");

  json::Writer w(json::Layout::kPretty);
  w.begin_object().field("schema_version", 1).key("signed_envelope");
  sample().write_to(w);
  w.end_object();
  auto record = std::move(w).finish();
  ASSERT_TRUE(record) << record.error().message();
  const std::string expected =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"signed_envelope\": {\n"
      "    \"version\": 2,\n"
      "    \"key_id\": \"k1\",\n"
      "    \"payload_b64\": \"cA\",\n"
      "    \"signature_b64\": \"cw\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(*record, expected);

  // The value writer nests the same way.
  json::Value doc(json::Object{{"schema_version", 1}, {"signed_envelope", sample().to_json_value()}});
  auto via_value = json::write_pretty(doc);
  ASSERT_TRUE(via_value);
  EXPECT_EQ(*via_value, expected);
}

TEST(SignedEnvelopeWrite, JsonValueHoldsTheFourMembersAndRoundTrips) {
  SignedEnvelope e{255, "key \"1\"", "p", "s"};
  json::Value v = e.to_json_value();
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.as_object().size(), 4u);
  EXPECT_EQ(v.as_object()[0].key, "version");
  EXPECT_EQ(v.as_object()[0].value.as_number().as_u64(), 255u);
  EXPECT_EQ(v.as_object()[3].key, "signature_b64");

  auto back = SignedEnvelope::from_json_value(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  auto compact = e.to_compact_text();
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, R"({"version":255,"key_id":"key \"1\"","payload_b64":"p","signature_b64":"s"})");
  EXPECT_EQ(*SignedEnvelope::from_text(*compact), e);

  SignedEnvelope copy = e;
  copy.key_id += "x";
  EXPECT_EQ(e.key_id, "key \"1\"");
}

TEST(SignedEnvelopeWrite, TextThatIsNotUtf8FailsTheWrite) {
  SignedEnvelope e{2, "k\xff", "p", "s"};
  EXPECT_FALSE(e.to_compact_text());
  EXPECT_FALSE(e.to_pretty_text());
}

// ---- AdminPayload ----

constexpr const char* kNamed =
    R"("device_id":"dev-1","message_id":"m-1","issued_at_ms":1000,"expires_at_ms":2000,"kind":"agent_policy")";

std::string payload_with(const std::string& more) { return "{" + std::string(kNamed) + more + "}"; }

TEST(AdminPayloadRead, NamedMembersAndSortedExtra) {
  auto p = AdminPayload::from_text(payload_with(R"(,"trace":"t-9","session_id":"s-1","body":{"b":1,"a":2})"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->device_id, "dev-1");
  EXPECT_EQ(p->message_id, "m-1");
  EXPECT_EQ(p->issued_at_ms, 1000u);
  EXPECT_EQ(p->expires_at_ms, 2000u);
  EXPECT_EQ(p->kind, "agent_policy");
  EXPECT_EQ(p->session_id, "s-1");
  ASSERT_TRUE(p->extra.is_object());
  const json::Object& extra = p->extra.as_object();
  ASSERT_EQ(extra.size(), 2u);
  EXPECT_EQ(extra[0].key, "body");
  EXPECT_EQ(extra[1].key, "trace");
  // Values are kept as they were, nested order included.
  EXPECT_EQ(*json::write_compact(extra[0].value), R"({"b":1,"a":2})");
  ASSERT_NE(p->find_extra("trace"), nullptr);
  EXPECT_EQ(p->find_extra("trace")->as_string(), "t-9");
  EXPECT_EQ(p->find_extra("device_id"), nullptr);
}

TEST(AdminPayloadRead, SessionAbsentOrNullMeansNone) {
  for (const std::string& text : {payload_with(""), payload_with(R"(,"session_id":null)")}) {
    SCOPED_TRACE(text);
    auto p = AdminPayload::from_text(text);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->session_id);
    EXPECT_TRUE(p->extra.as_object().empty());
  }
}

TEST(AdminPayloadRead, RepeatedExtraKeepsTheLastValueRepeatedNamedIsRefused) {
  auto p = AdminPayload::from_text(payload_with(R"(,"body":1,"z":0,"body":{"x":1,"x":2})"));
  ASSERT_TRUE(p) << p.error().message();
  const json::Object& extra = p->extra.as_object();
  ASSERT_EQ(extra.size(), 2u);
  EXPECT_EQ(extra[0].key, "body");
  EXPECT_EQ(*json::write_compact(extra[0].value), R"({"x":2})");

  auto dup = AdminPayload::from_text(payload_with(R"(,"message_id":"m-2")"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, ErrorKind::kDuplicateField);
  EXPECT_EQ(dup.error().field, "message_id");

  auto dup_session = AdminPayload::from_text(payload_with(R"(,"session_id":null,"session_id":null)"));
  ASSERT_FALSE(dup_session);
  EXPECT_EQ(dup_session.error().kind, ErrorKind::kDuplicateField);
}

TEST(AdminPayloadRead, RefusesBadMembersAndTexts) {
  struct Case {
    std::string text;
    ErrorKind kind;
  };
  const std::string no_issue =
      R"({"device_id":"d","message_id":"m","expires_at_ms":2,"kind":"k")";
  const Case cases[] = {
      {no_issue + R"(,"issued_at_ms":1.5})", ErrorKind::kNotInteger},
      {no_issue + R"(,"issued_at_ms":-1})", ErrorKind::kOutOfRange},
      {no_issue + R"(,"issued_at_ms":"1"})", ErrorKind::kWrongType},
      {no_issue + R"(,"issued_at_ms":18446744073709551616})", ErrorKind::kOutOfRange},
      {no_issue + "}", ErrorKind::kMissingField},
      {payload_with("") + " {}", ErrorKind::kTrailingData},
      {payload_with("") + " x", ErrorKind::kTrailingData},
      {payload_with(",\"body\":\"\xc3\x28\""), ErrorKind::kInvalidUtf8},
      {"[" + payload_with("") + "]", ErrorKind::kWrongType},
      {"", ErrorKind::kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = AdminPayload::from_text(c.text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, c.kind) << p.error().message();
  }
  auto not_object = AdminPayload::from_text("[]");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().field, "struct AdminPayload");
}

TEST(AdminPayloadRead, FullUnsignedRangeAndTrailingWhiteSpace) {
  auto p = AdminPayload::from_text(
      R"({"device_id":"d","message_id":"m","issued_at_ms":0,"expires_at_ms":18446744073709551615,"kind":"k"})"
      " \r\n\t");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->issued_at_ms, 0u);
  EXPECT_EQ(p->expires_at_ms, UINT64_MAX);
}

TEST(AdminPayloadRead, FromAnEnvelope) {
  SignedEnvelope e{2, "k", encoding::base64url_encode(payload_with("")), "sig"};
  auto p = AdminPayload::from_envelope(e);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->message_id, "m-1");

  e.payload_b64 += "=";
  auto bad = AdminPayload::from_envelope(e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().field, "payload_b64");
}

TEST(AdminSignedBytes, PrefixNulThenThePayloadAsIs) {
  const std::vector<std::uint8_t> payload = {'{', '}', 0x00, 0xff};
  EXPECT_EQ(admin_signed_bytes(payload), "ostrel/admin/v2\0{}\0\xff"s);
  EXPECT_EQ(admin_signed_bytes({}), "ostrel/admin/v2\0"s);
}

}  // namespace
}  // namespace ostrel::core
