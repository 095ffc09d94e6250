// Cost of one sealed message against the raw primitives it is made of: an
// auth-mode seal is three X25519 operations (ephemeral key, two DH) plus
// HKDF and one AEAD pass; the open is two DH plus HKDF and one AEAD pass.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "trust/hpke.hpp"

namespace {

using ostrel::core::hpke::Bytes;

// 1 KiB, and 1 KiB inside the JSON wrapper of a sealed request (device id,
// token, request id, time stamp: about 192 bytes).
constexpr std::int64_t kSmall = 1024;
constexpr std::int64_t kFramed = 1024 + 192;

void check(bool ok) {
  if (!ok) std::abort();
}

Bytes random_bytes(std::size_t size) {
  Bytes out(size);
  check(RAND_bytes(out.data(), static_cast<int>(out.size())) == 1);
  return out;
}

EVP_PKEY* generate(int type) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
  EVP_PKEY* key = nullptr;
  check(ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

void BM_X25519Derive(benchmark::State& state) {
  EVP_PKEY* own = generate(EVP_PKEY_X25519);
  EVP_PKEY* peer = generate(EVP_PKEY_X25519);
  std::array<std::uint8_t, 32> secret{};
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    std::size_t length = secret.size();
    check(EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
          EVP_PKEY_derive(ctx, secret.data(), &length) == 1);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(secret);
  }
  EVP_PKEY_free(own);
  EVP_PKEY_free(peer);
}
BENCHMARK(BM_X25519Derive);

void BM_X25519KeyGeneration(benchmark::State& state) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  check(ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1);
  for (auto _ : state) {
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_keygen(ctx, &key) == 1);
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
  }
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_X25519KeyGeneration);

void BM_ChaCha20Poly1305Seal(benchmark::State& state) {
  const Bytes key = random_bytes(32);
  const Bytes nonce = random_bytes(12);
  const Bytes aad = random_bytes(48);
  const Bytes plaintext = random_bytes(static_cast<std::size_t>(state.range(0)));
  Bytes out(plaintext.size() + 16);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    check(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
          EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
          EVP_EncryptUpdate(ctx, out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
          EVP_EncryptFinal_ex(ctx, out.data() + length, &length) == 1 &&
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()) == 1);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305Seal)->Arg(kSmall)->Arg(kFramed);

void BM_ChaCha20Poly1305Open(benchmark::State& state) {
  const Bytes key = random_bytes(32);
  const Bytes nonce = random_bytes(12);
  const Bytes aad = random_bytes(48);
  const Bytes plaintext = random_bytes(static_cast<std::size_t>(state.range(0)));
  Bytes sealed(plaintext.size() + 16);
  {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    check(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
          EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
          EVP_EncryptUpdate(ctx, sealed.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
          EVP_EncryptFinal_ex(ctx, sealed.data() + length, &length) == 1 &&
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + plaintext.size()) == 1);
    EVP_CIPHER_CTX_free(ctx);
  }
  Bytes out(plaintext.size());
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    check(EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + plaintext.size()) == 1 &&
          EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
          EVP_DecryptUpdate(ctx, out.data(), &length, sealed.data(), static_cast<int>(plaintext.size())) == 1 &&
          EVP_DecryptFinal_ex(ctx, out.data() + length, &length) == 1);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305Open)->Arg(kSmall)->Arg(kFramed);

void BM_Ed25519Verify(benchmark::State& state) {
  EVP_PKEY* key = generate(EVP_PKEY_ED25519);
  const Bytes message = random_bytes(300);
  std::array<std::uint8_t, 64> signature{};
  {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = signature.size();
    check(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
          EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size()) == 1);
    EVP_MD_CTX_free(ctx);
  }
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    check(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
          EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1);
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_Ed25519Verify);

namespace hpke = ostrel::core::hpke;

struct Parties {
  hpke::KeyPair recipient;
  hpke::KeyPair sender;
};

Parties parties() {
  auto recipient = hpke::generate_key_pair();
  auto sender = hpke::generate_key_pair();
  check(recipient.ok() && sender.ok());
  return {*recipient, *sender};
}

const Bytes kInfo{'o', 's', 't', 'r', 'e', 'l', '/', 'e', '2', 'e', '/', 'v', '1'};

void BM_HpkeSealAuth(benchmark::State& state) {
  const Parties p = parties();
  const Bytes aad = random_bytes(48);
  const Bytes plaintext = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto sealed = hpke::seal_auth(p.recipient.public_key, p.sender, kInfo, aad, plaintext);
    check(sealed.ok());
    benchmark::DoNotOptimize(sealed->ciphertext.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HpkeSealAuth)->Arg(kSmall)->Arg(kFramed);

void BM_HpkeOpenAuth(benchmark::State& state) {
  const Parties p = parties();
  const Bytes aad = random_bytes(48);
  const Bytes plaintext = random_bytes(static_cast<std::size_t>(state.range(0)));
  auto sealed = hpke::seal_auth(p.recipient.public_key, p.sender, kInfo, aad, plaintext);
  check(sealed.ok());
  for (auto _ : state) {
    auto opened = hpke::open_auth(p.recipient, p.sender.public_key, sealed->enc, kInfo, aad, sealed->ciphertext);
    check(opened.ok());
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HpkeOpenAuth)->Arg(kSmall)->Arg(kFramed);

}  // namespace
