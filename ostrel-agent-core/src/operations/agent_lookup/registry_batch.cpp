#include "operations/agent_lookup/registry_batch.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "operations/agent_lookup/registry_lookup.hpp"
#include "operations/agent_mutation/execute.hpp"
#include "operations/authorization_recheck.hpp"

namespace ostrel::core::agent_lookup {
namespace {

constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kCancelled = "cancelled";
constexpr std::string_view kSkipped = "skipped";

using Codes = std::vector<std::optional<std::string>>;

json::Value error_object(std::string_view code) { return json::Object{{"error", code}}; }

json::Value done_entry(std::size_t index, json::Value result, std::string_view status) {
  return json::Object{{"index", index}, {"result", std::move(result)}, {"status", status}};
}

json::Value skipped_entry(std::size_t index) {
  return json::Object{{"index", index}, {"status", kSkipped}};
}

std::optional<std::size_t> compact_size(const json::Value& value) {
  auto text = json::write_compact(value);
  if (!text) return std::nullopt;
  return text->size();
}

// The per-item codes, run before any item; nothing when "items" is missing or
// not an array.
std::optional<Codes> check_items(const BatchRequest& request, std::string_view item_tool) {
  const json::Value* items = request.arguments.find("items");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  const json::Array& list = items->as_array();
  const bool too_long = list.size() > kBatchItemLimit;
  bool too_large = false;
  if (!too_long) {
    const std::optional<std::size_t> size = compact_size(request.arguments);
    too_large = !size || *size > kBatchByteLimit;
  }
  const bool device = device_flag(request.scope.access_mode);
  Codes codes;
  codes.reserve(list.size());
  for (const json::Value& item : list) {
    if (too_long) {
      codes.emplace_back("batch_item_limit");
    } else if (too_large) {
      codes.emplace_back("batch_byte_limit");
    } else if (auto s = validate_arguments_mode(item_tool, item, device, request.rules); !s) {
      codes.emplace_back(std::string(s.error().message()));
    } else if (auto r = validate_batch_root(request.scope, item); !r) {
      codes.emplace_back(std::string(r.error().message()));
    } else {
      codes.emplace_back(std::nullopt);
    }
  }
  return codes;
}

const json::Array& items_of(const BatchRequest& request) {
  return request.arguments.find("items")->as_array();
}

bool authorized(const BatchRequest& request) { return request.authorize && request.authorize(); }

// Skipped entries from `from` to the end, then every entry loses its result,
// so that nothing of an unfinished batch is reported as read or written.
json::Value cancelled_result(json::Array entries, std::size_t from, std::size_t count,
                             bool may_have_committed) {
  for (std::size_t i = from; i < count; ++i) entries.push_back(skipped_entry(i));
  for (json::Value& entry : entries) {
    if (!entry.is_object()) continue;
    json::Object& members = entry.as_object();
    std::erase_if(members, [](const json::Member& m) { return m.key == "result"; });
  }
  return json::Object{{"effect_may_have_committed", may_have_committed},
                      {"error", kAuthorizationLost},
                      {"items", std::move(entries)},
                      {"next_index", from}};
}

bool string_member_is(const json::Value& value, std::string_view key, std::string_view text) {
  const json::Value* m = value.find(key);
  return m != nullptr && m->is_string() && m->as_string() == text;
}

bool may_have_committed_by(const BatchOutcome& outcome) {
  if (outcome.status == kCompleted && string_member_is(outcome.result, "status", kCompleted)) {
    return true;
  }
  if (outcome.status == kCancelled) return true;
  const json::Value* flag = outcome.result.find("effect_may_have_committed");
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

// The "result" object of an entry when it holds an "entries" member.
json::Value* listing_of(json::Value& entry) {
  json::Value* result = entry.find("result");
  if (result == nullptr || !result->is_object() || result->find("entries") == nullptr) {
    return nullptr;
  }
  return result;
}

// The last item whose listing still has entries, scanning from the end.
json::Array* last_nonempty_entries(json::Array& items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    json::Value* result = it->find("result");
    if (result == nullptr || !result->is_object()) continue;
    json::Value* entries = result->find("entries");
    if (entries != nullptr && entries->is_array() && !entries->as_array().empty()) {
      return &entries->as_array();
    }
  }
  return nullptr;
}

void mark_truncated(json::Array& items) {
  for (json::Value& entry : items) {
    json::Value* result = listing_of(entry);
    if (result == nullptr) continue;
    if (json::Value* flag = result->find("truncated")) {
      *flag = true;
      continue;
    }
    json::Object& members = result->as_object();
    auto at = std::find_if(members.begin(), members.end(),
                           [](const json::Member& m) { return m.key > "truncated"; });
    members.insert(at, json::Member{"truncated", true});
  }
}

}  // namespace

BatchOutcome execute_registry_write_batch(const BatchRequest& request,
                                          const WriteItemRunner& run_item) {
  const std::optional<Codes> codes = check_items(request, "registry.write");
  if (!codes) return {std::string(kFailed), error_object("invalid_arguments")};
  const std::size_t count = codes->size();

  const bool any_code =
      std::any_of(codes->begin(), codes->end(), [](const auto& c) { return c.has_value(); });
  if (any_code) {
    return {std::string(kFailed), json::Object{{"effect_may_have_committed", false},
                                             {"items", agent_mutation::batch_validation_entries(*codes)}}};
  }
  if (count == 0) {
    return {std::string(kCompleted),
            json::Object{{"effect_may_have_committed", false}, {"items", json::Array{}}}};
  }

  const json::Array& items = items_of(request);
  const std::function<bool()> reauthorize = [&request] { return authorized(request); };
  bool may_have_committed = false;
  json::Array entries;
  auto cancel_at = [&](std::size_t j) {
    return BatchOutcome{std::string(kCancelled),
                        cancelled_result(std::move(entries), j, count, may_have_committed)};
  };
  if (request.stop.load()) return cancel_at(0);
  for (std::size_t i = 0; i < count; ++i) {
    if (!authorized(request)) return cancel_at(i);
    BatchOutcome outcome = run_item(items[i], reauthorize);
    may_have_committed = may_have_committed || may_have_committed_by(outcome);
    const bool cancelled = outcome.status == kCancelled;
    entries.push_back(done_entry(i, std::move(outcome.result), outcome.status));
    if (cancelled) return cancel_at(i + 1);
    if (i + 1 == count) break;
    if (request.stop.load()) return cancel_at(i + 1);
  }
  return {std::string(kCompleted), json::Object{{"effect_may_have_committed", may_have_committed},
                                                {"items", std::move(entries)}}};
}

BatchOutcome execute_registry_lookup_batch(const BatchRequest& request) {
  return execute_registry_lookup_batch(
      request,
      [](const json::Value& item,
         std::string_view access_mode) -> Result<json::Value, std::string> {
        auto value = windows_collect::registry(item, access_mode);
        if (!value) return fail(std::string(windows_collect::message(value.error())));
        return std::move(value).value();
      });
}

BatchOutcome execute_registry_lookup_batch(const BatchRequest& request,
                                           const LookupItemRunner& run_item) {
  const std::optional<Codes> codes = check_items(request, "registry.lookup");
  if (!codes) return {std::string(kFailed), error_object("invalid_arguments")};
  const std::size_t count = codes->size();
  const json::Array& items = items_of(request);

  json::Array entries;
  for (std::size_t i = 0; i < count; ++i) {
    if (request.stop.load() || !authorized(request)) {
      return {std::string(kCancelled), cancelled_result(std::move(entries), i, count, false)};
    }
    if (const auto& code = (*codes)[i]) {
      entries.push_back(done_entry(i, error_object(*code), kFailed));
      continue;
    }
    auto value = run_item(items[i], request.scope.access_mode);
    if (value) {
      entries.push_back(done_entry(i, std::move(value).value(), kCompleted));
    } else {
      entries.push_back(done_entry(i, error_object(value.error()), kFailed));
    }
  }
  json::Value result = json::Object{{"items", std::move(entries)}};
  trim_lookup_batch_result(result);
  return {std::string(kCompleted), std::move(result)};
}

void trim_lookup_batch_result(json::Value& result, std::size_t limit) {
  json::Value* items_value = result.find("items");
  if (items_value == nullptr || !items_value->is_array()) return;
  json::Array& items = items_value->as_array();

  // Rewriting the whole result after every removed element costs a full
  // write per element (megabytes, over a thousand times for a full batch).
  // Once the first removal has marked every listing, later removals change
  // nothing but the element and its comma, so the size is kept by
  // subtraction; the outcome is the same as rewriting each time.
  std::optional<std::size_t> size = compact_size(result);
  bool marked = false;
  while (!size || *size > limit) {
    json::Array* entries = last_nonempty_entries(items);
    if (entries == nullptr) return;
    if (marked && size) {
      if (const std::optional<std::size_t> element = compact_size(entries->back())) {
        const std::size_t comma = entries->size() > 1 ? 1 : 0;
        entries->pop_back();
        *size -= *element + comma;
        continue;
      }
    }
    entries->pop_back();
    mark_truncated(items);
    size = compact_size(result);
    marked = true;
  }
}

}  // namespace ostrel::core::agent_lookup
