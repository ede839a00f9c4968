// Server-side sorting (RFC 2891): key lists from their text form, the sort
// request control built from a key list, and the sort response control.
#include "internal.h"

#include "libdebug/trace.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Works on a partly built key too: keys come from calloc, so strings not yet set are null and free
// ignores them.
void free_key(LDAPsortkey *key)
{
    if (key == nullptr)
        return;
    std::free(key->attributeType);
    std::free(key->orderingRule);
    std::free(key);
}

// Only the space separates keys; a tab or comma becomes part of the word.
bool is_separator(char c)
{
    return c == ' ';
}

// Reads one key of the text form "[-]attribute[:rule]"; false when the
// attribute or a rule introduced by ':' is empty.
bool parse_key(std::string_view word, std::string_view *attribute, std::string_view *rule, bool *reverse)
{
    *reverse = false;
    if (!word.empty() && word[0] == '-') {
        *reverse = true;
        word.remove_prefix(1);
    }
    size_t colon = word.find(':');
    *attribute = word.substr(0, colon);
    *rule = colon == std::string_view::npos ? std::string_view() : word.substr(colon + 1);
    return !attribute->empty() && (colon == std::string_view::npos || !rule->empty());
}

LDAPControl *find_control(LDAPControl **ctrls, const char *oid)
{
    // The array must end with a null pointer. The first control with a matching OID wins, and
    // entries without an OID are passed over.
    for (LDAPControl **c = ctrls; *c != nullptr; c++)
        if ((*c)->ldctl_oid != nullptr && std::strcmp((*c)->ldctl_oid, oid) == 0)
            return *c;
    return nullptr;
}

} // namespace

int ldap_create_sort_keylist(LDAPsortkey ***keys, const char *text)
{
    if (keys == nullptr)
        return LDAP_PARAM_ERROR;
    *keys = nullptr;
    if (text == nullptr)
        return LDAP_PARAM_ERROR;
    try {
        // The views point into text and own nothing; the key strings are copied from them further
        // down.
        std::vector<std::string_view> words;
        std::string_view rest(text);
        while (!rest.empty()) {
            while (!rest.empty() && is_separator(rest[0]))
                rest.remove_prefix(1);
            size_t end = 0;
            while (end < rest.size() && !is_separator(rest[end]))
                end++;
            // Trailing spaces leave an empty remainder, which must not count as a key.
            if (end != 0)
                words.push_back(rest.substr(0, end));
            rest.remove_prefix(end);
        }
        if (words.empty())
            return LDAP_PARAM_ERROR;
        // The extra zeroed slot is the list's terminator. Since calloc clears the others as well,
        // ldap_free_sort_keylist can release a half-filled list, stopping at the first slot not
        // yet set.
        auto **list = static_cast<LDAPsortkey **>(std::calloc(words.size() + 1, sizeof(LDAPsortkey *)));
        if (list == nullptr)
            return LDAP_NO_MEMORY;
        for (size_t i = 0; i < words.size(); i++) {
            std::string_view attribute;
            std::string_view rule;
            bool reverse;
            if (!parse_key(words[i], &attribute, &rule, &reverse)) {
                ldap_free_sort_keylist(list);
                return LDAP_PARAM_ERROR;
            }
            auto *key = static_cast<LDAPsortkey *>(std::calloc(1, sizeof(LDAPsortkey)));
            // The key goes into the list before its strings are copied, so that freeing the list
            // on failure also frees this key and whatever it already holds.
            list[i] = key;
            if (key == nullptr || (key->attributeType = copy_string(attribute)) == nullptr ||
                (!rule.empty() && (key->orderingRule = copy_string(rule)) == nullptr)) {
                ldap_free_sort_keylist(list);
                return LDAP_NO_MEMORY;
            }
            key->reverseOrder = reverse ? 1 : 0;
        }
        *keys = list;
        return LDAP_SUCCESS;
    } catch (const std::bad_alloc &) {
        return LDAP_NO_MEMORY;
    }
}

// Releases the keys, their strings and the array itself, up to the first null entry. Both the
// caller of ldap_create_sort_keylist and its own error paths depend on that order: keys first,
// array last.
void ldap_free_sort_keylist(LDAPsortkey **keys)
{
    if (keys == nullptr)
        return;
    for (LDAPsortkey **key = keys; *key != nullptr; key++)
        free_key(*key);
    std::free(keys);
}

