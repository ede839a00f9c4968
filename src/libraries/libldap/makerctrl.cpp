// Controls and extended-operation request values of the maker's directory
// server (OIDs under 1.3.18.0.2.10): the group control, the chaining audit
// control, two value-less critical controls, and the request values of the
// group evaluation and account status operations. The values are BER
// elements with minimal lengths.
#include "internal.h"

#include "libdebug/trace.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using BerOwner = std::unique_ptr<BerElement, void (*)(BerElement *)>;

// Builds controls and request values for directory operations as heap objects that the caller
// owns. The encoding builders allocate a BER element, print the fields into it and flatten it into
// a separate berval, so the element can go when its owner leaves scope, on success and failure
// alike. Control builders then move that value into a new control, while request builders return
// the berval itself. Failure is a null pointer, or a result code from the two value-less builders.
void free_element(BerElement *ber)
{
    // The 1 frees the element's buffer along with it. A unique_ptr deleter receives just the
    // pointer, hence this wrapper.
    ber_free(ber, 1);
}

BerOwner new_element()
{
    // If the allocation fails the owner holds null, which callers test for; unique_ptr does not
    // run its deleter on null.
    return BerOwner(ber_alloc_t(LBER_USE_DER), free_element);
}

// A new control with a copy of oid, the flattened value of ber and the
// given criticality; the prefix names the builder in the failure traces.
LDAPControl *control_from_element(const char *prefix, const char *oid, BerElement *ber, int iscritical,
                                  bool alloc_trace_has_period)
{
    LDAPControl *ctrl = nullptr;
    int rc = ldap_alloc_control(&ctrl);
    if (rc != LDAP_SUCCESS) {
        // The flag selects trace wording, here and for the oid below; it has no effect on the
        // control.
        if (alloc_trace_has_period)
            LDAP_TRACE(LDAP_TRC_GENERAL, "%s: failed in ldap_alloc_control. rc=%i.\n", prefix, rc);
        else
            LDAP_TRACE(LDAP_TRC_GENERAL, "%s: ldap_alloc_control failed: rc=%i.\n", prefix, rc);
        return nullptr;
    }
    if ((ctrl->ldctl_oid = strdup(oid)) == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "%s: failed to copy the %s.\n", prefix,
                   alloc_trace_has_period ? "oid" : "control oid");
        ldap_control_free(ctrl);
        return nullptr;
    }
    struct berval *value = nullptr;
    if (ber_flatten(ber, &value) == -1) {
        ldap_control_free(ctrl);
        return nullptr;
    }
    // The struct copy hands the bytes to the control, so only the berval shell is freed next.
    // Freeing the bytes too would leave the control with a dangling value.
    ctrl->ldctl_value = *value;
    std::free(value);
    // Whatever nonzero number the caller passes, the control stores exactly 1.
    ctrl->ldctl_iscritical = iscritical ? 1 : 0;
    return ctrl;
}

int value_less_control(LDAPControl **ctrl, const char *oid)
{
    if (ctrl == nullptr)
        return LDAP_PARAM_ERROR;
    // The last argument makes the control critical; the 0 and the null stand for the absent value.
    return ldap_build_control(ctrl, oid, 0, nullptr, 1);
}

struct berval *flatten(BerElement *ber, const char *failure)
{
    struct berval *value = nullptr;
    if (ber_flatten(ber, &value) == -1) {
        // The message goes through "%s", so a percent sign in it would not be taken as a format.
        LDAP_TRACE(LDAP_TRC_GENERAL, "%s", failure);
        return nullptr;
    }
    return value;
}

// A new element for an extended request's value; none (traced) when memory
// runs out.
BerOwner new_request()
{
    BerOwner ber = new_element();
    if (ber == nullptr)
        LDAP_TRACE(LDAP_TRC_GENERAL, "ber_alloc_t failed\n");
    return ber;
}

// The same for a request about the entry entrydn, which must be given.
BerOwner new_entry_request(const char *entrydn)
{
    if (entrydn == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "EntryDN must not be NULL.\n");
        // A null owner needs the deleter type all the same. Callers see null both for a missing
        // name and for failed memory; the trace tells them apart.
        return BerOwner(nullptr, free_element);
    }
    return new_request();
}

} // namespace

LDAPControl *ldap_create_chaining_audit_control(char **values, const char *text, int iscritical)
{
    constexpr const char *name = "ldap_create_chaining_audit_control";
    if (values == nullptr || text == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_create_chaining_audit_control: NULL parameter.\n");
        return nullptr;
    }
    BerOwner ber = new_element();
    if (ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_create_chaining_audit_control: failed in ber_alloc_t.\n");
        return nullptr;
    }
    // An outer sequence holds the sequence of values, then the text. Values "a" and "b" with text
    // "t" give 30 0B 30 06 04 01 61 04 01 62 04 01 74.
    if (ber_printf(ber.get(), "{{v}s}", values, text) == -1) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_create_chaining_audit_control: failed in ber_printf.\n");
        return nullptr;
    }
    return control_from_element(name, LDAP_CONTROL_CHAINING_AUDIT, ber.get(), iscritical, false);
}

