#include "base/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/text.h"

namespace base {

namespace {

// Fetched once: looking the digest up on every init costs more than hashing
// a short text, and signing hashes many.
const EVP_MD* sha256_digest() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Only allocation can fail here; there is no way to go on without a hash.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, sha256_digest(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string digest_hex(const Sha256Digest& digest) { return hex_encode(std::span<const uint8_t>(digest)); }

std::string sha256_hex(std::string_view bytes) { return digest_hex(sha256(bytes)); }

}  // namespace base
