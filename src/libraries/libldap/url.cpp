// LDAP URLs: recognising them, parsing them into an LDAPURLDesc, freeing
// such descriptions, and running the search a URL describes.
//
//   [<][URL:]ldap[s]://[host[:port]][/[dn[?[attrs][?[scope][?filter]]]]][>]
//
// The host may be an IPv6 literal in square brackets. Everything after the
// third '?' is the filter: there is no extensions field. The internal parser
// (used for referrals) leaves what the URL does not say unresolved: port -1
// (ldap) or -2 (ldaps), scope -1, no filter. The public parser fills those
// in with 389 or 636, base and "(objectClass=*)".
//
// The URL is untrusted text (referrals come from servers): it is parsed as a
// bounded string view, and every piece is copied out with its length known.
#include "internal.h"

#include "libdebug/trace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <strings.h>

namespace {

constexpr int port_not_given = -1;
constexpr int ssl_port_not_given = -2;

struct UrlDescFree {
    void operator()(LDAPURLDesc *ludp) const { ldap_free_urldesc(ludp); }
};
using UrlDescPtr = std::unique_ptr<LDAPURLDesc, UrlDescFree>;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Recognises the prefix: an optional '<', an optional "URL:" and the scheme.
// On success *rest is the text after "://", *enclosed tells whether a '<'
// was seen, *ssl whether the scheme is ldaps, and *scheme its length.
bool recognise_prefix(std::string_view url, std::string_view *rest, bool *enclosed, bool *ssl, size_t *scheme_at,
                      size_t *scheme_length)
{
    size_t at = 0;
    *enclosed = false;
    if (!url.empty() && url[0] == '<') {
        *enclosed = true;
        at = 1;
    }
    if (starts_with_ignoring_case(url.substr(at), "URL:"))
        at += 4;
    std::string_view tail = url.substr(at);
    if (starts_with_ignoring_case(tail, "ldap://")) {
        *ssl = false;
        *scheme_length = 4;
    } else if (starts_with_ignoring_case(tail, "ldaps://")) {
        *ssl = true;
        *scheme_length = 5;
    } else {
        return false;
    }
    *scheme_at = at;
    *rest = tail.substr(*scheme_length + 3);
    return true;
}

// Percent-decoding: "%" and the two characters after it become one byte; a
// '%' without two characters after it ends the text. The two characters are
// not checked: one that is not a hexadecimal digit counts as 0.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (text.size() - i < 3)
            break;
        int high = std::max(0, hex_digit_value(text[i + 1]));
        int low = std::max(0, hex_digit_value(text[i + 2]));
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // A decoded zero byte ends the C string the piece becomes.
    size_t zero = out.find('\0');
    if (zero != std::string::npos)
        out.resize(zero);
    return out;
}

// A port: decimal digits only (none gives 0). Ports above 65535 are refused
// like non-numeric ones, so that no digit string can overflow.
bool parse_port(std::string_view text, int *port)
{
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        if (value > 65535)
            return false;
    }
    *port = static_cast<int>(value);
    return true;
}

// Splits text at the first c: *head is before it, the result after it (or
// none when c does not occur, with *found false).
std::string_view split_at(std::string_view text, char c, std::string_view *head, bool *found)
{
    size_t at = text.find(c);
    if (at == std::string_view::npos) {
        *head = text;
        *found = false;
        return {};
    }
    *head = text.substr(0, at);
    *found = true;
    return text.substr(at + 1);
}

