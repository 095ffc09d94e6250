#include "trust/hpke.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core::hpke {
namespace {

// Local hex decoding, so these tests stand on their own.
Bytes unhex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  EXPECT_EQ(text.size() % 2, 0u);
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

Bytes hex_field(const nlohmann::json& value) { return unhex(value.get<std::string>()); }

template <typename Container>
Bytes bytes_of(const Container& c) {
  return Bytes(c.begin(), c.end());
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

const Bytes kInfo = text_bytes("ostrel/e2e/v1");

// --- RFC 9180 Appendix A known answers --------------------------------------------

nlohmann::json load_vectors() {
  std::ifstream in(OSTREL_SOURCE_DIR "/ostrel-agent-core/tests/data/hpke_rfc9180_x25519_sha256_chacha20poly1305.json");
  EXPECT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

KeyPair derived(const nlohmann::json& ikm) {
  auto pair = derive_key_pair(hex_field(ikm));
  EXPECT_TRUE(pair.ok());
  return pair.ok() ? *pair : KeyPair{};
}

TEST(HpkeVectors, FileHoldsBaseAndAuthOfOurSuite) {
  const auto vectors = load_vectors();
  ASSERT_EQ(vectors.size(), 2u);
  std::vector<int> modes;
  for (const auto& v : vectors) {
    EXPECT_EQ(v.at("kem_id"), kKemId);
    EXPECT_EQ(v.at("kdf_id"), kKdfId);
    EXPECT_EQ(v.at("aead_id"), kAeadId);
    EXPECT_GE(v.at("encryptions").size(), 3u);
    modes.push_back(v.at("mode").get<int>());
  }
  EXPECT_EQ(modes, (std::vector<int>{0, 2}));
}

TEST(HpkeVectors, EveryStepMatches) {
  for (const auto& v : load_vectors()) {
    const auto mode = static_cast<Mode>(v.at("mode").get<int>());
    const bool auth = mode == Mode::kAuth;
    SCOPED_TRACE(auth ? "auth mode" : "base mode");
    const Bytes info = hex_field(v.at("info"));

    // DeriveKeyPair
    const KeyPair ephemeral = derived(v.at("ikmE"));
    const KeyPair recipient = derived(v.at("ikmR"));
    EXPECT_EQ(bytes_of(ephemeral.private_key), hex_field(v.at("skEm")));
    EXPECT_EQ(bytes_of(ephemeral.public_key), hex_field(v.at("pkEm")));
    EXPECT_EQ(bytes_of(recipient.private_key), hex_field(v.at("skRm")));
    EXPECT_EQ(bytes_of(recipient.public_key), hex_field(v.at("pkRm")));
    KeyPair sender;
    if (auth) {
      sender = derived(v.at("ikmS"));
      EXPECT_EQ(bytes_of(sender.private_key), hex_field(v.at("skSm")));
      EXPECT_EQ(bytes_of(sender.public_key), hex_field(v.at("pkSm")));
    }

    // Encap / AuthEncap with the vector's ephemeral key, and the matching Decap.
    auto encapsulated = auth ? auth_encap(recipient.public_key, sender, ephemeral)
                             : encap(recipient.public_key, ephemeral);
    ASSERT_TRUE(encapsulated.ok());
    EXPECT_EQ(bytes_of(encapsulated->enc), hex_field(v.at("enc")));
    EXPECT_EQ(bytes_of(encapsulated->shared_secret), hex_field(v.at("shared_secret")));
    const Bytes enc = hex_field(v.at("enc"));
    auto decapsulated = auth ? auth_decap(enc, recipient, sender.public_key) : decap(enc, recipient);
    ASSERT_TRUE(decapsulated.ok());
    EXPECT_EQ(bytes_of(*decapsulated), hex_field(v.at("shared_secret")));

    // KeySchedule
    auto schedule = key_schedule(mode, *decapsulated, info);
    ASSERT_TRUE(schedule.has_value());
    EXPECT_EQ(bytes_of(schedule->key), hex_field(v.at("key")));
    EXPECT_EQ(bytes_of(schedule->base_nonce), hex_field(v.at("base_nonce")));
    EXPECT_EQ(bytes_of(schedule->exporter_secret), hex_field(v.at("exporter_secret")));

    // Seal in sequence on the sender's context, open on the receiver's.
    auto setup = auth ? setup_auth_sender(recipient.public_key, sender, info, ephemeral)
                      : setup_base_sender(recipient.public_key, info, ephemeral);
    ASSERT_TRUE(setup.ok());
    EXPECT_EQ(bytes_of(setup->enc), enc);
    auto receiver = auth ? setup_auth_receiver(enc, recipient, sender.public_key, info)
                         : setup_base_receiver(enc, recipient, info);
    ASSERT_TRUE(receiver.ok());
    std::uint64_t sequence = 0;
    for (const auto& e : v.at("encryptions")) {
      SCOPED_TRACE("sequence " + std::to_string(sequence));
      const Bytes aad = hex_field(e.at("aad"));
      const Bytes pt = hex_field(e.at("pt"));
      const Bytes ct = hex_field(e.at("ct"));
      EXPECT_EQ(setup->context.sequence(), sequence);
      EXPECT_EQ(bytes_of(setup->context.nonce()), hex_field(e.at("nonce")));
      auto sealed = setup->context.seal(aad, pt);
      ASSERT_TRUE(sealed.ok());
      EXPECT_EQ(*sealed, ct);
      auto opened = receiver->open(aad, ct);
      ASSERT_TRUE(opened.ok());
      EXPECT_EQ(*opened, pt);
      ++sequence;
    }

    // The single-shot opens are sequence 0.
    const auto& first = v.at("encryptions").at(0);
    auto opened = auth ? open_auth(recipient, sender.public_key, enc, info, hex_field(first.at("aad")),
                                   hex_field(first.at("ct")))
                       : open_base(recipient, enc, info, hex_field(first.at("aad")), hex_field(first.at("ct")));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, hex_field(first.at("pt")));
  }
}

TEST(HpkeVectors, PublicKeyFollowsFromStoredPrivateKey) {
  for (const auto& v : load_vectors()) {
    auto pair = key_pair_from_private(hex_field(v.at("skRm")));
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(bytes_of(pair->public_key), hex_field(v.at("pkRm")));
  }
}

// --- Keys -----------------------------------------------------------------------------

TEST(HpkeKeys, DeserializationWantsExactly32Bytes) {
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    const Bytes bytes(size, 0x42);
    EXPECT_EQ(public_key_from_bytes(bytes).error(), HpkeError::kInvalidPublicKey);
    EXPECT_EQ(private_key_from_bytes(bytes).error(), HpkeError::kInvalidPrivateKey);
    EXPECT_EQ(key_pair_from_private(ByteView(bytes)).error(), HpkeError::kInvalidPrivateKey);
  }
  const Bytes exact(32, 0x42);
  EXPECT_TRUE(public_key_from_bytes(exact).ok());
  EXPECT_TRUE(private_key_from_bytes(exact).ok());
}

TEST(HpkeKeys, GeneratedPairsAreFreshAndConsistent) {
  auto a = generate_key_pair();
  auto b = generate_key_pair();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a->private_key, b->private_key);
  auto again = key_pair_from_private(a->private_key);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->public_key, a->public_key);
}