LDAPControl *ldap_create_group_control_from_list(char **values, int normalized)
{
    constexpr const char *name = "ldap_create_group_control_from_list";
    // The number is sent as given, so anything but 0 or 1 is refused before encoding.
    if (normalized != 0 && normalized != 1) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_create_group_control_from_list: failed. Invalid Normalized Value:%i.\n",
                   normalized);
        return nullptr;
    }
    BerOwner ber = new_element();
    if (ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_create_group_control_from_list: failed in ber_alloc_t.\n");
        return nullptr;
    }
    // The flag goes out as an ENUMERATED before the list: 1 with the single value "a" gives 30 08
    // 0A 01 01 30 03 04 01 61.
    if (ber_printf(ber.get(), "{e{v}}", normalized, values) == -1) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_create_group_control_from_list: failed in ber_printf.\n");
        return nullptr;
    }
    // The caller has no say in criticality here: the 1 makes this control critical.
    return control_from_element(name, LDAP_CONTROL_GROUP, ber.get(), 1, true);
}

LDAPControl *ldap_create_group_control(const struct berval *value)
{
    // A null pointer with length 0 is accepted as an empty value. The upper bound keeps length + 1
    // below from wrapping round to 0.
    if (value == nullptr || (value->bv_val == nullptr && value->bv_len != 0) || value->bv_len >= SIZE_MAX)
        return nullptr;
    LDAPControl *ctrl = nullptr;
    int rc = ldap_alloc_control(&ctrl);
    if (rc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_create_group_control: failed in ldap_alloc_control. rc=%i.\n", rc);
        return nullptr;
    }
    if ((ctrl->ldctl_oid = strdup(LDAP_CONTROL_GROUP)) == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_create_group_control: failed to copy the oid.\n");
        ldap_control_free(ctrl);
        return nullptr;
    }
    size_t length = static_cast<size_t>(value->bv_len);
    // The extra byte also means an empty value asks for one byte rather than none, so null here
    // can only mean failure.
    if ((ctrl->ldctl_value.bv_val = static_cast<char *>(std::malloc(length + 1))) == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_create_group_control: failed to allocate space for the bv_val.\n");
        ldap_control_free(ctrl);
        return nullptr;
    }
    // An empty value may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (length != 0)
        std::memcpy(ctrl->ldctl_value.bv_val, value->bv_val, length);
    // The terminator is a convenience for string use and is not counted in bv_len.
    ctrl->ldctl_value.bv_val[length] = '\0';
    ctrl->ldctl_value.bv_len = length;
    ctrl->ldctl_iscritical = 1;
    return ctrl;
}

int ldap_create_server_flag25_control(LDAPControl **ctrl)
{
    return value_less_control(ctrl, LDAP_CONTROL_SERVER_FLAG_25);
}

int ldap_create_server_flag26_control(LDAPControl **ctrl)
{
    return value_less_control(ctrl, LDAP_CONTROL_SERVER_FLAG_26);
}

struct berval *ldap_create_group_eval_request(const char *entrydn, char **attrs)
{
    BerOwner ber = new_entry_request(entrydn);
    if (ber == nullptr)
        return nullptr;
    // The sequence stays open here, and whichever branch follows must close it. For "o=x" and the
    // attribute "a" the result is 30 0A 04 03 6F 3D 78 30 03 04 01 61.
    if (ber_printf(ber.get(), "{s", entrydn) == -1) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_create_group_eval_request:first ber_printf failed\n");
        return nullptr;
    }
    if (attrs != nullptr) {
        if (ber_printf(ber.get(), "{v}}", attrs) == -1) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_create_group_eval_request:second ber_printf failed\n");
            return nullptr;
        }
    } else if (ber_printf(ber.get(), "}") == -1) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_create_group_eval_request:third ber_printf failed\n");
        return nullptr;
    }
    return flatten(ber.get(), "ldap_create_group_eval_request:ber_flatten failed\n");
}

struct berval *ldap_create_account_status_request(const char *entrydn)
{
    BerOwner ber = new_entry_request(entrydn);
    if (ber == nullptr)
        return nullptr;
    if (ber_printf(ber.get(), "{s", entrydn) == -1) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_create_account_status_request:first ber_printf failed\n");
        return nullptr;
    }
    // Closes the sequence opened above, which holds just the entry name.
    if (ber_printf(ber.get(), "}") == -1) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_create_account_status_request:second ber_printf failed\n");
        return nullptr;
    }
    return flatten(ber.get(), "ldap_create_account_status_request:ber_flatten failed\n");
}

struct berval *ldap_create_empty_request(void)
{
    BerOwner ber = new_request();
    if (ber == nullptr)
        return nullptr;
    // Nothing is printed into the element first, so the value has no content. Success is still a
    // berval, since null is kept for failure.
    return flatten(ber.get(), "ber_flatten failed\n");
}
