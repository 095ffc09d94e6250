#include "trust/e2e_crypto.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <utility>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/system_info.hpp"

namespace ostrel::core {

namespace {

using platform::IoError;
using platform::IoErrorKind;

constexpr std::size_t kKeyIdDigestBytes = 12;
constexpr std::size_t kTemporaryRandomBytes = 8;
constexpr std::size_t kRequestIdBytes = 16;

ByteView info_bytes() { return encoding::as_bytes(kE2eInfo); }

Result<hpke::PublicKey, E2eError> decode_public_key(std::string_view text) {
  auto raw = encoding::base64url_decode(text);
  if (!raw) return fail(E2eError::of(E2eErrorKind::kInvalidEnvelope));
  auto key = hpke::public_key_from_bytes(*raw);
  if (!key) return fail(E2eError::of(E2eErrorKind::kInvalidEnvelope));
  return *key;
}

// Sealing: a bad private key is the agent's own fault, anything else that the
// HPKE layer refuses means the message could not be made.
E2eError seal_error(hpke::HpkeError error) {
  switch (error) {
    case hpke::HpkeError::kInvalidPrivateKey:
      return E2eError::of(E2eErrorKind::kInvalidKey);
    case hpke::HpkeError::kInvalidPublicKey:
      return E2eError::of(E2eErrorKind::kInvalidEnvelope);
    default:
      return E2eError::of(E2eErrorKind::kEncryptionFailed);
  }
}

E2eError open_error(hpke::HpkeError error) {
  switch (error) {
    case hpke::HpkeError::kInvalidPrivateKey:
      return E2eError::of(E2eErrorKind::kInvalidKey);
    case hpke::HpkeError::kInvalidPublicKey:
    case hpke::HpkeError::kInvalidEncapsulatedKey:
    case hpke::HpkeError::kCiphertextTooShort:
      return E2eError::of(E2eErrorKind::kInvalidEnvelope);
    default:
      return E2eError::of(E2eErrorKind::kAuthenticationFailed);
  }
}

HpkeEnvelope make_envelope(std::string_view key_id, std::string_view device_id, std::string_view kind,
                           const hpke::Sealed& sealed) {
  HpkeEnvelope envelope;
  envelope.version = kHpkeEnvelopeVersion;
  envelope.key_id = std::string(key_id);
  envelope.device_id = std::string(device_id);
  envelope.kind = std::string(kind);
  envelope.enc_b64 = encoding::base64url_encode(sealed.enc);
  envelope.ciphertext_b64 = encoding::base64url_encode(sealed.ciphertext);
  return envelope;
}

// The checks every open makes before it touches the key, in order.
struct DecodedEnvelope {
  hpke::PublicKey enc{};
  Bytes ciphertext;
};

Result<DecodedEnvelope, E2eError> decode_envelope(const HpkeEnvelope& envelope) {
  const E2eError invalid = E2eError::of(E2eErrorKind::kInvalidEnvelope);
  if (envelope.version != kHpkeEnvelopeVersion || envelope.device_id.empty() || envelope.kind.empty()) {
    return fail(invalid);
  }
  DecodedEnvelope decoded;
  auto enc = encoding::base64url_decode(envelope.enc_b64);
  if (!enc) return fail(invalid);
  auto enc_key = hpke::public_key_from_bytes(*enc);
  if (!enc_key) return fail(invalid);
  decoded.enc = *enc_key;
  auto ciphertext = encoding::base64url_decode(envelope.ciphertext_b64);
  if (!ciphertext || ciphertext->size() < hpke::kTagSize) return fail(invalid);
  decoded.ciphertext = std::move(*ciphertext);
  return decoded;
}

// The text of the key file: {"version":1,"private_key_b64":"..."}.
Result<std::string, json::Error> persisted_key_text(const hpke::PrivateKey& private_key) {
  json::Writer w(json::Layout::kCompact);
  w.begin_object()
      .field("version", kPersistedKeyVersion)
      .field("private_key_b64", encoding::base64url_encode(private_key))
      .end_object();
  return std::move(w).finish();
}

struct PersistedKey {
  std::uint8_t version = 0;
  std::string private_key_b64;
};

Result<PersistedKey, json::Error> read_persisted_key(const json::Value& value) {
  PersistedKey key;
  json::RecordReader r(value, json::Unknown::kSkip, json::Form::kObjectOrArray);
  r.required("version", key.version).required("private_key_b64", key.private_key_b64);
  if (auto s = r.finish(); !s) return fail(s.error());
  return key;
}

// Repeated keys are the record reader's to refuse (for the declared fields);
// ignored members may hold anything.
json::ParseOptions record_parse_options() {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::kKeepAll;
  return options;
}

Result<AgentE2eKey, E2eError> create_key(const std::filesystem::path& data_directory,
                                         const std::filesystem::path& key_file) {
  auto pair = hpke::generate_key_pair();  // the input bytes are wiped inside
  if (!pair) return fail(E2eError::of(E2eErrorKind::kInvalidKey));
  auto text = persisted_key_text(pair->private_key);
  if (!text) return fail(E2eError::of(E2eErrorKind::kInvalidKey));

  std::array<std::uint8_t, kTemporaryRandomBytes> name_bytes{};
  if (!platform::try_fill_random(name_bytes)) return fail(E2eError::of(E2eErrorKind::kInvalidKey));
  const std::filesystem::path temporary =
      data_directory / (std::string(kAgentKeyFileName) + "." + std::to_string(platform::current_process_id()) +
                        "." + encoding::base64url_encode(name_bytes) + ".tmp");

  auto created = platform::create_new_file(temporary);
  if (!created) return fail(E2eError::key_access(std::move(created).error()));
  platform::File file = std::move(created).value();
  if (auto s = file.write_all(*text); !s) return fail(E2eError::key_access(std::move(s).error()));
  if (auto s = file.flush_to_disk(); !s) return fail(E2eError::key_access(std::move(s).error()));

  // Never over an existing key file: another process may already have handed
  // that key out (enrollment sends it), and a key replaced under it would
  // make every message sealed to it unreadable. The first publisher wins.
  auto published = platform::publish_no_replace(temporary, key_file);
  (void)file.close();
  if (published) return AgentE2eKey::from_private_key(pair->private_key);

  auto existing = platform::query_entry(key_file);
  if (existing && existing->exists()) {
    (void)platform::remove_file(temporary);
    return AgentE2eKey::load_existing(key_file);
  }
  return fail(E2eError::key_access(std::move(published).error()));
}

}  // namespace

std::string E2eError::message() const {
  switch (kind) {
    case E2eErrorKind::kKeyAccess:
      return "could not access persisted agent HPKE key: " + io.text();
    case E2eErrorKind::kInvalidKey:
      return "persisted agent HPKE key is invalid";
    case E2eErrorKind::kInvalidEnvelope:
      return "HPKE message envelope is invalid";
    case E2eErrorKind::kAuthenticationFailed:
      return "HPKE message authentication failed";
    case E2eErrorKind::kEncryptionFailed:
      return "HPKE encryption failed";
  }
  return "HPKE encryption failed";
}

// --- Envelope ---------------------------------------------------------------------

Result<HpkeEnvelope, json::Error> read_hpke_envelope(const json::Value& value) {
  HpkeEnvelope e;
  json::RecordReader r(value, json::Unknown::kSkip, json::Form::kObjectOrArray);
  r.required("version", e.version)
      .required("key_id", e.key_id)
      .required("device_id", e.device_id)
      .required("kind", e.kind)
      .required("enc_b64", e.enc_b64)
      .required("ciphertext_b64", e.ciphertext_b64);
  if (auto s = r.finish(); !s) return fail(s.error());
  return e;
}

Result<HpkeEnvelope, json::Error> parse_hpke_envelope(std::string_view text) {
  return json::read_text(text, read_hpke_envelope, record_parse_options());
}

json::Value hpke_envelope_to_value(const HpkeEnvelope& e) {
  return json::Object{
      {"version", e.version},      {"key_id", e.key_id}, {"device_id", e.device_id},
      {"kind", e.kind},            {"enc_b64", e.enc_b64}, {"ciphertext_b64", e.ciphertext_b64},
  };
}

Result<std::string, json::Error> write_hpke_envelope(const HpkeEnvelope& e) {
  json::Writer w(json::Layout::kCompact);
  w.begin_object()
      .field("version", e.version)
      .field("key_id", e.key_id)
      .field("device_id", e.device_id)
      .field("kind", e.kind)
      .field("enc_b64", e.enc_b64)
      .field("ciphertext_b64", e.ciphertext_b64)
      .end_object();
  return std::move(w).finish();
}

// --- Associated data -----------------------------------------------------------------

Bytes aad(std::string_view device_id, std::string_view kind) {
  std::string out;
  out.reserve(kE2eInfo.size() + 2 + device_id.size() + kind.size());
  out.append(kE2eInfo).append(1, '\0').append(device_id).append(1, '/').append(kind);
  return Bytes(out.begin(), out.end());
}

Bytes http_aad(std::string_view device_id, std::string_view method, std::string_view path,
               std::string_view kind) {
  const std::string_view bare_path = path.substr(0, path.find('?'));
  std::string out;
  out.reserve(kHttpAadPrefix.size() + 4 + device_id.size() + method.size() + bare_path.size() + kind.size());
  out.append(kHttpAadPrefix).append(1, '\0').append(device_id).append(1, '\0');
  out.append(encoding::ascii_uppercase(method));
  out.append(1, '\0').append(bare_path).append(1, '\0').append(kind);
  return Bytes(out.begin(), out.end());
}

std::string key_id_of(const hpke::PublicKey& public_key) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 of 32 bytes cannot fail short of a broken crypto library.
  if (EVP_Digest(public_key.data(), public_key.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length < kKeyIdDigestBytes) {
    return {};
  }
  return "hpke-" + encoding::base64url_encode(std::span<const std::uint8_t>(digest.data(), kKeyIdDigestBytes));
}

// --- AgentE2eKey ----------------------------------------------------------------------

Result<AgentE2eKey, E2eError> AgentE2eKey::open(const std::filesystem::path& data_directory) {
  if (auto s = create_data_directory(data_directory); !s) {
    return fail(E2eError::key_access(std::move(s).error()));
  }
  const std::filesystem::path key_file = data_directory / kAgentKeyFileName;
  // Anything there (a link, a FIFO or a directory too) is loaded, and a load
  // that fails is the answer: no key is ever made in its place.
  auto entry = platform::query_entry(key_file);
  if (entry && entry->exists()) return load_existing(key_file);
  return create_key(data_directory, key_file);
}

Result<AgentE2eKey, E2eError> AgentE2eKey::load_existing(const std::filesystem::path& key_file) {
  // A secret read only as a bounded regular file: a link, anything else
  // that is not a plain file and an oversized file are refused unread.
  auto text = read_bounded_regular_file(key_file, kSecretFileMaxBytes);
  if (!text) return fail(E2eError::key_access(std::move(text).error()));
  auto persisted = json::read_text(*text, read_persisted_key, record_parse_options());
  if (!persisted || persisted->version != kPersistedKeyVersion) {
    return fail(E2eError::of(E2eErrorKind::kInvalidKey));
  }
  auto raw = encoding::base64url_decode(persisted->private_key_b64);
  if (!raw) return fail(E2eError::of(E2eErrorKind::kInvalidKey));
  return from_private_key(*raw);
}

Result<AgentE2eKey, E2eError> AgentE2eKey::from_private_key(ByteView private_key) {
  auto pair = hpke::key_pair_from_private(private_key);
  if (!pair) return fail(E2eError::of(E2eErrorKind::kInvalidKey));
  return AgentE2eKey(*pair);
}

std::string AgentE2eKey::public_key_b64() const { return encoding::base64url_encode(pair_.public_key); }

std::string AgentE2eKey::key_id() const { return key_id_of(pair_.public_key); }

Result<HpkeEnvelope, E2eError> AgentE2eKey::seal_to(std::string_view recipient_public_key_b64,
                                                    std::string_view key_id, std::string_view device_id,
                                                    std::string_view kind, ByteView plaintext) {
  auto recipient = decode_public_key(recipient_public_key_b64);
  if (!recipient) return fail(std::move(recipient).error());
  const Bytes associated = aad(device_id, kind);
  auto sealed = hpke::seal_base(*recipient, info_bytes(), associated, plaintext);
  if (!sealed) return fail(seal_error(sealed.error()));
  return make_envelope(key_id, device_id, kind, *sealed);
}

Result<HpkeEnvelope, E2eError> AgentE2eKey::seal_authenticated_to_admin(std::string_view admin_public_key_b64,
                                                                        std::string_view key_id,
                                                                        std::string_view device_id,
                                                                        std::string_view kind,
                                                                        ByteView plaintext) const {
  return seal_authenticated_to_admin_with_aad(admin_public_key_b64, key_id, device_id, kind, aad(device_id, kind),
                                              plaintext);
}

Result<HpkeEnvelope, E2eError> AgentE2eKey::seal_authenticated_to_admin_with_aad(
    std::string_view admin_public_key_b64, std::string_view key_id, std::string_view device_id,
    std::string_view kind, ByteView associated_data, ByteView plaintext) const {
  auto recipient = decode_public_key(admin_public_key_b64);
  if (!recipient) return fail(std::move(recipient).error());
  auto sealed = hpke::seal_auth(*recipient, pair_, info_bytes(), associated_data, plaintext);
  if (!sealed) return fail(seal_error(sealed.error()));
  return make_envelope(key_id, device_id, kind, *sealed);
}

Result<Bytes, E2eError> AgentE2eKey::open_message(const HpkeEnvelope& envelope) const {
  auto decoded = decode_envelope(envelope);
  if (!decoded) return fail(std::move(decoded).error());
  auto opened = hpke::open_base(pair_, decoded->enc, info_bytes(), aad(envelope.device_id, envelope.kind),
                                decoded->ciphertext);
  if (!opened) return fail(open_error(opened.error()));
  return std::move(opened).value();
}

Result<Bytes, E2eError> AgentE2eKey::open_authenticated_from_admin(const HpkeEnvelope& envelope,
                                                                   std::string_view admin_public_key_b64,
                                                                   ByteView associated_data) const {
  auto sender = decode_public_key(admin_public_key_b64);
  if (!sender) return fail(std::move(sender).error());
  auto decoded = decode_envelope(envelope);
  if (!decoded) return fail(std::move(decoded).error());
  auto opened =
      hpke::open_auth(pair_, *sender, decoded->enc, info_bytes(), associated_data, decoded->ciphertext);
  if (!opened) return fail(open_error(opened.error()));
  return std::move(opened).value();
}

// --- Sealed HTTP ----------------------------------------------------------------------

Result<std::string, json::Error> write_http_request_plaintext(const HttpRequestPlaintext& p) {
  json::Writer w(json::Layout::kCompact);
  w.begin_object()
      .field("device_id", p.device_id)
      .field("token", p.token)
      .field("request_id", p.request_id)
      .field("issued_at_ms", p.issued_at_ms)
      .field("payload", p.payload)
      .end_object();
  return std::move(w).finish();
}

Result<SealedHttpRequest, E2eError> seal_http_request_with_id(
    const AgentE2eKey& key, std::string_view admin_key_id, std::string_view admin_public_key_b64,
    std::string_view device_id, std::string_view token, std::string_view method, std::string_view path,
    json::Value payload, const WallClock& clock) {
  std::array<std::uint8_t, kRequestIdBytes> id_bytes{};
  if (!platform::try_fill_random(id_bytes)) return fail(E2eError::of(E2eErrorKind::kEncryptionFailed));

  const auto now = clock.now();
  if (now < std::chrono::system_clock::time_point{}) return fail(E2eError::of(E2eErrorKind::kEncryptionFailed));

  HttpRequestPlaintext plaintext;
  plaintext.device_id = std::string(device_id);
  plaintext.token = std::string(token);
  plaintext.request_id = encoding::hex_lower(id_bytes);
  plaintext.issued_at_ms = unix_ms_saturating(now);
  plaintext.payload = std::move(payload);
  auto text = write_http_request_plaintext(plaintext);
  if (!text) return fail(E2eError::of(E2eErrorKind::kInvalidEnvelope));

  auto envelope = key.seal_authenticated_to_admin_with_aad(
      admin_public_key_b64, admin_key_id, device_id, kHttpRequestKind,
      http_aad(device_id, method, path, kHttpRequestKind), encoding::as_bytes(*text));
  if (!envelope) return fail(std::move(envelope).error());
  return SealedHttpRequest{std::move(envelope).value(), std::move(plaintext.request_id)};
}

Result<HpkeEnvelope, E2eError> seal_http_request(const AgentE2eKey& key, std::string_view admin_key_id,
                                                 std::string_view admin_public_key_b64, std::string_view device_id,
                                                 std::string_view token, std::string_view method,
                                                 std::string_view path, json::Value payload,
                                                 const WallClock& clock) {
  auto sealed = seal_http_request_with_id(key, admin_key_id, admin_public_key_b64, device_id, token, method, path,
                                          std::move(payload), clock);
  if (!sealed) return fail(std::move(sealed).error());
  return std::move(sealed->envelope);
}

Result<Bytes, E2eError> open_http_response(const AgentE2eKey& key, std::string_view admin_public_key_b64,
                                           const HpkeEnvelope& envelope, std::string_view method,
                                           std::string_view path) {
  if (envelope.kind != kHttpResponseKind) return fail(E2eError::of(E2eErrorKind::kInvalidEnvelope));
  return key.open_authenticated_from_admin(envelope, admin_public_key_b64,
                                           http_aad(envelope.device_id, method, path, kHttpResponseKind));
}

}  // namespace ostrel::core
