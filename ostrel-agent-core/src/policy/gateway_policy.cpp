#include "policy/gateway_policy.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "base/encoding.hpp"
#include "base/https_get.hpp"
#include "base/json_reader.hpp"
#include "ostrel/platform/ascii.hpp"

namespace ostrel::core::gateway_policy {

std::string_view message(PolicyError error) {
  switch (error) {
    case PolicyError::kUnsupportedSchemaOrRevision:
      return "unsupported Admin Gateway policy schema or revision";
    case PolicyError::kCandidateCount:
      return "Admin Gateway policy must contain 1\u20138 candidates";
    case PolicyError::kCandidateNotUnique:
      return "Gateway IDs, priorities, and addresses must be unique and valid";
    case PolicyError::kCandidateNotPublicOrigin:
      return "Gateway candidate must be a public HTTPS origin";
    case PolicyError::kTurnProfileInvalid:
      return "TURN profile ID is invalid";
    case PolicyError::kNoCandidateEnabled:
      return "at least one Gateway candidate must be enabled";
  }
  return "unsupported Admin Gateway policy schema or revision";
}

std::string_view message(EndpointError error) {
  switch (error) {
    case EndpointError::kUnsupportedRoute:
      return "configured heartbeat endpoint has an unsupported route";
    case EndpointError::kInvalidOrigin:
      return "configured Gateway endpoint is not a valid HTTPS origin";
  }
  return "configured heartbeat endpoint has an unsupported route";
}

namespace {

using platform::is_ascii_alnum;
using platform::is_ascii_digit;
using platform::is_hex_digit;

// Splits at every `sep`; "a::b" gives {"a", "", "b"}.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Dotted-decimal IPv4: four parts of 1 to 3 digits, 0 to 255, no leading zero.
bool parse_ipv4(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) return false;
  for (std::string_view part : parts) {
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    unsigned value = 0;
    for (char c : part) {
      if (!is_ascii_digit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
  }
  return true;
}

// Groups of 1 to 4 hex digits separated by single ":"; the last element may
// be a dotted IPv4 address (two groups) when `ipv4_tail` allows it. Returns
// the number of 16-bit groups, or nullopt. An empty text has no groups.
std::optional<std::size_t> count_ipv6_groups(std::string_view text, bool ipv4_tail) {
  if (text.empty()) return 0;
  const auto parts = split(text, ':');
  std::size_t groups = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (ipv4_tail && i + 1 == parts.size() && part.find('.') != std::string_view::npos) {
      if (!parse_ipv4(part)) return std::nullopt;
      groups += 2;
      continue;
    }
    if (part.empty() || part.size() > 4) return std::nullopt;
    if (!std::all_of(part.begin(), part.end(), is_hex_digit)) return std::nullopt;
    ++groups;
  }
  return groups;
}

// The text forms of RFC 4291 section 2.2: eight groups, or fewer with one
// "::" standing for at least one zero group, optionally ending in IPv4. A
// second "::" leaves an empty group in the tail and fails there.
bool parse_ipv6(std::string_view text) {
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    const auto groups = count_ipv6_groups(text, true);
    return groups && *groups == 8;
  }
  const std::string_view head = text.substr(0, gap);
  const std::string_view tail = text.substr(gap + 2);
  const auto head_groups = count_ipv6_groups(head, false);
  const auto tail_groups = count_ipv6_groups(tail, true);
  return head_groups && tail_groups && *head_groups + *tail_groups <= 7;
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!is_ascii_alnum(label.front()) || !is_ascii_alnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

bool valid_host(std::string_view host) {
  if (parse_ipv4(host) || parse_ipv6(host)) return true;
  const auto labels = split(host, '.');
  return std::all_of(labels.begin(), labels.end(), valid_label);
}

// Non-empty ASCII digits with a value of at most 65535 (leading zeros allowed).
bool valid_port(std::string_view port) {
  if (port.empty()) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

bool ends_with_slash(std::string_view text) { return !text.empty() && text.back() == '/'; }

}  // namespace

bool valid_identifier(std::string_view text, std::size_t max_length) {
  if (text.empty() || text.size() > max_length) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '_';
  });
}

