// The Agent policy document reader on any JSON value: the strict readers
// of the document and of each component, the value check, and the Gateway
// component's own rules. An accepted document writes its effective settings
// out and reads back to an equal document; the checked reader accepts
// exactly what reads and passes the value check.
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "fuzz_support.hpp"
#include "policy/remote_agent_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::core;
  namespace rap = ostrel::core::remote_agent_policy;
  auto parsed = json::parse(ostrel::fuzz::as_text(data, size));
  if (!parsed) return 0;
  const json::Value& body = *parsed;

  // Each component reader on the value itself and on its own member.
  (void)rap::read_effective_components(body);
  (void)rap::read_tray_component(body);
  (void)rap::read_console_component(body);
  (void)rap::read_remote_support_component(body);
  (void)rap::read_ai_sessions_component(body);
  (void)rap::read_gateway_candidate(body);
  if (auto gateway = rap::read_gateway_component(body)) {
    (void)rap::to_gateway_policy(*gateway, 1).validate();
  }

  auto policy = rap::read_resolved_agent_policy(body);
  auto checked = rap::read_checked_policy(body);
  if (!policy) {
    OSTREL_FUZZ_CHECK(!checked && checked.error() == rap::PolicyError::kBodyInvalid);
    (void)rap::message(checked.error());
    return 0;
  }
  const bool values_ok = rap::check_values(*policy).ok();
  OSTREL_FUZZ_CHECK(checked.ok() == values_ok);
  if (checked) OSTREL_FUZZ_CHECK(*checked == *policy);
  if (!values_ok) OSTREL_FUZZ_CHECK(checked.error() == rap::PolicyError::kValuesInvalid);
  if (policy->effective.gateway) {
    (void)rap::to_gateway_policy(*policy->effective.gateway, policy->revision).validate();
  }

  // The effective settings as written, inside the document's own header,
  // read back to the same document.
  json::Object document;
  document.push_back({"schema_version", json::Value(policy->schema_version)});
  document.push_back({"defaults_version", json::Value(policy->defaults_version)});
  document.push_back({"revision", json::Value(policy->revision)});
  document.push_back({"effective", rap::to_json(policy->effective)});
  auto text = json::write_compact(json::Value(std::move(document)));
  OSTREL_FUZZ_CHECK(text.ok());
  auto reparsed = json::parse(*text);
  OSTREL_FUZZ_CHECK(reparsed.ok());
  auto again = rap::read_resolved_agent_policy(*reparsed);
  OSTREL_FUZZ_CHECK(again.ok() && *again == *policy);
  return 0;
}
