/*
 * Builds the configuration and seed data of two slapd servers and decides when each one starts.
 * The shared server belongs to a GoogleTest global environment, registered by a static initialiser
 * at the end, and server() just forwards to it. The policy server is a function-local static,
 * created and started by the first call of policy_server(). Its users are seeded with the random
 * text that policy_password() keeps for the life of the process, so tests can bind with the same
 * value.
 */
#include "ops_servers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>

using quv::test::SlapdEnvironment;
using quv::test::SlapdOptions;
using quv::test::SlapdServer;

namespace ops_test {
namespace {

// The base entry comes first because a parent must exist before its children, and the blank line
// after each record separates it from the next. Zero padding makes text order equal number order:
// user0007 sorts before user0010.
std::string many_entries()
{
    std::string ldif = std::string("dn: ") + kManyBase + "\nobjectClass: organizationalUnit\nou: many\n\n";
    char name[16];
    for (int i = 0; i < kManyCount; i++) {
        std::snprintf(name, sizeof(name), "user%04d", i);
        ldif += std::string("dn: uid=") + name + "," + kManyBase + "\nobjectClass: inetOrgPerson\nuid: " + name +
                "\ncn: " + name + "\nsn: " + name + "\n\n";
    }
    return ldif;
}

SlapdOptions shared_options()
{
    SlapdOptions options;
    options.modules = {"sssvlv"};
    options.database_config = {"overlay sssvlv"};
    options.global_config = {"authz-policy to"};
    options.seed_ldif.push_back(many_entries());
    options.seed_ldif.push_back(std::string("dn: ") + kScratch + "\nobjectClass: organizationalUnit\nou: scratch\n");
    return options;
}

// GeneralizedTime of now minus seconds.
std::string generalized_time(long seconds_ago)
{
    // gmtime_r gives UTC, which the Z suffix promises. With 1000 seconds ago at 12:00:00 UTC, the
    // text ends in 114320Z.
    std::time_t when = std::time(nullptr) - seconds_ago;
    struct tm parts;
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%d%H%M%SZ", &parts);
    return text;
}

std::string random_text()
{
    unsigned char bytes[12];
    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(reinterpret_cast<char *>(bytes), sizeof(bytes));
    std::string text;
    // The remainder picks one of 26 letters and 10 digits: 0 gives a, 26 gives 0, 255 gives d.
    // None of these characters needs escaping or base64 in LDIF.
    for (unsigned char b : bytes)
        text += "abcdefghijklmnopqrstuvwxyz0123456789"[b % 36];
    return text;
}

std::string policy_user(const char *dn, const char *uid, const std::string &changed)
{
    return std::string("dn: ") + dn + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid + "\nsn: " + uid +
           "\nuserPassword: " + policy_password() + "\npwdChangedTime: " + changed + "\n\n";
}

} // namespace

SlapdServer &server()
{
    return SlapdEnvironment::server();
}

const std::string &policy_password()
{
    static const std::string password = random_text();
    return password;
}

// The ages place each user in a different state: warned has 3600 - 1000 = 2600 s left, inside the
// 3000 s warning window; expired is far past 3600 s; locker has nearly the full 3600 s left and so
// starts without a warning.
SlapdServer &policy_server()
{
    static std::unique_ptr<SlapdServer> instance = [] {
        SlapdOptions options;
        options.modules = {"ppolicy"};
        // ppolicy_use_lockout: a bind to a locked account says so in the response
        // control (by default slapd hides it).
        options.database_config = {"overlay ppolicy", "ppolicy_default \"cn=default,ou=policies,o=example\"",
                                   "ppolicy_use_lockout"};
        options.seed_ldif.push_back("dn: ou=policies,o=example\nobjectClass: organizationalUnit\nou: policies\n\n"
                                    "dn: cn=default,ou=policies,o=example\nobjectClass: organizationalRole\n"
                                    "objectClass: pwdPolicy\ncn: default\npwdAttribute: userPassword\n"
                                    "pwdMaxAge: 3600\npwdExpireWarning: 3000\npwdLockout: TRUE\n"
                                    "pwdMaxFailure: 2\npwdGraceAuthnLimit: 0\n\n" +
                                    policy_user(kWarned, "warned", generalized_time(1000)) +
                                    policy_user(kExpired, "expired", "20000101000000Z") +
                                    policy_user(kLocker, "locker", generalized_time(0)));
        auto started = std::make_unique<SlapdServer>(options);
        started->start();
        return started;
    }();
    return *instance;
}

} // namespace ops_test

namespace {

// The variable exists for its initialiser, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so nothing here may delete it.
[[maybe_unused]] auto *const environment =
    ::testing::AddGlobalTestEnvironment(new SlapdEnvironment(ops_test::shared_options()));

} // namespace
