// SHA-1 against the test vectors of FIPS 180-1 (appendices A, B and C), in
// one piece and fed in uneven pieces.
#include <ldap.h>

#include <libldap/userinfo.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(const unsigned char *digest)
{
    std::string out;
    char two[3];
    for (int i = 0; i < LDAP_SHA1_DIGEST_LENGTH; i++) {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        out += two;
    }
    return out;
}

TEST(Sha1, MatchesTheStandardsVectors)
{
    struct Case {
        std::string message;
        const char *digest;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const Case &c : cases) {
        unsigned char digest[LDAP_SHA1_DIGEST_LENGTH];
        ldap_sha1(c.message.data(), c.message.size(), digest);
        EXPECT_EQ(hex(digest), c.digest) << c.message.substr(0, 60);

        quv::userinfo::Sha1 pieces;
        size_t at = 0;
        for (size_t step = 1; at < c.message.size(); step = step * 3 + 1) {
            size_t take = std::min(step, c.message.size() - at);
            pieces.update(c.message.data() + at, take);
            at += take;
        }
        auto result = pieces.finish();
        EXPECT_EQ(hex(result.data()), c.digest) << "in pieces: " << c.message.substr(0, 60);
    }
}

TEST(Sha1, PaddingAtBlockBoundaries)
{
    // Messages of 55, 56 and 64 bytes put the length into the same block,
    // into a new one, and after a full block.
    const char *expected[] = {"c1c8bbdc22796e28c0e15163d20899b65621d65a", "c2db330f6083854c99d4b5bfb6e8f29f201be699",
                              "0098ba824b5c16427bd7a1122a5a442a25ec644d"};
    size_t sizes[] = {55, 56, 64};
    for (int i = 0; i < 3; i++) {
        std::string message(sizes[i], 'a');
        unsigned char digest[LDAP_SHA1_DIGEST_LENGTH];
        ldap_sha1(message.data(), message.size(), digest);
        EXPECT_EQ(hex(digest), expected[i]) << sizes[i];
    }
}

} // namespace
