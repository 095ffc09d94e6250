#include "webrtc/ice_config.hpp"

#include <thread>

#include "base/json_reader.hpp"
#include "file_transfer/fresh_ice.hpp"
#include "identity/heartbeat_transport.hpp"
#include "webrtc/signal_message.hpp"

namespace ostrel::service::webrtc {

namespace json = core::json;

namespace {

constexpr std::string_view kHttpStatusPrefix = "HTTP status ";

Result<IceServer, json::Error> read_ice_server(const json::Value& value, bool& urls_mismatch) {
  IceServer server;
  json::RecordReader r(value, json::Unknown::kSkip, json::Form::kObjectOrArray);
  r.required("urls", server.urls, [&](const json::Value& v) -> Result<IceUrls, json::Error> {
     auto urls = read_ice_urls(v);
     if (!urls) {
       urls_mismatch = true;
       return fail(json::Error{json::ErrorKind::kWrongType, "urls"});
     }
     return std::move(urls).value();
   })
      .optional("username", server.username)
      .optional("credential", server.credential);
  if (auto s = r.finish(); !s) return fail(s.error());
  return server;
}

}  // namespace

Result<IceUrls, std::string> read_ice_urls(const json::Value& value) {
  IceUrls urls;
  if (value.is_string()) {
    urls.urls.push_back(value.as_string());
    return urls;
  }
  if (!value.is_array()) return fail(std::string(kIceUrlsMismatch));
  urls.list = true;
  for (const json::Value& v : value.as_array()) {
    if (!v.is_string()) return fail(std::string(kIceUrlsMismatch));
    urls.urls.push_back(v.as_string());
  }
  return urls;
}

Result<IceConfig, std::string> parse_ice_config(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::kKeepAll;
  auto parsed = json::parse(text, options);
  if (!parsed) return fail(parsed.error().message());
  bool urls_mismatch = false;
  IceConfig config;
  json::RecordReader r(*parsed, json::Unknown::kSkip, json::Form::kObjectOrArray);
  r.defaulted("ice_servers", config.ice_servers, [&](const json::Value& v) -> Result<std::vector<IceServer>, json::Error> {
    if (!v.is_array()) return fail(json::Error{json::ErrorKind::kWrongType, "ice_servers"});
    std::vector<IceServer> servers;
    for (const json::Value& e : v.as_array()) {
      auto server = read_ice_server(e, urls_mismatch);
      if (!server) return fail(std::move(server).error());
      servers.push_back(std::move(server).value());
    }
    return servers;
  });
  if (auto s = r.finish(); !s) {
    if (urls_mismatch) return fail(std::string(kIceUrlsMismatch));
    return fail(s.error().message());
  }
  return config;
}

core::HeartbeatHttpOptions ice_request_options(std::chrono::milliseconds timeout, std::string extra_ca_file,
                                               std::string invalid_reply_text) {
  core::HeartbeatHttpOptions options;
  options.connect_timeout = timeout;
  options.read_timeout = timeout;
  options.write_timeout = timeout;
  options.request_timeout = timeout;
  options.max_idle_connections = 0;
  options.extra_ca_file = std::move(extra_ca_file);
  options.max_reply_bytes = kMaxIceConfigBodyBytes;
  options.reply_too_large_text = invalid_reply_text;
  options.invalid_reply_text = std::move(invalid_reply_text);
  return options;
}

Result<std::vector<IceServer>, std::string> fetch_ice_servers(const IceSource& source, std::string_view session_id,
                                                              std::chrono::milliseconds timeout) {
  auto sealed = source.credentials.seal_http_request("POST", source.config_url, source.device_id,
                                                     json::Value(json::Object{{"session_id", std::string(session_id)}}));
  if (!sealed) return fail(std::move(sealed).error());

  core::HeartbeatHttpAgent client(
      ice_request_options(timeout, source.extra_ca_file, std::string(kInvalidEncryptedIceConfig)));
  auto reply = client.post_json(source.config_url, *sealed);
  if (!reply) {
    const std::string& error = reply.error();
    if (error.rfind(kHttpStatusPrefix, 0) == 0) return fail("HTTP " + error.substr(kHttpStatusPrefix.size()));
    if (error == kInvalidEncryptedIceConfig) return fail(error);
    return fail(std::string(kRequestTransportError));
  }
  auto opened = source.credentials.open_http_response("POST", source.config_url, reply->body);
  if (!opened) return fail(std::move(opened).error());
  if (opened->status < 200 || opened->status > 299) return fail("ICE config HTTP " + std::to_string(opened->status));
  const std::string_view body(reinterpret_cast<const char*>(opened->body.data()), opened->body.size());
  auto config = parse_ice_config(body);
  if (!config) return fail(std::string(kInvalidSignedIceConfig));
  return std::move(config).value().ice_servers;
}

Result<std::vector<IceServer>, std::string> fetch_fresh_media_ice(const IceSource& source, std::string_view session_id,
                                                                  const std::atomic<bool>& stop,
                                                                  const std::atomic<bool>& peer_active,
                                                                  std::uint64_t expires_at_ms) {
  file_transfer::FreshIceFetch<std::vector<IceServer>> fetch;
  fetch.deadline_ms = expires_at_ms;
  fetch.cancelled = [&] { return stop.load() || !peer_active.load(); };
  fetch.attempt = [&](std::chrono::milliseconds timeout) { return fetch_ice_servers(source, session_id, timeout); };
  fetch.now_ms = [] { return unix_time_ms(); };
  fetch.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return file_transfer::fetch_fresh_session_ice(fetch);
}

std::vector<IceSetting> ice_settings(const std::vector<IceServer>& servers) {
  std::vector<IceSetting> settings;
  bool stun_set = false;
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls.urls) {
      if (url.size() < 5) continue;
      if (!stun_set && url.rfind("stun:", 0) == 0) {
        settings.push_back({IceSetting::Kind::kStunServer, "stun://" + url.substr(5)});
        stun_set = true;
        continue;
      }
      if (url.rfind("turn:", 0) != 0 && url.rfind("turns:", 0) != 0) continue;
      std::string turn = turn_server_url(url, server.username, server.credential);
      settings.push_back({IceSetting::Kind::kTurnServer, std::move(turn)});
    }
  }
  return settings;
}

std::string turn_server_url(std::string_view url, const std::optional<std::string>& username,
                            const std::optional<std::string>& credential) {
  const std::size_t colon = url.find(':');
  std::string turn = std::string(url.substr(0, colon)) + "://";
  if (username && credential) {
    turn += file_transfer::encode_turn_userinfo(*username);
    turn += ':';
    turn += file_transfer::encode_turn_userinfo(*credential);
    turn += '@';
  }
  turn += url.substr(colon + 1);
  return turn;
}

Status<std::string> apply_ice_settings(GstElement* webrtcbin, const std::vector<IceSetting>& settings) {
  for (const IceSetting& setting : settings) {
    if (setting.kind == IceSetting::Kind::kStunServer) {
      g_object_set(webrtcbin, "stun-server", setting.url.c_str(), nullptr);
      continue;
    }
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtcbin, "add-turn-server", setting.url.c_str(), &added);
    if (!added) return fail(std::string(kTurnServerRejected));
  }
  return {};
}

Status<std::string> configure_ice(GstElement* webrtcbin, const std::vector<IceServer>& servers) {
  return apply_ice_settings(webrtcbin, ice_settings(servers));
}

}  // namespace ostrel::service::webrtc