int parse_internal(const char *url, LDAPURLDesc **ludpp)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_url_parse_internal(%s)\n", url != nullptr ? url : "(null)");
    if (ludpp == nullptr)
        return LDAP_PARAM_ERROR;
    *ludpp = nullptr;
    UrlDescPtr desc(static_cast<LDAPURLDesc *>(std::calloc(1, sizeof(LDAPURLDesc))));
    if (desc == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_url_parse_internal: No memory for LDAPURLDesc\n");
        return LDAP_URL_ERR_MEM;
    }
    std::string_view text = url != nullptr ? std::string_view(url) : std::string_view();
    std::string_view rest;
    bool enclosed = false;
    bool ssl = false;
    size_t scheme_at = 0;
    size_t scheme_length = 0;
    if (url == nullptr || !recognise_prefix(text, &rest, &enclosed, &ssl, &scheme_at, &scheme_length)) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_url_parse_internal: Not an LDAP URL\n");
        return LDAP_URL_ERR_NOTLDAP;
    }
    desc->lud_scheme = copy_string(text.substr(scheme_at, scheme_length));
    if (desc->lud_scheme == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_url_parse_internal: No memory for copy of url\n");
        return LDAP_URL_ERR_MEM;
    }
    if (enclosed && !rest.empty() && rest.back() == '>')
        rest.remove_suffix(1);
    desc->lud_scope = -1;

    bool found = false;
    std::string_view hostport;
    std::string_view dnpart = split_at(rest, '/', &hostport, &found);

    std::string host;
    int port = ssl ? ssl_port_not_given : port_not_given;
    size_t bracket = hostport.find(']');
    if (bracket != std::string_view::npos) {
        std::string_view after = hostport.substr(bracket + 1);
        std::string_view inside = hostport.substr(0, bracket);
        if (!after.empty() && after[0] == ':' && !parse_port(after.substr(1), &port))
            return LDAP_INVALID_SYNTAX;
        size_t open = inside.find('[');
        if (open != std::string_view::npos)
            inside = inside.substr(open + 1);
        host = std::string(inside);
    } else {
        size_t colon = hostport.find(':');
        if (colon != std::string_view::npos) {
            if (!parse_port(hostport.substr(colon + 1), &port))
                return LDAP_INVALID_SYNTAX;
            host = std::string(hostport.substr(0, colon));
        } else {
            host = std::string(hostport);
        }
    }
    // An IPv6 literal keeps its colons as they are; other hosts may be
    // percent-encoded.
    if (host.find(':') == std::string::npos)
        host = percent_decode(host);
    desc->lud_port = port;

    std::string_view dn;
    std::string_view attrs_text;
    std::string_view scope_text;
    std::string_view filter_text;
    if (found) {
        std::string_view tail = split_at(dnpart, '?', &dn, &found);
        if (found) {
            tail = split_at(tail, '?', &attrs_text, &found);
            if (found) {
                filter_text = split_at(tail, '?', &scope_text, &found);
            }
        }
    }
    if (!scope_text.empty()) {
        std::string scope(scope_text);
        if (strcasecmp(scope.c_str(), "one") == 0) {
            desc->lud_scope = LDAP_SCOPE_ONELEVEL;
        } else if (strcasecmp(scope.c_str(), "base") == 0) {
            desc->lud_scope = LDAP_SCOPE_BASE;
        } else if (strcasecmp(scope.c_str(), "sub") == 0) {
            desc->lud_scope = LDAP_SCOPE_SUBTREE;
        } else {
            LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_url_parse_internal: bad scope=%s\n", scope.c_str());
            return LDAP_URL_ERR_BADSCOPE;
        }
    }

    if (!attrs_text.empty()) {
        size_t count = 1;
        for (char c : attrs_text)
            count += c == ',';
        desc->lud_attrs = static_cast<char **>(std::calloc(count + 1, sizeof(char *)));
        if (desc->lud_attrs == nullptr) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_url_parse_internal: No memory for attrs array\n");
            return LDAP_URL_ERR_MEM;
        }
        std::string_view piece;
        std::string_view left = attrs_text;
        for (size_t i = 0; i < count; i++) {
            left = split_at(left, ',', &piece, &found);
            desc->lud_attrs[i] = copy_string(percent_decode(piece));
            if (desc->lud_attrs[i] == nullptr) {
                LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_url_parse_internal: No memory for lud_attrs[%d]\n",
                           static_cast<int>(i));
                return LDAP_URL_ERR_MEM;
            }
        }
    }
    if (!dn.empty() && (desc->lud_dn = copy_string(percent_decode(dn))) == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_url_parse_internal: strdup for lud_dn failed\n");
        return LDAP_URL_ERR_MEM;
    }
    if (!filter_text.empty() && (desc->lud_filter = copy_string(percent_decode(filter_text))) == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_url_parse_internal: strdup for lud_filter failed\n");
        return LDAP_URL_ERR_MEM;
    }
    if (!host.empty() && (desc->lud_host = copy_string(host)) == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_url_parse_internal: strdup for lud_host failed\n");
        return LDAP_URL_ERR_MEM;
    }
    *ludpp = desc.release();
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_url_parse_internal: return(SUCCESS)\n");
    return LDAP_SUCCESS;
}

