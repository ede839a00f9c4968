// The servers of the operation tests: one shared slapd with the sssvlv
// overlay, proxied authorisation allowed by authzTo, and 1000 extra entries
// for paging; and a second one with the ppolicy overlay, started by the
// first test that needs it.
#ifndef QUV_TESTS_OPS_SERVERS_H
#define QUV_TESTS_OPS_SERVERS_H

#include "slapd_fixture.h"

#include <string>

namespace ops_test {

quv::test::SlapdServer &server();

// Entries of the shared server.
inline const char *const kManyBase = "ou=many,o=example"; // uid=user0000..user0999
inline const char *const kScratch = "ou=scratch,o=example"; // where the updates happen
inline const char *const kAlice = "uid=alice,ou=people,o=example";
inline const char *const kBob = "uid=bob,ou=people,o=example";
inline const int kManyCount = 1000;

// The password-policy server: the default policy (maximum age 3600 s,
// warning 3000 s before expiry, lockout after 2 failures, reported in the
// response control; no grace logins)
// applies to three users with the password policy_password(): "warned"
// changed it 1000 s ago, "expired" long ago, "locker" just now.
quv::test::SlapdServer &policy_server();
const std::string &policy_password();
inline const char *const kWarned = "uid=warned,ou=people,o=example";
inline const char *const kExpired = "uid=expired,ou=people,o=example";
inline const char *const kLocker = "uid=locker,ou=people,o=example";

} // namespace ops_test

#endif
