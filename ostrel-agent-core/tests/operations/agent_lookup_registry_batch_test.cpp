#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "operations/agent_lookup/registry_batch.hpp"
#include "ostrel/platform/registry.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::agent_lookup {
namespace {

namespace reg = platform::registry;

std::string compact(const json::Value& v) {
  auto text = json::write_compact(v);
  EXPECT_TRUE(text.ok());
  return text.ok() ? std::move(text).value() : std::string();
}

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

json::Value items_of(const std::vector<std::string>& items) {
  std::string text = R"({"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + items[i];
  return parse(text + "]}");
}

// A key as a JSON string body (backslashes escaped).
std::string json_key(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string write_item(std::string_view key) {
  return R"({"action":"set_value","hive":"HKLM","key":")" + json_key(key) +
         R"(","type":"REG_SZ","value":"v","value_name":"V","view":"64"})";
}

std::string lookup_item(std::string_view key, std::string_view extra = "") {
  return R"({"hive":"HKLM","key":")" + json_key(key) + R"(","view":"64")" + std::string(extra) +
         "}";
}

// The mutation's argument rule for "registry.write", reduced to the key rule.
DelegatedRules key_rules() {
  DelegatedRules rules;
  rules.mutation_arguments = [](std::string_view, const json::Value& args,
                                bool device) -> Status<ArgumentError> {
    const json::Value* key = args.find("key");
    if (key == nullptr || !key->is_string()) return fail(ArgumentError::Kind::kInvalidArguments);
    if (!canonical_registry_key_for_mode(key->as_string(), device)) {
      return fail(ArgumentError::Kind::kSensitiveOrInvalidRegistryPath);
    }
    return {};
  };
  return rules;
}

// The worker's side of a batch: the stop flag, an authorization answer per
// call, and the written items as the mutation code would run them.
class BatchHarness {
 public:
  BatchHarness() { scope_.access_mode = "device"; }

  BatchOutcome write(const json::Value& arguments) {
    return execute_registry_write_batch(request(arguments), runner());
  }
  BatchOutcome lookup(const json::Value& arguments) {
    return execute_registry_lookup_batch(request(arguments));
  }

  // Answers of the authorization, in order; true once they run out.
  std::vector<bool> answers;
  int authorizations = 0;
  std::atomic<bool> stop{false};
  OperationScope scope_;
  DelegatedRules rules_ = key_rules();
  // Outcome of each written item, in order; completed writes once they run out.
  std::vector<BatchOutcome> outcomes;
  std::vector<std::string> written;  // the items the mutation code was given
  // Whether the item asks its callback once, and what it answered.
  bool item_reauthorizes = false;
  std::vector<bool> item_callback_answers;
  // Set the stop flag after this many written items.
  int stop_after = -1;

 private:
  BatchRequest request(const json::Value& arguments) {
    return BatchRequest{arguments, scope_, stop,
                        [this] {
                          const std::size_t i = static_cast<std::size_t>(authorizations++);
                          return i < answers.size() ? static_cast<bool>(answers[i]) : true;
                        },
                        rules_};
  }
  WriteItemRunner runner() {
    return [this](const json::Value& item, const std::function<bool()>& reauthorize) {
      written.push_back(compact(item));
      if (item_reauthorizes) item_callback_answers.push_back(reauthorize());
      const std::size_t i = written.size() - 1;
      if (static_cast<int>(written.size()) == stop_after) core::request_stop(stop);
      if (i < outcomes.size()) return outcomes[i];
      return BatchOutcome{"completed", parse(R"({"action":"set_value","status":"completed"})")};
    };
  }
};

TEST(AgentLookupWriteBatch, TooManyItemsFailEveryItemAndNothingRuns) {
  BatchHarness h;
  const json::Value args = items_of(std::vector<std::string>(17, write_item("SOFTWARE\\App")));
  const BatchOutcome out = h.write(args);
  EXPECT_EQ(out.status, "failed");
  std::string expected = R"({"effect_may_have_committed":false,"items":[)";
  for (int i = 0; i < 17; ++i) {
    expected += (i ? "," : "") + std::string(R"({"index":)") + std::to_string(i) +
                R"(,"result":{"error":"batch_item_limit"},"status":"failed"})";
  }
  EXPECT_EQ(compact(out.result), expected + "]}");
  EXPECT_TRUE(h.written.empty());
  EXPECT_EQ(h.authorizations, 0);
}