// Sends the search a URL describes; the message id or -1.
int url_search(LDAP *ld, const char *url, int attrsonly)
{
    if (url == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return -1;
    }
    LDAPURLDesc *raw = nullptr;
    if (ldap_url_parse(url, &raw) != LDAP_SUCCESS) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return -1;
    }
    UrlDescPtr desc(raw);
    BerElement *ber = ldap_build_search_req(ld, desc->lud_dn, desc->lud_scope, desc->lud_filter, desc->lud_attrs,
                                            attrsonly);
    if (ber == nullptr)
        return -1;
    int msgid = ld->ld_msgid;
    auto *server = static_cast<LDAPServer *>(std::calloc(1, sizeof(LDAPServer)));
    const char *host = desc->lud_host != nullptr ? desc->lud_host : ld->ld_defhost;
    if (server == nullptr || host == nullptr || (server->lsrv_host = strdup(host)) == nullptr) {
        std::free(server);
        ber_free(ber, 1);
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
    server->lsrv_port = desc->lud_host != nullptr ? desc->lud_port : ld->ld_defport;
    return send_server_request(ld, ber, msgid, nullptr, server, nullptr, LDAP_BIND_SYNCHRONOUS);
}

int url_search_st(LDAP *ld, const char *url, int attrsonly, struct timeval *timeout, LDAPMessage **res)
{
    *res = nullptr;
    int msgid = url_search(ld, url, attrsonly);
    if (msgid == -1)
        return ld->ld_errno;
    return wait_for_search_result(ld, msgid, timeout, res);
}

} // namespace

int ldap_url_parse_internal(const char *url, LDAPURLDesc **ludpp)
{
    try {
        return parse_internal(url, ludpp);
    } catch (const std::bad_alloc &) {
        return LDAP_URL_ERR_MEM;
    }
}

int ldap_is_ldap_url(const char *url)
{
    if (url == nullptr)
        return 0;
    std::string_view rest;
    bool enclosed;
    bool ssl;
    size_t at;
    size_t length;
    return recognise_prefix(url, &rest, &enclosed, &ssl, &at, &length) ? 1 : 0;
}

int ldap_url_parse(const char *url, LDAPURLDesc **ludpp)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_url_parse(%s)\n", url != nullptr ? url : "(null)");
    int rc = ldap_url_parse_internal(url, ludpp);
    if (rc != LDAP_SUCCESS)
        return rc;
    LDAPURLDesc *desc = *ludpp;
    if (desc->lud_port == port_not_given)
        desc->lud_port = LDAP_PORT;
    else if (desc->lud_port == ssl_port_not_given)
        desc->lud_port = LDAPS_PORT;
    if (desc->lud_scope == -1)
        desc->lud_scope = LDAP_SCOPE_BASE;
    if (desc->lud_filter == nullptr && (desc->lud_filter = strdup("(objectClass=*)")) == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_url_parse: strdup for default filter failed\n");
        ldap_free_urldesc(desc);
        *ludpp = nullptr;
        return LDAP_URL_ERR_MEM;
    }
    return LDAP_SUCCESS;
}

void ldap_free_urldesc(LDAPURLDesc *ludp)
{
    if (ludp == nullptr)
        return;
    std::free(ludp->lud_scheme);
    std::free(ludp->lud_host);
    std::free(ludp->lud_dn);
    if (ludp->lud_attrs != nullptr) {
        for (char **attr = ludp->lud_attrs; *attr != nullptr; attr++)
            std::free(*attr);
        std::free(ludp->lud_attrs);
    }
    std::free(ludp->lud_filter);
    std::free(ludp->lud_string);
    std::free(ludp);
}

int ldap_url_search(LDAP *ld, const char *url, int attrsonly)
{
    SessionGuard guard(ld);
    if (!guard.locked())
        return -1;
    try {
        return url_search(ld, url, attrsonly);
    } catch (const std::bad_alloc &) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
}

int ldap_url_search_s(LDAP *ld, const char *url, int attrsonly, LDAPMessage **res)
{
    return ldap_url_search_st(ld, url, attrsonly, nullptr, res);
}

int ldap_url_search_st(LDAP *ld, const char *url, int attrsonly, struct timeval *timeout, LDAPMessage **res)
{
    if (url == nullptr || res == nullptr)
        return LDAP_PARAM_ERROR;
    *res = nullptr;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    try {
        return url_search_st(ld, url, attrsonly, timeout, res);
    } catch (const std::bad_alloc &) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return LDAP_NO_MEMORY;
    }
}
