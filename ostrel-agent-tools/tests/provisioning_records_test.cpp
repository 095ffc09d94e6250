// The key-table readers in both forms, over one table per record family, and
// the writers read back as the same records.
#include "provisioning_records.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json_reader.hpp"

namespace ostrel::provision {
namespace {

// Members of a valid plain setup record as raw JSON, in table order.
const std::vector<std::pair<std::string, std::string>>& bootstrap_members() {
  static const std::vector<std::pair<std::string, std::string>> m = {
      {"provisioning_version", "1"},
      {"claim_nonce", "null"},
      {"server", R"({"address":"https://h"})"},
      {"device", R"({"id":"d","agent_id":"a"})"},
      {"enrollment", R"({"token":"t"})"},
      {"defaults",
       R"({"heartbeat_interval_seconds":30,"capture_backend":"auto","media_transport":"webrtc_only","frame_relay_enabled":false})"},
      {"expected_admin_fingerprint", R"("F")"},
  };
  return m;
}

const std::string kSecurity =
    R"({"admin_signing_key_id":"k","admin_signing_public_key":"p","admin_hpke_key_id":"h","admin_hpke_public_key":"q","admin_hpke_descriptor":{"d":1},"minimum_protocol_version":2})";

constexpr const char* kAbsent = "<absent>";

// The record's text with members replaced (raw JSON), removed (kAbsent) or
// added at the end.
std::string object_text(const std::vector<std::pair<std::string, std::string>>& base,
                        const std::map<std::string, std::string>& changes = {}, const std::string& extra = "") {
  std::string out = "{";
  bool first = true;
  auto add = [&](const std::string& key, const std::string& value) {
    if (!first) out += ",";
    first = false;
    out += "\"" + key + "\":" + value;
  };
  for (const auto& [key, value] : base) {
    auto it = changes.find(key);
    if (it == changes.end()) add(key, value);
    else if (it->second != kAbsent) add(key, it->second);
  }
  for (const auto& [key, value] : changes) {
    bool known = false;
    for (const auto& [k, v] : base) known = known || k == key;
    if (!known && value != kAbsent) add(key, value);
  }
  if (!extra.empty()) out += (first ? "" : ",") + extra;
  return out + "}";
}

std::string bootstrap_text(const std::map<std::string, std::string>& changes = {}, const std::string& extra = "") {
  return object_text(bootstrap_members(), changes, extra);
}

std::vector<std::pair<std::string, std::string>> provisioning_members() {
  auto m = bootstrap_members();
  m.emplace_back("security", kSecurity);
  return m;
}

std::string provisioning_text(const std::map<std::string, std::string>& changes = {}, const std::string& extra = "") {
  return object_text(provisioning_members(), changes, extra);
}

struct Row {
  std::string name;
  std::string text;
  bool text_form;      // accepted in the text form
  bool document_form;  // accepted in the document form
};

template <typename TextRead, typename DocumentRead>
void run_rows(const std::vector<Row>& rows, TextRead text_read, DocumentRead document_read) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + ": " + row.text);
    EXPECT_EQ(text_read(row.text).ok(), row.text_form);
    auto document = json::parse_document(row.text);
    const bool document_ok = document.ok() && document_read(document.value()).ok();
    EXPECT_EQ(document_ok, row.document_form);
  }
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ProvisioningRecords, SetupRecordFamilies) {
  const std::vector<Row> rows = {
      {"valid", bootstrap_text(), true, true},
      {"version absent", bootstrap_text({{"provisioning_version", kAbsent}}), true, true},
      {"version 256", bootstrap_text({{"provisioning_version", "256"}}), false, false},
      {"version -1", bootstrap_text({{"provisioning_version", "-1"}}), false, false},
      {"version 2.0", bootstrap_text({{"provisioning_version", "2.0"}}), false, false},
      {"version 1e0", bootstrap_text({{"provisioning_version", "1e0"}}), false, false},
      {"version text", bootstrap_text({{"provisioning_version", R"("2")"}}), false, false},
      {"version null", bootstrap_text({{"provisioning_version", "null"}}), false, false},
      {"nonce absent", bootstrap_text({{"claim_nonce", kAbsent}}), true, true},
      {"nonce number", bootstrap_text({{"claim_nonce", "5"}}), false, false},
      {"security in a plain record", bootstrap_text({{"security", kSecurity}}), false, false},
      {"unknown top key", bootstrap_text({}, R"("extra":1)"), false, false},
      {"key in other case", bootstrap_text({{"device", kAbsent}}, R"("Device":{"id":"d"})"), false, false},
      {"key written with an escape", bootstrap_text({{"device", kAbsent}}, R"("\u0064evice":{"id":"d"})"), true, true},
      {"fingerprint absent", bootstrap_text({{"expected_admin_fingerprint", kAbsent}}), false, false},
      {"fingerprint null", bootstrap_text({{"expected_admin_fingerprint", "null"}}), false, false},
      {"enrollment {}", bootstrap_text({{"enrollment", "{}"}}), true, true},
      {"enrollment []", bootstrap_text({{"enrollment", "[]"}}), true, true},
      {"enrollment token null", bootstrap_text({{"enrollment", R"({"token":null})"}}), false, false},
      {"enrollment null", bootstrap_text({{"enrollment", "null"}}), false, false},
      {"enrollment Token", bootstrap_text({{"enrollment", R"({"Token":"t"})"}}), false, false},
      {"enrollment two elements", bootstrap_text({{"enrollment", R"(["t","u"])"}}), false, false},
      {"device [x]", bootstrap_text({{"device", R"(["x"])"}}), true, true},
      {"device [x, null]", bootstrap_text({{"device", R"(["x",null])"}}), true, true},
      {"device []", bootstrap_text({{"device", "[]"}}), false, false},
      {"device [x, y, z]", bootstrap_text({{"device", R"(["x","y","z"])"}}), false, false},
      {"device without id", bootstrap_text({{"device", R"({"agent_id":"y"})"}}), false, false},
      {"device id null", bootstrap_text({{"device", R"({"id":null})"}}), false, false},
      {"defaults as 4 values", bootstrap_text({{"defaults", R"([30,"auto","webrtc_only",false])"}}), true, true},
      {"defaults as 3 values", bootstrap_text({{"defaults", R"([30,"auto","webrtc_only"])"}}), false, false},
      {"defaults as 5 values", bootstrap_text({{"defaults", R"([30,"auto","webrtc_only",false,1])"}}), false, false},
      {"defaults interval 30.0",
       bootstrap_text({{"defaults", R"([30.0,"auto","webrtc_only",false])"}}), false, false},
      {"defaults interval 4 (left to the settings check)",
       bootstrap_text({{"defaults", R"([4,"auto","webrtc_only",false])"}}), true, true},
      {"defaults relay as text", bootstrap_text({{"defaults", R"([30,"auto","webrtc_only","false"])"}}), false, false},
      {"server null", bootstrap_text({{"server", "null"}}), false, false},
      {"server Address", bootstrap_text({{"server", R"({"Address":"https://h"})"}}), false, false},
      {"server extra key", bootstrap_text({{"server", R"({"address":"https://h","port":1})"}}), false, false},
      {"server address twice", bootstrap_text({{"server", R"({"address":"https://x","address":"https://h"})"}}), false,
       true},
      {"server as one value", bootstrap_text({{"server", R"(["https://h"])"}}), true, true},
      {"top key repeated", bootstrap_text({}, R"("claim_nonce":null)"), false, true},
      {"seven-element array", R"([1,null,["https://h"],["d"],[],[30,"auto","webrtc_only",false],"F"])", true, true},
      {"six-element array", R"([1,null,["https://h"],["d"],[],[30,"auto","webrtc_only",false]])", false, false},
      {"eight-element array", R"([1,null,["https://h"],["d"],[],[30,"auto","webrtc_only",false],"F",1])", false, false},
      {"array with null for a required value", R"([1,null,null,["d"],[],[30,"auto","webrtc_only",false],"F"])",
       false, false},
      {"trailing white space", bootstrap_text() + " \t\r\n", true, true},
      {"second object after it", bootstrap_text() + "{}", false, false},
      {"stray comma after it", bootstrap_text() + ",", false, false},
      {"byte-order mark", "\xEF\xBB\xBF" + bootstrap_text(), false, false},
      {"top-level string", R"("x")", false, false},
      {"invalid UTF-8 in a string", bootstrap_text({{"expected_admin_fingerprint", "\"\xC3\x28\""}}), false, false},
  };
  run_rows(rows, parse_bootstrap_config_text, read_bootstrap_config);
}

TEST(ProvisioningRecords, SetupRecordDefaultsAndOptionals) {
  auto absent = parse_bootstrap_config_text(bootstrap_text({{"provisioning_version", kAbsent}, {"claim_nonce", kAbsent}}));
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->provisioning_version, 1);
  EXPECT_FALSE(absent->claim_nonce.has_value());
  auto empty_nonce = parse_bootstrap_config_text(bootstrap_text({{"claim_nonce", R"("")"}, {"enrollment", "[]"}}));
  ASSERT_TRUE(empty_nonce.ok());
  EXPECT_EQ(empty_nonce->claim_nonce, std::optional<std::string>(""));
  EXPECT_EQ(empty_nonce->enrollment.token, "");
  auto device = parse_bootstrap_config_text(bootstrap_text({{"device", R"(["x",null])"}}));
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device->device, (Device{"x", std::nullopt}));
  // The document form keeps the last of a repeated key.
  auto repeated = json::parse_document(bootstrap_text({}, R"("expected_admin_fingerprint":"LAST")"));
  ASSERT_TRUE(repeated.ok());
  auto last = read_bootstrap_config(repeated.value());
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->expected_admin_fingerprint, "LAST");
}

TEST(ProvisioningRecords, ProvisioningConfigurationAndItsFreeDescriptor) {
  const std::vector<Row> rows = {
      {"valid", provisioning_text(), true, true},
      {"fingerprint absent", provisioning_text({{"expected_admin_fingerprint", kAbsent}}), true, true},
      {"fingerprint null", provisioning_text({{"expected_admin_fingerprint", "null"}}), false, false},
      {"security absent", provisioning_text({{"security", kAbsent}}), false, false},
      {"descriptor null", provisioning_text({{"security", R"(["k","p","h","q",null,2])"}}), true, true},
      {"security as 5 values", provisioning_text({{"security", R"(["k","p","h","q",null])"}}), false, false},
      {"protocol version too wide", provisioning_text({{"security", R"(["k","p","h","q",null,4294967296])"}}), false,
       false},
      {"descriptor with repeats inside", provisioning_text({{"security", R"(["k","p","h","q",{"a":1,"a":2},2])"}}),
       true, true},
      {"eight-element array",
       R"([1,null,["https://h"],["d"],[],[30,"auto","webrtc_only",false],"",["k","p","h","q",{},2]])", true, true},
      {"seven-element array", R"([1,null,["https://h"],["d"],[],[30,"auto","webrtc_only",false],""])", false, false},
      // Objects and arrays open at once: the record, "security", then the descriptor's own.
      {"127 levels", provisioning_text({{"security", R"(["k","p","h","q",)" + nested_arrays(125) + ",2]"}}), true,
       true},
      {"128 levels", provisioning_text({{"security", R"(["k","p","h","q",)" + nested_arrays(126) + ",2]"}}), false,
       false},
  };
  run_rows(rows, parse_provisioning_config_text, read_provisioning_config);

  auto read = parse_provisioning_config_text(
      provisioning_text({{"security", R"(["k","p","h","q",{"b":[1,{"z":0,"y":1}],"a":1,"a":2.50},2])"},
                         {"expected_admin_fingerprint", kAbsent}}));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->expected_admin_fingerprint, "");
  // Kept in document form: one member per key, keys in byte order.
  EXPECT_EQ(json::write_compact(read->security.admin_hpke_descriptor).value(), R"({"a":2.5,"b":[1,{"y":1,"z":0}]})");
}

TEST(ProvisioningRecords, SignedWrapperHandoffAndEnrollmentRecords) {
  const std::string payload = R"({"x":1})";
  const std::string sig = R"({"key_id":"ed25519-AAAA","signature_b64":"s"})";
  run_rows(
      {
          {"valid", R"({"payload":)" + payload + R"(,"signature":)" + sig + "}", true, true},
          {"payload only", R"({"payload":)" + payload + "}", false, false},
          {"signature only", R"({"signature":)" + sig + "}", false, false},
          {"third key", R"({"payload":1,"signature":)" + sig + R"(,"x":1})", false, false},
          {"payload twice", R"({"payload":1,"payload":2,"signature":)" + sig + "}", false, true},
          {"payload with repeats inside", R"({"payload":{"a":1,"a":2},"signature":)" + sig + "}", true, true},
          {"signature as two values", R"({"payload":null,"signature":["k","s"]})", true, true},
          {"signature with a third member", R"({"payload":1,"signature":{"key_id":"k","signature_b64":"s","v":1}})",
           false, false},
          {"two-element array", R"([1,["k","s"]])", true, true},
      },
      parse_signed_provisioning_config_text, read_signed_provisioning_config);

  const std::string setup = bootstrap_text();
  const std::vector<std::pair<std::string, std::string>> handoff = {
      {"setup", setup},
      {"msi_sha256", R"("ab")"},
      {"created_at_unix_seconds", "1700000000"},
      {"allow_secure_desktop_input", "true"},
  };
  run_rows(
      {
          {"valid without the optional members", object_text(handoff), true, true},
          {"optional members null", object_text(handoff, {{"tray_enabled", "null"}, {"defender_exclusions", "null"}}),
           true, true},
          {"optional member as text", object_text(handoff, {{"tray_enabled", R"("yes")"}}), false, false},
          {"time with exponent", object_text(handoff, {{"created_at_unix_seconds", "1.7e9"}}), false, false},
          {"time with fraction", object_text(handoff, {{"created_at_unix_seconds", "1700000000.0"}}), false, false},
          {"time negative", object_text(handoff, {{"created_at_unix_seconds", "-1"}}), false, false},
          {"repeat inside setup",
           object_text(handoff, {{"setup", bootstrap_text({}, R"("claim_nonce":null)")}}), false, true},
          {"4 values", "[" + setup + R"(,"ab",1,false])", true, true},
          {"6 values with nulls", "[" + setup + R"(,"ab",1,false,null,null])", true, true},
          {"3 values", "[" + setup + R"(,"ab",1])", false, false},
          {"7 values", "[" + setup + R"(,"ab",1,false,true,true,1])", false, false},
      },
      parse_manual_handoff_text, read_manual_handoff);

  const std::vector<std::pair<std::string, std::string>> result = {
      {"entity_id", R"("e")"}, {"agent_id", R"("a")"}, {"enrollment_ticket", R"("t")"},
      {"entity_descriptor", "[1]"}, {"claim_nonce", R"("n")"}};
  run_rows(
      {
          {"valid", object_text(result), true, true},
          {"descriptor null", object_text(result, {{"entity_descriptor", "null"}}), true, true},
          {"missing member", object_text(result, {{"claim_nonce", kAbsent}}), false, false},
          {"sixth member", object_text(result, {{"extra", "1"}}), false, false},
      },
      parse_enrollment_prepared_result_text, read_enrollment_prepared_result);
}

TEST(ProvisioningRecords, WritersReadBackAsTheSameRecords) {
  ProvisioningConfig config;
  config.provisioning_version = 2;
  config.claim_nonce = "0123456789abcdef0123456789abcdef";
  config.server.address = "https://h/";
  config.device = {"", "Desk \"7\" \xC3\xA9"};
  config.enrollment.token = "tok\n";
  config.defaults = {300, "dxgi", "webrtc_only", false};
  config.expected_admin_fingerprint = std::string(64, 'A');
  config.security = {"k", "p", "h", "q", json::Value(json::Object{{"b", 1.5}, {"a", nullptr}}), 2};
  auto reordered = config.security.admin_hpke_descriptor;
  json::make_document(reordered);
  config.security.admin_hpke_descriptor = reordered;

  auto pretty = write_provisioning_config(config);
  ASSERT_TRUE(pretty.ok());
  EXPECT_EQ(pretty->substr(0, 30), "{\n  \"provisioning_version\": 2,");
  auto back = parse_provisioning_config_text(*pretty);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), config);
  auto doc = read_provisioning_config(to_value(config));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.value(), config);

  BootstrapConfig plain;
  plain.server.address = "https://h";
  plain.device = {"d", std::nullopt};
  plain.defaults = {30, "auto", "webrtc_only", false};
  plain.expected_admin_fingerprint = "F";
  auto compact = write_bootstrap_config(plain);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact,
            R"({"provisioning_version":1,"claim_nonce":null,"server":{"address":"https://h"},"device":{"id":"d"},)"
            R"("enrollment":{"token":""},"defaults":{"heartbeat_interval_seconds":30,"capture_backend":"auto",)"
            R"("media_transport":"webrtc_only","frame_relay_enabled":false},"expected_admin_fingerprint":"F"})");
  EXPECT_EQ(parse_bootstrap_config_text(*compact).value(), plain);

  for (json::Layout layout : {json::Layout::kCompact, json::Layout::kPretty}) {
    for (const Device& d : {Device{"d", std::nullopt}, Device{"", "label"}}) {
      auto text = write_record(to_value(d), layout);
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(read_device(json::parse_record_text(*text).value()).value(), d);
    }
    auto defaults = write_record(to_value(config.defaults), layout);
    EXPECT_EQ(read_defaults(json::parse_record_text(defaults.value()).value()).value(), config.defaults);
    auto security = write_record(to_value(config.security), layout);
    EXPECT_EQ(read_security(json::parse_record_text(security.value()).value()).value(), config.security);
    auto enrollment = write_record(to_value(Enrollment{""}), layout);
    EXPECT_EQ(enrollment.value(), layout == json::Layout::kCompact ? R"({"token":""})" : "{\n  \"token\": \"\"\n}");
  }

  EXPECT_EQ(write_enrollment_prepare_request({"n", "a", "t", "k"}).value(),
            R"({"version":1,"claim_nonce":"n","agent_id":"a","enrollment_token":"t","device_public_key_b64":"k"})");

  EnrollmentPrepareAttempt attempt{1, "n", "a", "https://h", "F", "hpke-x", std::string(64, '0'), std::nullopt,
                                   std::nullopt};
  auto bare = write_enrollment_prepare_attempt(attempt);
  EXPECT_EQ(bare.value(),
            R"({"schema_version":1,"claim_nonce":"n","agent_id":"a","server_origin":"https://h",)"
            R"("admin_signing_fingerprint":"F","device_key_id":"hpke-x","token_sha256":")" +
                std::string(64, '0') + R"("})");
  EXPECT_EQ(parse_enrollment_prepare_attempt_text(*bare).value(), attempt);
  attempt.result = EnrollmentPreparedResult{"e", "a", "t", json::Value(json::Array{1, "x"}), "n"};
  attempt.signed_response = core::SignedEnvelope{2, "k", "cA", "cw"};
  auto full = write_enrollment_prepare_attempt(attempt);
  EXPECT_EQ(parse_enrollment_prepare_attempt_text(full.value()).value(), attempt);
}

}  // namespace
}  // namespace ostrel::provision
