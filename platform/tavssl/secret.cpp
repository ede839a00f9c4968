// SecretText: a password copy that does not outlive its use.

#include "keystore.h"

#include <openssl/crypto.h>

namespace tavssl {

SecretText &SecretText::operator=(SecretText &&other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretText::assign(std::string_view text) {
  clear();
  // Reserve the final size first so that the vector never reallocates and
  // leaves an unwiped copy behind.
  bytes_.reserve(text.size() + 1);
  bytes_.assign(text.begin(), text.end());
  bytes_.push_back('\0');
}

void SecretText::clear() noexcept {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

}  // namespace tavssl