TEST(AgentLookupWriteBatch, ByteLimitOnTheArgumentsText) {
  // One item padded so that the compact text of the arguments is `total` bytes.
  auto padded = [](std::size_t total) {
    const std::string head = R"({"items":[{"hive":"HKLM","key":"SOFTWARE\\App","pad":")";
    const std::string tail = R"("}]})";
    return parse(head + std::string(total - head.size() - tail.size(), 'p') + tail);
  };
  for (std::size_t total : {65536u, 65537u}) {
    BatchHarness h;
    const json::Value args = padded(total);
    ASSERT_EQ(compact(args).size(), total);
    const BatchOutcome out = h.write(args);
    if (total == 65536) {
      EXPECT_EQ(out.status, "completed");
      EXPECT_EQ(h.written.size(), 1u);
    } else {
      EXPECT_EQ(out.status, "failed");
      EXPECT_EQ(
          compact(out.result),
          R"({"effect_may_have_committed":false,"items":[{"index":0,"result":{"error":"batch_byte_limit"},"status":"failed"}]})");
      EXPECT_TRUE(h.written.empty());
    }
  }
}

TEST(AgentLookupWriteBatch, OneBadItemHoldsBackTheOthers) {
  BatchHarness h;
  h.scope_.access_mode = "legacy_scoped";
  h.scope_.registry_roots = {"HKLM\\SOFTWARE\\App"};
  const json::Value args =
      items_of({write_item("SOFTWARE\\App\\A"), write_item("SOFTWARE\\App\\Lsa"),
                write_item("SOFTWARE\\App\\B"), write_item("SOFTWARE\\Other")});
  const BatchOutcome out = h.write(args);
  EXPECT_EQ(out.status, "failed");
  EXPECT_EQ(
      compact(out.result),
      R"({"effect_may_have_committed":false,"items":[)"
      R"({"index":0,"result":{"error":"batch_validation_failed"},"status":"skipped"},)"
      R"({"index":1,"result":{"error":"sensitive_or_invalid_registry_path"},"status":"failed"},)"
      R"({"index":2,"result":{"error":"batch_validation_failed"},"status":"skipped"},)"
      R"({"index":3,"result":{"error":"out_of_scope"},"status":"failed"}]})");
  EXPECT_TRUE(h.written.empty());
  EXPECT_EQ(h.authorizations, 0);
}

TEST(AgentLookupWriteBatch, WholeBatchShapeErrorsAndEmptyBatch) {
  for (const char* text : {R"({})", R"({"items":{}})", R"([1])"}) {
    BatchHarness h;
    const BatchOutcome out = h.write(parse(text));
    EXPECT_EQ(out.status, "failed") << text;
    EXPECT_EQ(compact(out.result), R"({"error":"invalid_arguments"})") << text;
  }
  BatchHarness h;
  core::request_stop(h.stop);  // nothing to cancel
  const BatchOutcome out = h.write(parse(R"({"items":[]})"));
  EXPECT_EQ(out.status, "completed");
  EXPECT_EQ(compact(out.result), R"({"effect_may_have_committed":false,"items":[]})");
}

TEST(AgentLookupWriteBatch, RunsInOrderAndFailedItemsDoNotStop) {
  BatchHarness h;
  h.outcomes = {{"failed", parse(R"({"error":"access_denied"})")},
                {"completed", parse(R"({"status":"completed"})")}};
  const json::Value args = items_of({write_item("SOFTWARE\\A"), write_item("SOFTWARE\\B")});
  const BatchOutcome out = h.write(args);
  EXPECT_EQ(out.status, "completed");
  EXPECT_EQ(compact(out.result),
            R"({"effect_may_have_committed":true,"items":[)"
            R"({"index":0,"result":{"error":"access_denied"},"status":"failed"},)"
            R"({"index":1,"result":{"status":"completed"},"status":"completed"}]})");
  ASSERT_EQ(h.written.size(), 2u);
  EXPECT_EQ(h.written[0], compact(args.find("items")->as_array()[0]));
  EXPECT_EQ(h.written[1], compact(args.find("items")->as_array()[1]));
  EXPECT_EQ(h.authorizations, 2);
}

