/*
 * Wraps an OpenSSL digest context behind a private struct, which keeps OpenSSL out of the header.
 * The constructor picks the algorithm, updates add bytes in order, and hex ends the computation,
 * so it is called once, after the last update.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>

namespace ruk {

struct Digest::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Kind kind) : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, kind == Kind::kMd5 ? EVP_md5() : EVP_sha256(), nullptr);
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(impl_->ctx, data, size);
}

std::string Digest::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xaf becomes "af", so an MD5 gives 32 characters.
    text += kHex[out[i] >> 4];
    text += kHex[out[i] & 0xf];
  }
  return text;
}

}  // namespace ruk
