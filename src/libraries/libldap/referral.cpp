// Referral chasing. Until the chaser is built, no referral is followed: the
// chasing entry points send nothing and report that no URL was usable, so a
// referral result reaches the caller as the server sent it and search
// references are dropped when chasing is on. The text rules for unfollowed
// referrals (append_referral) are complete, since the result engine merges
// error texts with them.
#include "internal.h"

#include "libdebug/trace.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <strings.h>

struct LDAPChasedEntry {
    LDAPChasedEntry *next;
    LDAPURLDesc *ludp;
    int state;
};

struct LDAPChased {
    LDAPChased *next;
    LDAPChasedEntry *entries;
    int msgid;
    char *text;
};

namespace {

constexpr const char referral_header[] = "Referral:\n";
constexpr size_t referral_header_length = sizeof(referral_header) - 1;

} // namespace

int chase_v3_referrals(LDAP *ld, LDAPRequest *lr, char **errstrp, int *hadrefp, char **refs)
{
    (void)lr;
    (void)errstrp;
    (void)refs;
    LDAP_TRACE(LDAP_TRC_ERROR, "chase_v3_referrals\n");
    ld->ld_errno = LDAP_SUCCESS;
    if (hadrefp != nullptr)
        *hadrefp = 0;
    return 0;
}

int chase_referrals(LDAP *ld, LDAPRequest *lr, char **errstrp, int *hadrefp)
{
    (void)lr;
    LDAP_TRACE(LDAP_TRC_GENERAL, "chase_referrals: *errstrp: %s\n",
               errstrp != nullptr && *errstrp != nullptr ? *errstrp : "<NULL>");
    ld->ld_errno = LDAP_SUCCESS;
    if (hadrefp != nullptr)
        *hadrefp = 0;
    return 0;
}

int chase_next_v3_referral(LDAP *ld, LDAPRequest *lr, LDAPRequest *origreq, LDAPChased *chased)
{
    (void)ld;
    (void)lr;
    (void)origreq;
    (void)chased;
    LDAP_TRACE(LDAP_TRC_GENERAL, "chase_next_v3_referral\n");
    return 0;
}

int append_referral(LDAP *ld, char **strp, const char *s)
{
    if (s == nullptr)
        return 0;
    try {
        std::string piece(s);
        if (piece.size() > referral_header_length - 1 && strncmp(s, referral_header, referral_header_length) == 0)
            piece.erase(0, referral_header_length);
        std::string text;
        if (*strp == nullptr) {
            text = referral_header + piece;
        } else if (std::strstr(*strp, referral_header) != nullptr) {
            text = std::string(*strp) + "\n" + piece;
        } else {
            text = *strp;
            if (!text.empty())
                text += "\n";
            text += referral_header + piece;
        }
        char *copy = strdup(text.c_str());
        if (copy == nullptr)
            throw std::bad_alloc();
        std::free(*strp);
        *strp = copy;
        return 0;
    } catch (...) {
        std::free(*strp);
        *strp = nullptr;
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
}

void free_chased_referrals(LDAPChased *chased)
{
    while (chased != nullptr) {
        LDAPChased *next = chased->next;
        for (LDAPChasedEntry *entry = chased->entries; entry != nullptr;) {
            LDAPChasedEntry *following = entry->next;
            ldap_free_urldesc(entry->ludp);
            std::free(entry);
            entry = following;
        }
        std::free(chased->text);
        std::free(chased);
        chased = next;
    }
}

LDAPChased *find_chased_referral(LDAPRequest *toplevel, int msgid)
{
    for (LDAPChased *chased = toplevel != nullptr ? toplevel->lr_chased : nullptr; chased != nullptr;
         chased = chased->next)
        if (chased->msgid == msgid)
            return chased;
    return nullptr;
}