TEST(AgentLookupWriteBatch, MayHaveCommittedPerItemOutcome) {
  struct Case {
    const char* status;
    const char* result;
    bool committed;
  };
  const Case cases[] = {
      {"completed", R"({"status":"completed"})", true},
      {"completed", R"({"status":"unchanged"})", false},
      {"completed", R"({"status":"unchanged","effect_may_have_committed":true})", true},
      {"failed", R"({"error":"x","effect_may_have_committed":true})", true},
      {"failed", R"({"error":"x","effect_may_have_committed":false})", false},
      {"failed", R"({"error":"x","effect_may_have_committed":"yes"})", false},
      {"failed", R"({"status":"completed"})", false},
  };
  for (const auto& c : cases) {
    BatchHarness h;
    h.outcomes = {{c.status, parse(c.result)}};
    const BatchOutcome out = h.write(items_of({write_item("SOFTWARE\\A")}));
    EXPECT_EQ(out.result.find("effect_may_have_committed")->as_bool(), c.committed)
        << c.status << " " << c.result;
  }
}

TEST(AgentLookupWriteBatch, CancellationPositions) {
  const std::vector<std::string> three = {write_item("SOFTWARE\\A"), write_item("SOFTWARE\\B"),
                                          write_item("SOFTWARE\\C")};
  struct Case {
    const char* label;
    std::vector<bool> answers;
    bool stop_at_start;
    int stop_after;
    std::vector<BatchOutcome> outcomes;
    std::string expected;
    std::size_t written;
  };
  const std::vector<Case> cases = {
      {"revoked before the third item",
       {true, true, false},
       false,
       -1,
       {},
       R"({"effect_may_have_committed":true,"error":"authorization_expired_or_revoked","items":[)"
       R"({"index":0,"status":"completed"},{"index":1,"status":"completed"},)"
       R"({"index":2,"status":"skipped"}],"next_index":2})",
       2},
      {"revoked before the first item",
       {false},
       false,
       -1,
       {},
       R"({"effect_may_have_committed":false,"error":"authorization_expired_or_revoked","items":[)"
       R"({"index":0,"status":"skipped"},{"index":1,"status":"skipped"},)"
       R"({"index":2,"status":"skipped"}],"next_index":0})",
       0},
      {"stop flag already set",
       {},
       true,
       -1,
       {},
       R"({"effect_may_have_committed":false,"error":"authorization_expired_or_revoked","items":[)"
       R"({"index":0,"status":"skipped"},{"index":1,"status":"skipped"},)"
       R"({"index":2,"status":"skipped"}],"next_index":0})",
       0},
      {"second item cancelled",
       {},
       false,
       -1,
       {{"failed", parse(R"({"error":"x"})")},
        {"cancelled", parse(R"({"error":"authorization_expired_or_revoked"})")}},
       R"({"effect_may_have_committed":true,"error":"authorization_expired_or_revoked","items":[)"
       R"({"index":0,"status":"failed"},{"index":1,"status":"cancelled"},)"
       R"({"index":2,"status":"skipped"}],"next_index":2})",
       2},
      {"stop flag after the first item",
       {},
       false,
       1,
       {{"failed", parse(R"({"error":"x"})")}},
       R"({"effect_may_have_committed":false,"error":"authorization_expired_or_revoked","items":[)"
       R"({"index":0,"status":"failed"},{"index":1,"status":"skipped"},)"
       R"({"index":2,"status":"skipped"}],"next_index":1})",
       1},
  };
  for (const auto& c : cases) {
    BatchHarness h;
    h.answers = c.answers;
    h.stop = c.stop_at_start;
    h.stop_after = c.stop_after;
    h.outcomes = c.outcomes;
    const BatchOutcome out = h.write(items_of(three));
    EXPECT_EQ(out.status, "cancelled") << c.label;
    EXPECT_EQ(compact(out.result), c.expected) << c.label;
    EXPECT_EQ(h.written.size(), c.written) << c.label;
  }
}