// --- Single-shot seal and open ---------------------------------------------------------------

struct Parties {
  KeyPair recipient;
  KeyPair sender;
  KeyPair stranger;
};

Parties parties() {
  return {derived(nlohmann::json("01" + std::string(62, '0'))), derived(nlohmann::json("02" + std::string(62, '0'))),
          derived(nlohmann::json("03" + std::string(62, '0')))};
}

TEST(HpkeSingleShot, RoundTripsInBothModes) {
  const Parties p = parties();
  const Bytes aad = text_bytes(std::string_view("ostrel/e2e/v1\0dev-7/enrollment", 30));
  for (std::size_t size : {0u, 1u, 1024u, 70000u}) {
    SCOPED_TRACE(size);
    Bytes plaintext(size);
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);

    auto base = seal_base(p.recipient.public_key, kInfo, aad, plaintext);
    ASSERT_TRUE(base.ok());
    EXPECT_EQ(base->ciphertext.size(), size + kTagSize);
    auto opened = open_base(p.recipient, base->enc, kInfo, aad, base->ciphertext);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, plaintext);

    auto auth = seal_auth(p.recipient.public_key, p.sender, kInfo, aad, plaintext);
    ASSERT_TRUE(auth.ok());
    EXPECT_EQ(auth->ciphertext.size(), size + kTagSize);
    EXPECT_NE(auth->enc, p.sender.public_key);
    auto opened_auth = open_auth(p.recipient, p.sender.public_key, auth->enc, kInfo, aad, auth->ciphertext);
    ASSERT_TRUE(opened_auth.ok());
    EXPECT_EQ(*opened_auth, plaintext);
  }
}

