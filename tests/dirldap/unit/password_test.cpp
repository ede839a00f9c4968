// The password copy LDAPClient makes for the driver is overwritten with
// zeros before it is released, whether the login succeeds or throws.
//
// The program replaces the array forms of operator new and delete, so that
// it can look at the copy at the moment it is released: the stub driver
// tells which pointer it received as the password.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ldapclient.h"
#include "stub.h"
#include "tavdir.h"

namespace {

std::atomic<const tavtest::Stub*> g_stub{nullptr};
std::atomic<std::size_t> g_watchedLength{0};
std::atomic<int> g_wipedReleases{0};
std::atomic<int> g_unwipedReleases{0};

void inspectRelease(void* pointer) {
    const tavtest::Stub* stub = g_stub.load();
    if (stub == nullptr || pointer == nullptr || pointer != stub->lastPasswordPointer()) {
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(pointer);
    bool wiped = true;
    for (std::size_t i = 0; i <= g_watchedLength.load(); ++i) {
        wiped = wiped && bytes[i] == 0;
    }
    ++(wiped ? g_wipedReleases : g_unwipedReleases);
}

}  // namespace

void* operator new[](std::size_t size) {
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void operator delete[](void* pointer) noexcept {
    inspectRelease(pointer);
    std::free(pointer);
}

void operator delete[](void* pointer, std::size_t) noexcept {
    inspectRelease(pointer);
    std::free(pointer);
}

namespace {

class PasswordCopy : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        stub.reset();
        g_wipedReleases = 0;
        g_unwipedReleases = 0;
    }
    void TearDown() override { g_stub = nullptr; }

    const tavtest::Stub& stub = tavtest::Stub::load(TAVTEST_STUB_DRIVER);
};

TEST_P(PasswordCopy, IsWipedBeforeItIsReleased) {
    const int bindResult = GetParam();
    stub.setBindResult(bindResult);
    LDAPClient client(TAVConstString("h"), TAVConstString(TAVTEST_STUB_DRIVER), 389, 3);
    const char secret[] = "correct horse battery staple";
    g_watchedLength = std::strlen(secret);
    g_stub = &stub;
    bool threw = false;
    try {
        client.login(TAVConstString("cn=admin,o=example"),
                     TAVASNCBuffer{reinterpret_cast<const unsigned char*>(secret), std::uint32_t(std::strlen(secret))});
    } catch (const TAVDIRException&) {
        threw = true;
    }
    g_stub = nullptr;
    EXPECT_EQ(threw, bindResult != 0);
    EXPECT_STREQ(stub.lastPasswordText(), secret) << "the driver saw the password";
    EXPECT_EQ(g_wipedReleases.load(), 1);
    EXPECT_EQ(g_unwipedReleases.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(BindResults, PasswordCopy, ::testing::Values(0, 49, 81));

}  // namespace