TEST(AgentLookupWriteBatch, StopAfterTheLastItemStillCompletes) {
  BatchHarness h;
  h.stop_after = 2;
  const BatchOutcome out =
      h.write(items_of({write_item("SOFTWARE\\A"), write_item("SOFTWARE\\B")}));
  EXPECT_EQ(out.status, "completed");
  EXPECT_EQ(h.written.size(), 2u);
}

TEST(AgentLookupWriteBatch, ItemsReauthorizeWithTheBatchCallback) {
  BatchHarness h;
  h.item_reauthorizes = true;
  // before item 0, item 0's own check, before item 1, item 1's own check
  h.answers = {true, false, true, true};
  h.outcomes = {{"failed", parse(R"({"error":"authorization_expired_or_revoked"})")}};
  const BatchOutcome out =
      h.write(items_of({write_item("SOFTWARE\\A"), write_item("SOFTWARE\\B")}));
  EXPECT_EQ(out.status, "completed");
  EXPECT_EQ(h.authorizations, 4);
  EXPECT_EQ(h.item_callback_answers, (std::vector<bool>{false, true}));
}

class AgentLookupLookupBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reg::seed::string_value(reg::RootKey::kLocalMachine, "SOFTWARE\\App", "Endpoint",
                                        "https://x")
                    .ok());
    ASSERT_TRUE(reg::seed::string_value(reg::RootKey::kLocalMachine, "SOFTWARE\\App",
                                        "ClientSecret", "hunter2")
                    .ok());
    ASSERT_TRUE(reg::seed::key(reg::RootKey::kLocalMachine, "SOFTWARE\\App\\Credentials").ok());
    h_.scope_.access_mode = "legacy_scoped";
    h_.scope_.registry_roots = {"HKLM\\SOFTWARE\\App"};
  }
  testing::ScopedHostRoot host_;
  BatchHarness h_;
};

TEST_F(AgentLookupLookupBatch, MixedItemsRunInOrder) {
  const json::Value args =
      items_of({lookup_item("SOFTWARE\\App", R"(,"value_name":"Endpoint")"),
                lookup_item("SOFTWARE\\App\\..\\X"), lookup_item("SOFTWARE\\App\\Missing"),
                lookup_item("SOFTWARE\\Elsewhere"), R"({"hive":"HKLM","key":"SOFTWARE\\App"})"});
  const BatchOutcome out = h_.lookup(args);
  EXPECT_EQ(out.status, "completed");
  EXPECT_EQ(
      compact(out.result),
      R"({"items":[)"
      R"({"index":0,"result":{"entries":[{"data":{"type":"string","value":"https://x"},)"
      R"("kind":"value","name":"Endpoint","type":1}],"hive":"HKLM","key":"SOFTWARE\\App",)"
      R"("status":"available","truncated":false,"view":"64"},"status":"completed"},)"
      R"({"index":1,"result":{"error":"sensitive_or_invalid_registry_path"},"status":"failed"},)"
      R"({"index":2,"result":{"error":"not_found"},"status":"failed"},)"
      R"({"index":3,"result":{"error":"out_of_scope"},"status":"failed"},)"
      R"({"index":4,"result":{"error":"invalid_arguments"},"status":"failed"}]})");
  EXPECT_EQ(h_.authorizations, 5);
}

TEST_F(AgentLookupLookupBatch, TooManyItemsAreStillAuthorizedOneByOne) {
  h_.scope_.access_mode = "device";
  const json::Value args = items_of(std::vector<std::string>(17, lookup_item("SOFTWARE\\App")));
  int reads = 0;
  BatchRequest request{args, h_.scope_, h_.stop, [&] { return ++h_.authorizations > 0; },
                       h_.rules_};
  const BatchOutcome out = execute_registry_lookup_batch(
      request, [&](const json::Value&, std::string_view) -> Result<json::Value, std::string> {
        ++reads;
        return json::Value(json::Object{});
      });
  EXPECT_EQ(out.status, "completed");
  ASSERT_EQ(out.result.find("items")->as_array().size(), 17u);
  for (const json::Value& entry : out.result.find("items")->as_array()) {
    EXPECT_EQ(compact(*entry.find("result")), R"({"error":"batch_item_limit"})");
    EXPECT_EQ(entry.find("status")->as_string(), "failed");
  }
  EXPECT_EQ(h_.authorizations, 17);
  EXPECT_EQ(reads, 0);
}

