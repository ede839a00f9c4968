// SHA-1 as FIPS 180-1 defines it: 512-bit blocks, 80 rounds, a 64-bit
// message length in the padding. The scrambling of the protected user value
// uses it; ldap_sha1 offers it to applications.
#include "userinfo.h"

#include <cstring>

#include <strings.h>

namespace quv::userinfo {

namespace {

// The shift count must stay between 1 and 31, because 0 would shift right by the full 32 bits,
// which is undefined. The callers here pass 1, 5 and 30.
uint32_t rotate_left(uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

} // namespace

Sha1::Sha1() : state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

Sha1::~Sha1()
{
    // A plain memset on an object about to die may be optimised away; explicit_bzero is not, so no
    // message residue stays in memory.
    explicit_bzero(state_, sizeof(state_));
    explicit_bzero(buffer_, sizeof(buffer_));
}

void Sha1::compress(const unsigned char *block)
{
    uint32_t w[80];
    // Bytes are joined most significant first whatever the host's byte order: 61 62 63 80 becomes
    // 0x61626380.
    for (int t = 0; t < 16; t++)
        w[t] = (static_cast<uint32_t>(block[4 * t]) << 24) | (static_cast<uint32_t>(block[4 * t + 1]) << 16) |
               (static_cast<uint32_t>(block[4 * t + 2]) << 8) | block[4 * t + 3];
    for (int t = 16; t < 80; t++)
        w[t] = rotate_left(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        // The additions rely on unsigned wraparound, that is, arithmetic modulo 2^32.
        uint32_t temp = rotate_left(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rotate_left(b, 30);
        b = a;
        a = temp;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    explicit_bzero(w, sizeof(w));
}

void Sha1::update(const void *data, size_t length)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    length_ += length;
    while (length > 0) {
        // With 60 bytes buffered and 10 arriving, 4 complete the block, compress runs, and the
        // other 6 start the next block. The buffer is therefore never left full between calls.
        size_t take = std::min(length, sizeof(buffer_) - buffered_);
        std::memcpy(buffer_ + buffered_, bytes, take);
        buffered_ += take;
        bytes += take;
        length -= take;
        if (buffered_ == sizeof(buffer_)) {
            compress(buffer_);
            buffered_ = 0;
        }
    }
}

std::array<unsigned char, LDAP_SHA1_DIGEST_LENGTH> Sha1::finish()
{
    // The bit count is taken before padding, since update also adds the padding bytes to length_.
    uint64_t bits = length_ * 8;
    unsigned char pad = 0x80;
    update(&pad, 1);
    unsigned char zero = 0;
    // A 3-byte message stands at 4 after the 0x80 byte and gets 52 zeros. If the marker leaves
    // more than 56 bytes buffered, the zeros run through a block boundary and on to 56 in the next
    // block, so the 8-byte trailer ends exactly on a block.
    while (buffered_ != 56)
        update(&zero, 1);
    unsigned char trailer[8];
    for (int i = 0; i < 8; i++)
        trailer[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(trailer, sizeof(trailer));
    std::array<unsigned char, LDAP_SHA1_DIGEST_LENGTH> digest;
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++)
            digest[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
    return digest;
}

} // namespace quv::userinfo

extern "C" void ldap_sha1(const void *data, size_t length, unsigned char digest[LDAP_SHA1_DIGEST_LENGTH])
{
    if (digest == nullptr)
        return;
    quv::userinfo::Sha1 context;
    // Null data is hashed as the empty message, whatever length says.
    if (data != nullptr)
        context.update(data, length);
    std::array<unsigned char, LDAP_SHA1_DIGEST_LENGTH> result = context.finish();
    std::memcpy(digest, result.data(), result.size());
}
