// The password-policy response control that a server attaches to the
// result of a bind:
//
//   PasswordPolicyResponseValue ::= SEQUENCE {
//       warning [0] CHOICE { timeBeforeExpiration [0] INTEGER,
//                            graceAuthNsRemaining [1] INTEGER } OPTIONAL,
//       error   [1] ENUMERATED OPTIONAL }
//
// The warning is a constructed element (0xA0, what slapd sends) holding the
// choice; some servers write it under the primitive tag 0x80, which is read
// the same way. The error is a primitive element (0x81). Both may be
// present, or neither. Numbers outside the ranges of the control (a warning
// 0 .. maxInt, an error that still indexes a code when 3 is added) are a
// decoding error, never wrapped into another meaning.
#include "internal.h"

#include "libdebug/trace.h"

#include <climits>
#include <cstring>

namespace {

// maxInt of the protocol (RFC 4511): the largest warning number.
constexpr long kMaxInt = 2147483647;

// A big-endian two's complement integer of one to eight bytes.
bool read_integer(const unsigned char *bytes, size_t length, long *value)
{
    if (length == 0 || length > sizeof(int64_t))
        return false;
    uint64_t number = (bytes[0] & 0x80) ? ~uint64_t(0) : 0;
    for (size_t i = 0; i < length; i++)
        number = (number << 8) | bytes[i];
    *value = static_cast<long>(static_cast<int64_t>(number));
    return true;
}

// Decodes one control value; 0 or LDAP_DECODING_ERROR. The outputs are
// written only for the elements that decode.
int decode_value(const struct berval &value, int *errorp, int *warntypep, long *warnvaluep)
{
    quv::ber::Cursor outer(value.bv_val, value.bv_val + value.bv_len);
    ber_tag_t tag;
    const unsigned char *bytes;
    size_t length;
    if (!outer.get_element(&tag, &bytes, &length) || tag != 0x30)
        return LDAP_DECODING_ERROR;
    quv::ber::Cursor sequence(reinterpret_cast<const char *>(bytes), reinterpret_cast<const char *>(bytes) + length);
    while (sequence.remaining() != 0) {
        if (!sequence.get_element(&tag, &bytes, &length))
            return LDAP_DECODING_ERROR;
        long number = 0;
        if (tag == 0xA0 || tag == 0x80) {
            quv::ber::Cursor warning(reinterpret_cast<const char *>(bytes),
                                     reinterpret_cast<const char *>(bytes) + length);
            ber_tag_t choice;
            if (!warning.get_element(&choice, &bytes, &length) || (choice != 0x80 && choice != 0x81) ||
                !read_integer(bytes, length, &number) || number < 0 || number > kMaxInt)
                return LDAP_DECODING_ERROR;
            if (warntypep != nullptr)
                *warntypep = choice == 0x80 ? LDAP_PWDPOLICY_WARN_TIME_BEFORE_EXPIRE : LDAP_PWDPOLICY_WARN_GRACE_LOGINS;
            if (warnvaluep != nullptr)
                *warnvaluep = number;
        } else if (tag == 0x81) {
            if (!read_integer(bytes, length, &number) || number < 0 ||
                number > INT_MAX - LDAP_PWDPOLICY_PASSWORD_EXPIRED)
                return LDAP_DECODING_ERROR;
            if (errorp != nullptr)
                *errorp = static_cast<int>(number) + LDAP_PWDPOLICY_PASSWORD_EXPIRED;
        } else {
            return LDAP_DECODING_ERROR;
        }
    }
    return LDAP_SUCCESS;
}

} // namespace

int ldap_parse_pwdpolicy_control(LDAPControl **ctrls, int *errorp, int *warntypep, long *warnvaluep)
{
    if (errorp != nullptr)
        *errorp = 0;
    if (warntypep != nullptr)
        *warntypep = 0;
    if (warnvaluep != nullptr)
        *warnvaluep = 0;
    int status = LDAP_SUCCESS;
    for (LDAPControl **c = ctrls; c != nullptr && *c != nullptr; c++) {
        const LDAPControl *ctrl = *c;
        if (ctrl->ldctl_oid == nullptr || std::strcmp(ctrl->ldctl_oid, LDAP_CONTROL_PWDPOLICY) != 0 ||
            ctrl->ldctl_value.bv_val == nullptr || ctrl->ldctl_value.bv_len == 0)
            continue;
        status = decode_value(ctrl->ldctl_value, errorp, warntypep, warnvaluep);
    }
    return status;
}