TEST_F(AgentLookupLookupBatch, CancellationDropsTheValuesRead) {
  const json::Value args = items_of({lookup_item("SOFTWARE\\App"), lookup_item("SOFTWARE\\App")});
  {
    BatchHarness h;
    h.scope_ = h_.scope_;
    h.answers = {true, false};
    const BatchOutcome out = h.lookup(args);
    EXPECT_EQ(out.status, "cancelled");
    EXPECT_EQ(
        compact(out.result),
        R"({"effect_may_have_committed":false,"error":"authorization_expired_or_revoked",)"
        R"("items":[{"index":0,"status":"completed"},{"index":1,"status":"skipped"}],"next_index":1})");
  }
  {
    BatchHarness h;
    h.scope_ = h_.scope_;
    core::request_stop(h.stop);
    const BatchOutcome out = h.lookup(args);
    EXPECT_EQ(out.status, "cancelled");
    EXPECT_EQ(
        compact(out.result),
        R"({"effect_may_have_committed":false,"error":"authorization_expired_or_revoked",)"
        R"("items":[{"index":0,"status":"skipped"},{"index":1,"status":"skipped"}],"next_index":0})");
    EXPECT_EQ(h.authorizations, 0);
  }
  BatchHarness empty;
  const BatchOutcome out = empty.lookup(parse(R"({"items":[]})"));
  EXPECT_EQ(out.status, "completed");
  EXPECT_EQ(compact(out.result), R"({"items":[]})");
  EXPECT_EQ(compact(h_.lookup(parse(R"({"items":5})")).result), R"({"error":"invalid_arguments"})");
}

// Listings inside a batch leave out sensitive names outside the device mode,
// as the single lookup does.
TEST_F(AgentLookupLookupBatch, SensitiveNamesStayOutOfLegacyListings) {
  const json::Value args = items_of({lookup_item("SOFTWARE\\App")});
  const std::string legacy = compact(h_.lookup(args).result);
  EXPECT_EQ(
      legacy,
      R"({"items":[{"index":0,"result":{"entries":[{"data":{"type":"string","value":"https://x"},)"
      R"("kind":"value","name":"Endpoint","type":1}],"hive":"HKLM","key":"SOFTWARE\\App",)"
      R"("status":"available","truncated":false,"view":"64"},"status":"completed"}]})");
  // and by name it is refused before the registry is read
  const std::string named =
      compact(h_.lookup(items_of({lookup_item("SOFTWARE\\App", R"(,"value_name":"ClientSecret")")}))
                  .result);
  EXPECT_EQ(named,
            R"({"items":[{"index":0,"result":{"error":"invalid_arguments"},"status":"failed"}]})");

  h_.scope_.access_mode = "device";
  const std::string device = compact(h_.lookup(args).result);
  EXPECT_NE(device.find("hunter2"), std::string::npos);
  EXPECT_NE(device.find("Credentials"), std::string::npos);
}

// ---- trimming ----

// The trimming loop written out plainly: rewrite, pop, mark, repeat.
void reference_trim(json::Value& result, std::size_t limit) {
  json::Array& items = result.find("items")->as_array();
  while (true) {
    auto text = json::write_compact(result);
    if (text.ok() && text->size() <= limit) return;
    json::Array* target = nullptr;
    for (auto it = items.rbegin(); it != items.rend() && target == nullptr; ++it) {
      json::Value* r = it->find("result");
      json::Value* e = r != nullptr ? r->find("entries") : nullptr;
      if (e != nullptr && e->is_array() && !e->as_array().empty()) target = &e->as_array();
    }
    if (target == nullptr) return;
    target->pop_back();
    for (json::Value& item : items) {
      json::Value* r = item.find("result");
      if (r != nullptr && r->is_object() && r->find("entries") != nullptr) {
        *r->find("truncated") = true;
      }
    }
  }
}

json::Value listing(std::size_t entries, std::size_t name_bytes) {
  json::Array list;
  for (std::size_t i = 0; i < entries; ++i) {
    list.push_back(json::Object{{"kind", "subkey"},
                                {"name", std::string(name_bytes + i % 3, 'k')},
                                {"status", "available"}});
  }
  return json::Object{{"entries", std::move(list)}, {"hive", "HKLM"},     {"key", "SOFTWARE"},
                      {"status", "available"},      {"truncated", false}, {"view", "64"}};
}