bool valid_public_origin(std::string_view text) {
  if (text.size() > kMaxOriginLength) return false;
  if (text.find_first_of("\\@?#") != std::string_view::npos) return false;
  if (text.find(' ') != std::string_view::npos || platform::has_ascii_control(text)) return false;
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) return false;
  std::string_view authority = text.substr(kScheme.size());
  if (authority.empty()) return false;
  if (ends_with_slash(authority)) authority.remove_suffix(1);
  if (authority.empty()) return false;
  if (authority.find('/') != std::string_view::npos) return false;

  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    if (!parse_ipv6(authority.substr(1, close - 1))) return false;
    const std::string_view after = authority.substr(close + 1);
    if (after.empty()) return true;
    return after.front() == ':' && valid_port(after.substr(1));
  }

  const auto parts = split(authority, ':');
  if (parts.size() > 2) return false;
  if (parts.size() == 2 && !valid_port(parts[1])) return false;
  const std::string_view host = parts[0];
  if (host.empty()) return false;
  return valid_host(host);
}

Result<EndpointParts, EndpointError> heartbeat_endpoint_parts(std::string_view control_endpoint) {
  constexpr std::string_view kV2Suffix = "/api/v2/agents/heartbeat";
  constexpr std::string_view kPlainSuffix = "/agents/heartbeat";
  std::string_view origin;
  std::string_view route;
  if (control_endpoint.ends_with(kV2Suffix)) {
    origin = control_endpoint.substr(0, control_endpoint.size() - kV2Suffix.size());
    route = kApiRouteV2;
  } else if (control_endpoint.ends_with(kPlainSuffix)) {
    origin = control_endpoint.substr(0, control_endpoint.size() - kPlainSuffix.size());
    route = kApiRouteNone;
  } else {
    return fail(EndpointError::kUnsupportedRoute);
  }
  // valid_public_origin tolerates one trailing "/", but "//agents" is no
  // route of ours.
  if (origin.empty() || ends_with_slash(origin) || !valid_public_origin(origin)) {
    return fail(EndpointError::kInvalidOrigin);
  }
  return EndpointParts{std::string(origin), route};
}

std::string policy_endpoint(std::string_view base, std::string_view api_route,
                            std::string_view device_id) {
  base = encoding::without_trailing_slashes(base);
  std::string url;
  url.reserve(base.size() + api_route.size() + device_id.size() + 24);
  url.append(base).append(api_route).append("/agents/").append(device_id).append("/gateway-policy");
  return url;
}

Status<PolicyError> GatewayPolicy::validate() const {
  if (schema_version != 1 || revision == 0) return fail(PolicyError::kUnsupportedSchemaOrRevision);
  if (gateways.empty() || gateways.size() > kMaxCandidates) return fail(PolicyError::kCandidateCount);
  for (std::size_t i = 0; i < gateways.size(); ++i) {
    const GatewayCandidate& c = gateways[i];
    const auto earlier = std::span(gateways).first(i);
    const bool repeated = std::any_of(earlier.begin(), earlier.end(), [&](const GatewayCandidate& e) {
      return e.id == c.id || e.priority == c.priority || e.public_url == c.public_url;
    });
    if (!valid_identifier(c.id, kMaxCandidateIdLength) || repeated) {
      return fail(PolicyError::kCandidateNotUnique);
    }
    if (!valid_public_origin(c.public_url)) return fail(PolicyError::kCandidateNotPublicOrigin);
    if (c.turn_profile_id && !valid_identifier(*c.turn_profile_id, kMaxCandidateIdLength)) {
      return fail(PolicyError::kTurnProfileInvalid);
    }
  }
  const bool any_enabled = std::any_of(gateways.begin(), gateways.end(),
                                       [](const GatewayCandidate& c) { return c.enabled; });
  if (!any_enabled) return fail(PolicyError::kNoCandidateEnabled);
  return {};
}

