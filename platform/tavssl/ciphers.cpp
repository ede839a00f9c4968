// The two-character cipher codes and the OpenSSL cipher suites they stand
// for. docs/tls-toolkit.md lists the same table for the toolkit's users.

#include "internal.h"


namespace tavssl {

namespace {

// Codes of suites with a 0x00 high byte are the low byte of their IANA
// number; the others take a letter for their key exchange (T for TLS 1.3, E
// for ECDHE with ECDSA, R for ECDHE with RSA) and a digit.
const CipherSuite kCipherSuites[] = {
    {"T1", 0x1301, "TLS_AES_128_GCM_SHA256", "T1 TLS_AES_128_GCM_SHA256", true},
    {"T2", 0x1302, "TLS_AES_256_GCM_SHA384", "T2 TLS_AES_256_GCM_SHA384", true},
    {"T3", 0x1303, "TLS_CHACHA20_POLY1305_SHA256", "T3 TLS_CHACHA20_POLY1305_SHA256", true},
    {"E1", 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256", "E1 TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
     false},
    {"E2", 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384", "E2 TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
     false},
    {"E3", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305",
     "E3 TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", false},
    {"R1", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", "R1 TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
     false},
    {"R2", 0xC030, "ECDHE-RSA-AES256-GCM-SHA384", "R2 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
     false},
    {"R3", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305", "R3 TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
     false},
    {"9E", 0x009E, "DHE-RSA-AES128-GCM-SHA256", "9E TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", false},
    {"9F", 0x009F, "DHE-RSA-AES256-GCM-SHA384", "9F TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", false},
    {"9C", 0x009C, "AES128-GCM-SHA256", "9C TLS_RSA_WITH_AES_128_GCM_SHA256", false},
    {"9D", 0x009D, "AES256-GCM-SHA384", "9D TLS_RSA_WITH_AES_256_GCM_SHA384", false},
    {"2F", 0x002F, "AES128-SHA", "2F TLS_RSA_WITH_AES_128_CBC_SHA", false},
    {"35", 0x0035, "AES256-SHA", "35 TLS_RSA_WITH_AES_256_CBC_SHA", false},
    {"3C", 0x003C, "AES128-SHA256", "3C TLS_RSA_WITH_AES_128_CBC_SHA256", false},
    {"3D", 0x003D, "AES256-SHA256", "3D TLS_RSA_WITH_AES_256_CBC_SHA256", false},
};

// Without a list of its own a connection offers the suites with forward
// secrecy and authenticated encryption, in OpenSSL's order of preference.
constexpr std::string_view kDefaultCodes = "T2T3T1E2R2E3R3E1R19F9E";

const CipherSuite *findCode(std::string_view code) noexcept {
  for (const CipherSuite &suite : kCipherSuites) {
    if (code == suite.code) return &suite;
  }
  return nullptr;
}

}  // namespace

int parseCipherCodes(std::string_view text, CipherList &list) {
  list.clear();
  if (text.size() % 2 != 0) return TAV_ERROR_BAD_V3_CIPHER;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const CipherSuite *suite = findCode(text.substr(i, 2));
    if (suite == nullptr) {
      list.clear();
      return TAV_ERROR_BAD_V3_CIPHER;
    }
    bool seen = false;
    for (const CipherSuite *other : list) seen = seen || other == suite;
    if (!seen) list.push_back(suite);
  }
  return TAV_OK;
}

const CipherList &defaultCipherList() {
  static const CipherList *list = [] {
    auto *parsed = new CipherList;
    parseCipherCodes(kDefaultCodes, *parsed);
    return parsed;
  }();
  return *list;
}

const CipherSuite *findCipherSuite(std::uint16_t id) noexcept {
  for (const CipherSuite &suite : kCipherSuites) {
    if (suite.id == id) return &suite;
  }
  return nullptr;
}

namespace {

// OpenSSL's setters for a connection and for a context, under one name each,
// so that one body serves both.
int setSuites(SSL *ssl, const char *names) { return SSL_set_ciphersuites(ssl, names); }
int setSuites(SSL_CTX *ctx, const char *names) { return SSL_CTX_set_ciphersuites(ctx, names); }
int setOlderSuites(SSL *ssl, const char *names) { return SSL_set_cipher_list(ssl, names); }
int setOlderSuites(SSL_CTX *ctx, const char *names) { return SSL_CTX_set_cipher_list(ctx, names); }
bool setVersions(SSL *ssl, int lowest, int highest) {
  return SSL_set_min_proto_version(ssl, lowest) == 1 && SSL_set_max_proto_version(ssl, highest) == 1;
}
bool setVersions(SSL_CTX *ctx, int lowest, int highest) {
  return SSL_CTX_set_min_proto_version(ctx, lowest) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, highest) == 1;
}

template <class Target>
int restrictToList(Target *target, const CipherList &list) {
  std::string tls13;
  std::string tls12;
  for (const CipherSuite *suite : list) {
    std::string &names = suite->tls13 ? tls13 : tls12;
    if (!names.empty()) names += ':';
    names += suite->opensslName;
  }
  if (tls13.empty() && tls12.empty()) return TAV_ERROR_NO_CIPHERS;
  // TLS 1.3 suites and the older ones are configured apart; a list with only
  // one kind also limits the protocol versions, so that OpenSSL never falls
  // back on its own defaults for the other kind.
  if (setSuites(target, tls13.c_str()) != 1) return TAV_ERROR_NO_CIPHERS;
  if (!tls12.empty() && setOlderSuites(target, tls12.c_str()) != 1) return TAV_ERROR_NO_CIPHERS;
  int lowest = tls12.empty() ? TLS1_3_VERSION : TLS1_2_VERSION;
  int highest = tls13.empty() ? TLS1_2_VERSION : TLS1_3_VERSION;
  return setVersions(target, lowest, highest) ? TAV_OK : TAV_ERROR_NO_CIPHERS;
}

}  // namespace

int applyCipherList(SSL *ssl, const CipherList &list) { return restrictToList(ssl, list); }

int applyCipherList(SSL_CTX *ctx, const CipherList &list) { return restrictToList(ctx, list); }

}  // namespace tavssl
