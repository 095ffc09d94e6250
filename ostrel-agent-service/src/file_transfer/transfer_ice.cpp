#include "file_transfer/transfer_ice.hpp"

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "identity/heartbeat_transport.hpp"

namespace ostrel::service::file_transfer {

namespace json = core::json;

namespace {

Result<IceUrls, json::Error> read_urls(const json::Value& value) {
  IceUrls urls;
  if (value.is_string()) {
    urls.urls.push_back(value.as_string());
    return urls;
  }
  if (!value.is_array()) return fail(json::Error{json::ErrorKind::kWrongType, "urls"});
  urls.list = true;
  for (const json::Value& v : value.as_array()) {
    if (!v.is_string()) return fail(json::Error{json::ErrorKind::kWrongType, "urls"});
    urls.urls.push_back(v.as_string());
  }
  return urls;
}

Result<IceServer, json::Error> read_server(const json::Value& value) {
  IceServer server;
  json::RecordReader r(value, json::Unknown::kSkip);
  r.required("urls", server.urls, read_urls).optional("username", server.username).optional("credential", server.credential);
  if (auto s = r.finish(); !s) return fail(s.error());
  return server;
}

}  // namespace

Result<IceConfig, std::string> parse_transfer_ice_config(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::kKeepAll;
  auto parsed = json::parse(text, options);
  if (!parsed) return fail(parsed.error().message());
  IceConfig config;
  json::RecordReader r(*parsed, json::Unknown::kSkip);
  r.defaulted("ice_servers", config.ice_servers, json::list_of(read_server));
  if (auto s = r.finish(); !s) return fail(s.error().message());
  return config;
}

Result<std::vector<IceServer>, std::string> fetch_ice_servers(const TransferIceSource& source,
                                                              std::chrono::milliseconds timeout) {
  auto sealed = source.credentials.seal_http_request(
      "POST", source.url, source.device_id, json::Value(json::Object{{"transfer_id", source.transfer_id}}));
  if (!sealed) return fail(std::move(sealed).error());
  core::HeartbeatHttpAgent client(webrtc::ice_request_options(timeout, source.extra_ca_file,
                                                              std::string(kTransferInvalidEncryptedIceConfig)));
  auto reply = client.post_json(source.url, *sealed);
  if (!reply) {
    if (reply.error() == kTransferInvalidEncryptedIceConfig) return fail(std::move(reply).error());
    return fail(std::string(kIceConfigUnavailable));
  }
  auto opened = source.credentials.open_http_response("POST", source.url, reply->body);
  if (!opened) return fail(std::move(opened).error());
  if (opened->status < 200 || opened->status > 299) return fail("ICE config HTTP " + std::to_string(opened->status));
  auto config = parse_transfer_ice_config(core::encoding::as_chars(opened->body));
  if (!config) return fail(std::string(kTransferInvalidSignedIceConfig));
  return std::move(config).value().ice_servers;
}

std::vector<webrtc::IceSetting> transfer_ice_settings(const std::vector<IceServer>& servers) {
  std::vector<webrtc::IceSetting> settings;
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls.urls) {
      if (url.size() < 5) continue;
      if (url.rfind("stun:", 0) == 0) {
        settings.push_back({webrtc::IceSetting::Kind::kStunServer, "stun://" + url.substr(5)});
      } else if (url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) {
        settings.push_back(
            {webrtc::IceSetting::Kind::kTurnServer, webrtc::turn_server_url(url, server.username, server.credential)});
      }
    }
  }
  return settings;
}

}  // namespace ostrel::service::file_transfer