// Encodes the keys as a SEQUENCE of one SEQUENCE per key, then wraps the bytes in a control. Only
// the character 'T' makes the control critical; any other value, 1 included, does not. *ctrl is
// cleared before the encoding starts.
int ldap_create_sort_control(LDAP *ld, LDAPsortkey **keys, char iscritical, LDAPControl **ctrl)
{
    if (ld == nullptr || keys == nullptr || ctrl == nullptr)
        return LDAP_PARAM_ERROR;
    *ctrl = nullptr;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    BerElement *ber = alloc_ber_with_options(ld);
    if (ber == nullptr)
        return LDAP_NO_MEMORY;
    // From here every return path frees the encoder together with its buffer.
    std::unique_ptr<BerElement, void (*)(BerElement *)> owner(ber, [](BerElement *b) { ber_free(b, 1); });
    bool ok = ber_printf(ber, "{") != -1;
    // Once a write fails, ok stays false and the remaining writes are skipped, leaving a single
    // error exit after the loop. A list without keys yields an empty outer SEQUENCE.
    for (LDAPsortkey **key = keys; ok && *key != nullptr; key++) {
        const char *attribute = (*key)->attributeType != nullptr ? (*key)->attributeType : "";
        ok = ber_printf(ber, "{s", attribute) != -1;
        // The "t" format replaces the tag of the next item: 0x80 is context tag [0] for the rule,
        // 0x81 is [1] for the reverse flag. The flag is left out when false, so "-cn" becomes {
        // "cn", [1] TRUE } and "cn" just { "cn" }.
        if (ok && (*key)->orderingRule != nullptr)
            ok = ber_printf(ber, "ts", static_cast<ber_tag_t>(0x80), (*key)->orderingRule) != -1;
        if (ok && (*key)->reverseOrder)
            ok = ber_printf(ber, "tb", static_cast<ber_tag_t>(0x81), 1) != -1;
        ok = ok && ber_printf(ber, "}") != -1;
    }
    if (!ok || ber_printf(ber, "}") == -1) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        return LDAP_ENCODING_ERROR;
    }
    struct berval *value = nullptr;
    if (ber_flatten(ber, &value) == -1) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "Error: ber_flatten failed for sortkey %s\n",
                   keys[0] != nullptr && keys[0]->attributeType != nullptr ? keys[0]->attributeType : "(null)");
        ld->ld_errno = LDAP_ENCODING_ERROR;
        return LDAP_ENCODING_ERROR;
    }
    int rc = ldap_build_control(ctrl, LDAP_CONTROL_SORTREQUEST, value->bv_len, value->bv_val, iscritical == 'T');
    // The flattened value belongs to this function and is freed whether or not the control could
    // be built.
    ber_bvfree(value);
    if (rc != LDAP_SUCCESS)
        ld->ld_errno = rc;
    return rc;
}

// The response is SEQUENCE { sortResult ENUMERATED, attributeType [0]
// AttributeDescription OPTIONAL }. The result is also accepted as an
// INTEGER, and the attribute as an OCTET STRING, which some servers send.
int ldap_parse_sort_control(LDAP *ld, LDAPControl **ctrls, unsigned long *result, char **attribute)
{
    // Argument errors return before the outputs are touched. After the lock is held they are reset
    // to 0 and null, and they are filled in only once the whole response has been decoded.
    if (ld == nullptr || ctrls == nullptr || result == nullptr || attribute == nullptr)
        return LDAP_PARAM_ERROR;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    *result = 0;
    *attribute = nullptr;
    LDAPControl *ctrl = find_control(ctrls, LDAP_CONTROL_SORTRESPONSE);
    if (ctrl == nullptr) {
        ld->ld_errno = LDAP_CONTROL_NOT_FOUND;
        return LDAP_CONTROL_NOT_FOUND;
    }
    const char *data = ctrl->ldctl_value.bv_val;
    // A control without a value gives an empty range instead of arithmetic on a null pointer.
    quv::ber::Cursor value(data, data != nullptr ? data + ctrl->ldctl_value.bv_len : nullptr);
    ber_tag_t tag;
    const unsigned char *bytes;
    size_t length;
    if (!value.get_element(&tag, &bytes, &length) || tag != 0x30 || length == 0) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return LDAP_DECODING_ERROR;
    }
    // The second cursor covers only the contents of the SEQUENCE, so an element cannot be read
    // from bytes that follow it.
    quv::ber::Cursor sequence(reinterpret_cast<const char *>(bytes), reinterpret_cast<const char *>(bytes) + length);
    if (!sequence.get_element(&tag, &bytes, &length) || (tag != 0x0A && tag != 0x02) || length == 0 ||
        length > sizeof(uint64_t)) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return LDAP_DECODING_ERROR;
    }
    // Starting from all ones when the top bit is set sign-extends the two's complement value. The
    // byte 0x35 gives 53, the bytes 00 80 give 128, and a lone FF gives all ones. The length limit
    // of 8 checked above keeps the shifts from losing bytes.
    uint64_t code = (bytes[0] & 0x80) ? ~uint64_t(0) : 0;
    for (size_t i = 0; i < length; i++)
        code = (code << 8) | bytes[i];
    char *name = nullptr;
    // The attribute is optional: when nothing remains, name stays null and the call still
    // succeeds.
    if (sequence.remaining() != 0) {
        if (!sequence.get_element(&tag, &bytes, &length) || (tag != 0x04 && tag != 0x80)) {
            ld->ld_errno = LDAP_DECODING_ERROR;
            return LDAP_DECODING_ERROR;
        }
        // BER strings carry a length and no terminating NUL, so the copy is made from an explicit
        // pointer and length.
        name = copy_string(std::string_view(reinterpret_cast<const char *>(bytes), length));
        if (name == nullptr) {
            ld->ld_errno = LDAP_NO_MEMORY;
            return LDAP_NO_MEMORY;
        }
    }
    *result = static_cast<unsigned long>(code);
    *attribute = name;
    return LDAP_SUCCESS;
}