std::vector<std::reference_wrapper<const GatewayCandidate>> GatewayPolicy::ordered_enabled() const {
  std::vector<std::reference_wrapper<const GatewayCandidate>> order;
  for (const GatewayCandidate& c : gateways) {
    if (c.enabled) order.emplace_back(c);
  }
  // std::string compares as unsigned bytes, a prefix first.
  std::stable_sort(order.begin(), order.end(), [](const GatewayCandidate& a, const GatewayCandidate& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.id < b.id;
  });
  return order;
}

Result<GatewayCandidate, json::Error> read_gateway_candidate(const json::Value& value) {
  GatewayCandidate c;
  json::RecordReader r(value, json::Unknown::kRefuse, json::Form::kObjectOrArray);
  r.required("id", c.id)
      .required("public_url", c.public_url)
      .required("priority", c.priority)
      .required("enabled", c.enabled)
      .optional("turn_profile_id", c.turn_profile_id);
  if (auto s = r.finish(); !s) return fail(std::move(s).error());
  return c;
}

Result<GatewayPolicy, json::Error> read_gateway_policy(const json::Value& value) {
  GatewayPolicy p;
  json::RecordReader r(value, json::Unknown::kRefuse, json::Form::kObjectOrArray);
  r.required("schema_version", p.schema_version)
      .required("revision", p.revision)
      .required("gateways", p.gateways, json::list_of(read_gateway_candidate));
  if (auto s = r.finish(); !s) return fail(std::move(s).error());
  return p;
}

Result<GatewayPolicy, json::Error> parse_gateway_policy(std::string_view text) {
  return json::read_text(text, read_gateway_policy);
}

json::Value to_json(const GatewayCandidate& candidate) {
  json::Object o;
  o.push_back({"id", candidate.id});
  o.push_back({"public_url", candidate.public_url});
  o.push_back({"priority", candidate.priority});
  o.push_back({"enabled", candidate.enabled});
  if (candidate.turn_profile_id) o.push_back({"turn_profile_id", *candidate.turn_profile_id});
  return o;
}

json::Value to_json(const GatewayPolicy& policy) {
  json::Array gateways;
  gateways.reserve(policy.gateways.size());
  for (const GatewayCandidate& c : policy.gateways) gateways.push_back(to_json(c));
  json::Object o;
  o.push_back({"schema_version", policy.schema_version});
  o.push_back({"revision", policy.revision});
  o.push_back({"gateways", std::move(gateways)});
  return o;
}

namespace {

using encoding::without_trailing_slashes;

// A health answer is a tiny object; anything larger is not a Gateway's.
constexpr std::size_t kMaxHealthBody = 64u * 1024u;

bool is_string_value(const json::Value& object, std::string_view key, std::string_view expected) {
  const json::Value* member = object.find(key);
  return member != nullptr && member->is_string() && member->as_string() == expected;
}

}  // namespace

std::vector<CandidateToTry> candidate_order(const std::optional<GatewayPolicy>& policy,
                                            const std::optional<std::string>& override_url,
                                            std::string_view configured_origin) {
  std::vector<CandidateToTry> order;
  if (override_url) order.push_back({std::string(kLocalOverrideSource), *override_url, true});
  if (policy) {
    for (const GatewayCandidate& c : policy->ordered_enabled()) {
      order.push_back({c.id, c.public_url, false});
    }
    return order;
  }
  if (override_url &&
      without_trailing_slashes(*override_url) == without_trailing_slashes(configured_origin)) {
    return order;
  }
  order.push_back({std::string(kConfiguredSource), std::string(configured_origin), false});
  return order;
}

bool gateway_health(std::string_view origin) { return gateway_health(origin, kHealthTimeout); }

bool gateway_health(std::string_view origin, std::chrono::milliseconds timeout) {
  const std::string url = std::string(without_trailing_slashes(origin)) + "/health";
  auto reply = https_get(url, HttpsGetOptions{timeout, kMaxHealthBody});
  if (!reply) return false;
  if (reply->status <= 0 || reply->status >= 400) return false;

  auto parsed = json::parse(reply->body);
  if (!parsed.ok() || !parsed.value().is_object()) return false;
  return is_string_value(parsed.value(), "status", "ok") &&
         is_string_value(parsed.value(), "role", "gateway");
}

}  // namespace ostrel::core::gateway_policy