TEST(HpkeSingleShot, EverySealDrawsItsOwnEphemeralKey) {
  const Parties p = parties();
  const Bytes plaintext = text_bytes("same message");
  auto first = seal_base(p.recipient.public_key, kInfo, {}, plaintext);
  auto second = seal_base(p.recipient.public_key, kInfo, {}, plaintext);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first->enc, second->enc);
  EXPECT_NE(first->ciphertext, second->ciphertext);
}

// Every change to what the sender bound must fail the open, and with the one
// undifferentiated error.
TEST(HpkeSingleShot, AnyTamperingFailsAsDecryptionFailed) {
  const Parties p = parties();
  const Bytes aad = text_bytes("dev-7/http_request");
  const Bytes plaintext = text_bytes("{\"order\":1}");

  struct Message {
    Bytes enc;
    Bytes ciphertext;
    Bytes aad;
    Bytes info;
    KeyPair recipient;
    PublicKey sender;
  };
  using Change = void (*)(Message&, const Parties&);
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"enc bit", [](Message& m, const Parties&) { m.enc[5] ^= 0x01; }},
      {"ciphertext bit", [](Message& m, const Parties&) { m.ciphertext[0] ^= 0x80; }},
      {"tag bit", [](Message& m, const Parties&) { m.ciphertext.back() ^= 0x01; }},
      {"ciphertext truncated to its tag", [](Message& m, const Parties&) {
         m.ciphertext.erase(m.ciphertext.begin(), m.ciphertext.end() - kTagSize);
       }},
      {"aad changed", [](Message& m, const Parties&) { m.aad.back() ^= 0x20; }},
      {"aad dropped", [](Message& m, const Parties&) { m.aad.clear(); }},
      {"info changed", [](Message& m, const Parties&) { m.info = text_bytes("ostrel/e2e/v2"); }},
      {"other recipient", [](Message& m, const Parties& q) { m.recipient = q.stranger; }},
      {"other sender", [](Message& m, const Parties& q) { m.sender = q.stranger.public_key; }},
  };

  for (bool auth : {false, true}) {
    auto sealed = auth ? seal_auth(p.recipient.public_key, p.sender, kInfo, aad, plaintext)
                       : seal_base(p.recipient.public_key, kInfo, aad, plaintext);
    ASSERT_TRUE(sealed.ok());
    for (const auto& c : cases) {
      if (!auth && std::string_view(c.name) == "other sender") continue;
      SCOPED_TRACE(std::string(auth ? "auth: " : "base: ") + c.name);
      Message m{bytes_of(sealed->enc), sealed->ciphertext, aad, kInfo, p.recipient, p.sender.public_key};
      c.change(m, p);
      auto opened = auth ? open_auth(m.recipient, m.sender, m.enc, m.info, m.aad, m.ciphertext)
                         : open_base(m.recipient, m.enc, m.info, m.aad, m.ciphertext);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), HpkeError::kDecryptionFailed);
    }
  }
}

TEST(HpkeSingleShot, MessageOfOneModeDoesNotOpenInTheOther) {
  const Parties p = parties();
  const Bytes plaintext = text_bytes("x");
  auto base = seal_base(p.recipient.public_key, kInfo, {}, plaintext);
  auto auth = seal_auth(p.recipient.public_key, p.sender, kInfo, {}, plaintext);
  ASSERT_TRUE(base.ok());
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(open_auth(p.recipient, p.sender.public_key, base->enc, kInfo, {}, base->ciphertext).error(),
            HpkeError::kDecryptionFailed);
  EXPECT_EQ(open_base(p.recipient, auth->enc, kInfo, {}, auth->ciphertext).error(), HpkeError::kDecryptionFailed);
}