json::Value batch_result(std::vector<json::Value> results) {
  json::Array items;
  for (std::size_t i = 0; i < results.size(); ++i) {
    items.push_back(
        json::Object{{"index", i}, {"result", std::move(results[i])}, {"status", "completed"}});
  }
  return json::Object{{"items", std::move(items)}};
}

TEST(AgentLookupBatchTrim, SameOutcomeAsRewritingAfterEveryRemoval) {
  const json::Value original = batch_result({listing(3, 4), parse(R"({"error":"not_found"})"),
                                             listing(2, 20), listing(0, 1), listing(1, 7)});
  // Every size the plain loop passes through, and one byte either side of it.
  std::vector<std::size_t> limits = {0};
  for (json::Value step = original;;) {
    const std::size_t size = compact(step).size();
    for (std::size_t d : {size - 1, size, size + 1}) limits.push_back(d);
    if (compact(step).find("\"kind\"") == std::string::npos) break;
    reference_trim(step, size - 1);
  }
  for (std::size_t limit : limits) {
    json::Value fast = original;
    json::Value slow = original;
    trim_lookup_batch_result(fast, limit);
    reference_trim(slow, limit);
    ASSERT_EQ(compact(fast), compact(slow)) << "limit " << limit;
    // Either it fits or no entries remain.
    if (compact(fast).size() > limit) {
      EXPECT_EQ(compact(fast).find("\"kind\""), std::string::npos) << limit;
    }
  }
}

TEST(AgentLookupBatchTrim, OneByteOverLosesOneElementAndMarksEveryListing) {
  json::Value result = batch_result({listing(2, 5), parse(R"({"error":"x"})"), listing(2, 5)});
  const std::size_t full = compact(result).size();
  trim_lookup_batch_result(result, full - 1);
  const json::Array& items = result.find("items")->as_array();
  EXPECT_EQ(items[0].find("result")->find("entries")->as_array().size(), 2u);
  EXPECT_TRUE(items[0].find("result")->find("truncated")->as_bool());
  EXPECT_EQ(compact(*items[1].find("result")), R"({"error":"x"})");
  EXPECT_EQ(items[2].find("result")->find("entries")->as_array().size(), 1u);
  EXPECT_TRUE(items[2].find("result")->find("truncated")->as_bool());
}

TEST(AgentLookupBatchTrim, TooLargeWithoutEntriesStaysAsItIs) {
  json::Value result = batch_result({parse(R"({"error":"not_found"})"), listing(0, 1)});
  const std::string before = compact(result);
  trim_lookup_batch_result(result, 10);
  EXPECT_EQ(compact(result), before);  // nothing removed, nothing marked
}

TEST(AgentLookupBatchTrim, LookupBatchFitsTheResponseLimit) {
  BatchHarness h;
  const json::Value args = items_of(std::vector<std::string>(16, lookup_item("SOFTWARE\\Big")));
  BatchRequest request{args, h.scope_, h.stop, [] { return true; }, h.rules_};
  const BatchOutcome out = execute_registry_lookup_batch(
      request, [](const json::Value&, std::string_view) -> Result<json::Value, std::string> {
        return listing(100, 400);
      });
  EXPECT_EQ(out.status, "completed");
  const std::string text = compact(out.result);
  EXPECT_LE(text.size(), kLookupBatchResultLimit);
  EXPECT_GT(text.size(), kLookupBatchResultLimit - 500);
  const json::Array& items = out.result.find("items")->as_array();
  // elements go from the end: later listings empty first
  EXPECT_EQ(items[0].find("result")->find("entries")->as_array().size(), 100u);
  EXPECT_TRUE(items[15].find("result")->find("entries")->as_array().empty());
  for (std::size_t i = 1; i < items.size(); ++i) {
    EXPECT_LE(items[i].find("result")->find("entries")->as_array().size(),
              items[i - 1].find("result")->find("entries")->as_array().size());
  }
  for (const json::Value& item : items) {
    EXPECT_TRUE(item.find("result")->find("truncated")->as_bool());
  }
}

}  // namespace
}  // namespace ostrel::core::agent_lookup
