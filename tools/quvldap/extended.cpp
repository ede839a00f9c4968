// quvldap passwd, whoami and compare.
#include <iostream>
#include <memory>

#include "ldif.h"
#include "tool.h"

namespace quvldap {

namespace {

// Carries out three subcommands and turns each server result into text and an exit status. Each
// entry point checks its arguments first, handles a dry run before a Session exists, then sends
// one request, waits for its result and prints. The whoami and passwd operations share one helper
// that sends an extended request and hands back the raw response value, while compare uses its own
// library call. Argument errors are thrown as UsageError, and a result code that means failure
// goes to standard error and becomes the return value.
constexpr char kPasswordModifyOid[] = "1.3.6.1.4.1.4203.1.11.1";
constexpr char kWhoAmIOid[] = "1.3.6.1.4.1.4203.1.11.3";

// The second argument of ber_free also releases the element's buffer, so a Ber owns its bytes as
// well as the element itself.
struct BerDeleter {
    void operator()(BerElement* ber) const { ber_free(ber, 1); }
};
using Ber = std::unique_ptr<BerElement, BerDeleter>;

struct BervalDeleter {
    void operator()(berval* value) const { ber_bvfree(value); }
};
using Berval = std::unique_ptr<berval, BervalDeleter>;

// Sends an extended request and returns its result and response value.
Result extendedOperation(Session& session, const char* oid, const berval* request, const std::string& operation,
                         Berval& response) {
    int msgid = -1;
    const int rc = ldap_extended_operation(session.handle(), oid, request, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) {
        session.fail(operation, rc);
    }
    LDAPMessage* message = nullptr;
    Result result = session.wait(msgid, operation, {}, &message);
    char* responseOid = nullptr;
    berval* data = nullptr;
    // The last argument makes the library free message, so message must not be used after this
    // line. The result code and texts have to be taken out by wait before it.
    ldap_parse_extended_result(session.handle(), message, &responseOid, &data, 1);
    ldap_memfree(responseOid);
    // response now owns the value. It stays null when the server sent none, which is why callers
    // test the pointer before the length.
    response.reset(data);
    return result;
}

}  // namespace

int runWhoami(const Options& options) {
    if (!options.arguments.empty()) {
        throw UsageError{"whoami takes no arguments"};
    }
    if (options.dryRun) {
        std::cerr << "quvldap: whoami (" << kWhoAmIOid << ")\n";
        return 0;
    }
    Session session(options);
    Berval response;
    // The operation is defined without a request value, hence the null request.
    Result result = extendedOperation(session, kWhoAmIOid, nullptr, "whoami", response);
    if (result.code != LDAP_SUCCESS) {
        std::cerr << describe("whoami", result.code, result.matched, result.message) << "\n";
        return result.code;
    }
    // The value is counted bytes, so it is printed by length instead of relying on a terminating
    // zero. An empty or absent identity is the protocol's way of saying that the session is
    // anonymous.
    if (response && response->bv_len > 0) {
        std::cout << std::string_view(response->bv_val, response->bv_len) << "\n";
    } else {
        std::cout << "anonymous\n";
    }
    // Flushing here lets a failed write, such as to a full disk, change the exit status instead of
    // being lost.
    return std::cout.flush() ? 0 : LDAP_LOCAL_ERROR;
}

int runPasswd(const Options& options) {
    if (options.arguments.size() > 1) {
        throw UsageError{"passwd takes at most one user DN"};
    }
    // PasswdModifyRequestValue ::= SEQUENCE { userIdentity [0] OCTET STRING OPTIONAL,
    //   oldPasswd [1] OCTET STRING OPTIONAL, newPasswd [2] OCTET STRING OPTIONAL }
    Ber ber(ber_alloc_t(LBER_USE_DER));
    if (!ber) {
        throw Failure{LDAP_NO_MEMORY, "quvldap: passwd: out of memory"};
    }
    bool ok = ber_start_seq(ber.get(), 0x30) != -1;
    // Once a write fails, ok stays false and the later writes are skipped, so one test after the
    // last step covers the whole encoding.
    auto put = [&](const std::string& value, ber_tag_t tag) {
        ok = ok && ber_put_ostring(ber.get(), value.data(), value.size(), tag) != -1;
    };
    // The tags 0x80, 0x81 and 0x82 are [0], [1] and [2], and must be written in that order. Absent
    // fields are left out: with only the new password "abc" the request is 30 05 82 03 61 62 63,
    // and with nothing given it is the empty sequence 30 00.
    if (!options.arguments.empty()) put(options.arguments[0], 0x80);
    if (options.oldPassword) put(*options.oldPassword, 0x81);
    if (options.newPassword) put(*options.newPassword, 0x82);
    ok = ok && ber_put_seq(ber.get()) != -1;
    berval* flat = nullptr;
    if (!ok || ber_flatten(ber.get(), &flat) != 0) {
        throw Failure{LDAP_ENCODING_ERROR, "quvldap: passwd: cannot encode the request"};
    }
    // ber_flatten allocates a separate berval, so request has its own owner and does not point
    // into ber.
    Berval request(flat);
    // The dry run comes after the encoding, so an encoding failure shows up here too. The message
    // names the user but not the passwords.
    if (options.dryRun) {
        std::cerr << "quvldap: passwd (" << kPasswordModifyOid << ") of "
                  << (options.arguments.empty() ? "the bound identity" : options.arguments[0]) << "\n";
        return 0;
    }
    Session session(options);
    Berval response;
    Result result = extendedOperation(session, kPasswordModifyOid, request.get(), "passwd", response);
    if (result.code != LDAP_SUCCESS) {
        std::cerr << describe("passwd", result.code, result.matched, result.message) << "\n";
        return result.code;
    }
    if (response && response->bv_len > 0) {
        // PasswdModifyResponseValue ::= SEQUENCE { genPasswd [0] OCTET STRING OPTIONAL }
        Ber reader(ber_init(response.get()));
        ber_len_t length = 0;
        char* generated = nullptr;
        // Skipping the sequence tag steps inside it, whereas peeking leaves the [0] tag in place
        // for ber_get_stringa, which reads the tag itself. A response of any other shape prints
        // nothing.
        if (reader && ber_skip_tag(reader.get(), &length) == 0x30 && ber_peek_tag(reader.get(), &length) == 0x80 &&
            ber_get_stringa(reader.get(), &generated) != LBER_DEFAULT && generated != nullptr) {
            std::cout << "New password: " << generated << "\n";
        }
        ldap_memfree(generated);
    }
    return std::cout.flush() ? 0 : LDAP_LOCAL_ERROR;
}

int runCompare(const Options& options) {
    if (options.arguments.size() != 2) {
        throw UsageError{"compare takes a DN and ATTRIBUTE:VALUE (or ATTRIBUTE::BASE64)"};
    }
    const std::string& dn = options.arguments[0];
    const std::string& assertion = options.arguments[1];
    const std::size_t colon = assertion.find(':');
    // A colon at position 0 would leave the attribute name empty.
    if (colon == std::string::npos || colon == 0) {
        throw UsageError{"compare takes ATTRIBUTE:VALUE or ATTRIBUTE::BASE64, not \"" + assertion + "\""};
    }
    const std::string attribute = assertion.substr(0, colon);
    std::string value;
    // compare looks at no more than the characters that are left, so "cn:" is valid and gives an
    // empty value. "cn::SGk=" gives the bytes "Hi", and "cn:a:b" gives "a:b" because only the
    // first colon splits. A space after the colon stays part of the value.
    if (assertion.compare(colon, 2, "::") == 0) {
        if (!ldif::base64Decode(assertion.substr(colon + 2), value)) {
            throw UsageError{"the value after \"::\" is not base64"};
        }
    } else {
        value = assertion.substr(colon + 1);
    }
    if (options.dryRun) {
        std::cerr << "quvldap: compare \"" << dn << "\" " << attribute << "\n";
        return 0;
    }
    Session session(options);
    // The berval borrows value's buffer, so value must stay alive and unchanged while the request
    // is built. The explicit length lets decoded bytes include zeros.
    berval assertedValue{value.size(), value.data()};
    int msgid = -1;
    const int rc = ldap_compare_ext(session.handle(), dn.c_str(), attribute.c_str(), &assertedValue, nullptr,
                                    nullptr, &msgid);
    if (rc != LDAP_SUCCESS) {
        session.fail("compare", rc);
    }
    Result result = session.wait(msgid, "compare");
    if (result.code == LDAP_COMPARE_TRUE || result.code == LDAP_COMPARE_FALSE) {
        std::cout << (result.code == LDAP_COMPARE_TRUE ? "TRUE" : "FALSE") << "\n";
    } else {
        std::cerr << describe("compare", result.code, result.matched, result.message) << "\n";
    }
    // The result code is returned as it is, so neither answer exits with 0: LDAP_COMPARE_FALSE is
    // 5 and LDAP_COMPARE_TRUE is 6.
    return std::cout.flush() ? result.code : LDAP_LOCAL_ERROR;
}

}  // namespace quvldap