TEST(HpkeSingleShot, MalformedMessagesAreToldApartFromFailedOpens) {
  const Parties p = parties();
  auto sealed = seal_auth(p.recipient.public_key, p.sender, kInfo, {}, {});
  ASSERT_TRUE(sealed.ok());
  ASSERT_EQ(sealed->ciphertext.size(), kTagSize);  // empty plaintext: the tag alone
  const Bytes enc = bytes_of(sealed->enc);

  const struct {
    const char* name;
    Bytes enc;
    Bytes ciphertext;
    HpkeError expected;
  } cases[] = {
      {"enc of 31 bytes", Bytes(enc.begin(), enc.end() - 1), sealed->ciphertext, HpkeError::kInvalidEncapsulatedKey},
      {"enc of 33 bytes", [&] { Bytes e = enc; e.push_back(0); return e; }(), sealed->ciphertext,
       HpkeError::kInvalidEncapsulatedKey},
      {"empty enc", {}, sealed->ciphertext, HpkeError::kInvalidEncapsulatedKey},
      {"ciphertext of 15 bytes", enc, Bytes(sealed->ciphertext.begin() + 1, sealed->ciphertext.end()),
       HpkeError::kCiphertextTooShort},
      {"empty ciphertext", enc, {}, HpkeError::kCiphertextTooShort},
      {"16 bytes that are no tag", enc, Bytes(kTagSize, 0), HpkeError::kDecryptionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_auth(p.recipient, p.sender.public_key, c.enc, kInfo, {}, c.ciphertext).error(), c.expected);
    EXPECT_EQ(open_base(p.recipient, c.enc, kInfo, {}, c.ciphertext).error(), c.expected);
  }
  auto opened = open_auth(p.recipient, p.sender.public_key, enc, kInfo, {}, sealed->ciphertext);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
}

// Keys of small order make the X25519 result all zeros; such a shared secret
// would be known to anyone, so both sides refuse it.
TEST(HpkeSingleShot, SmallOrderKeysAreRefused) {
  const Parties p = parties();
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
  };
  auto good = seal_auth(p.recipient.public_key, p.sender, kInfo, {}, {});
  ASSERT_TRUE(good.ok());
  for (const char* hex : small_order) {
    SCOPED_TRACE(hex);
    const Bytes bytes = unhex(hex);
    auto key = public_key_from_bytes(bytes);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(seal_base(*key, kInfo, {}, {}).error(), HpkeError::kEncryptionFailed);
    EXPECT_EQ(seal_auth(*key, p.sender, kInfo, {}, {}).error(), HpkeError::kEncryptionFailed);
    EXPECT_EQ(open_base(p.recipient, bytes, kInfo, {}, good->ciphertext).error(), HpkeError::kDecryptionFailed);
    // A genuine enc with a small-order sender key.
    EXPECT_EQ(open_auth(p.recipient, *key, good->enc, kInfo, {}, good->ciphertext).error(),
              HpkeError::kDecryptionFailed);
  }
}

// --- Context ------------------------------------------------------------------------------------

TEST(HpkeContext, FailedOpenKeepsTheSequenceNumber) {
  const Parties p = parties();
  auto setup = setup_base_sender(p.recipient.public_key, kInfo);
  ASSERT_TRUE(setup.ok());
  auto first = setup->context.seal({}, text_bytes("one"));
  auto second = setup->context.seal({}, text_bytes("two"));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(setup->context.sequence(), 2u);

  auto receiver = setup_base_receiver(setup->enc, p.recipient, kInfo);
  ASSERT_TRUE(receiver.ok());
  // The second message is sealed under nonce 1 and fails at sequence 0.
  EXPECT_EQ(receiver->open({}, *second).error(), HpkeError::kDecryptionFailed);
  EXPECT_EQ(receiver->sequence(), 0u);
  auto one = receiver->open({}, *first);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, text_bytes("one"));
  auto two = receiver->open({}, *second);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, text_bytes("two"));
}

// A copy of a context would seal under the nonces the original uses next.
static_assert(!std::is_copy_constructible_v<Context> && !std::is_copy_assignable_v<Context>);

TEST(HpkeContext, MovedFromContextSealsNothing) {
  const Parties p = parties();
  auto setup = setup_base_sender(p.recipient.public_key, kInfo);
  ASSERT_TRUE(setup.ok());
  auto one = setup->context.seal({}, text_bytes("one"));
  ASSERT_TRUE(one.ok());
  Context moved = std::move(setup->context);
  EXPECT_EQ(moved.sequence(), 1u);
  EXPECT_EQ(setup->context.seal({}, text_bytes("two")).error(), HpkeError::kMessageLimitReached);  // NOLINT
  auto two = moved.seal({}, text_bytes("two"));
  ASSERT_TRUE(two.ok());
  // The moved context goes on where the original stopped.
  auto receiver = setup_base_receiver(setup->enc, p.recipient, kInfo);
  ASSERT_TRUE(receiver.ok());
  EXPECT_EQ(receiver->open({}, *one).value(), text_bytes("one"));
  EXPECT_EQ(receiver->open({}, *two).value(), text_bytes("two"));
}

}  // namespace
}  // namespace ostrel::core::hpke
