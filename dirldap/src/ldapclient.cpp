// One LDAP session, reached through a driver table bound from a library
// loaded by path or to the built-in client library.
#include "ldapclient.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "ldapsearch.h"
#include "ldaptrace.h"
#include "tavdir.h"
#include "tavlib.h"

namespace {

constexpr int kNoConnectionCode = 576002;
constexpr int kDriverCode = 576001;
constexpr int kSearchCode = 576004;
constexpr int kBindRefusedCode = 576009;

// The classic result code of a bad argument to an LDAP routine.
constexpr int kParameterError = 89;
constexpr int kServerDown = 81;
constexpr int kConnectError = 91;

// The time limit of connects, binds and searches unless the host sets one.
constexpr double kDefaultTimeLimitSeconds = 30;
constexpr double kLargestTimeLimitSeconds = 86400;
constexpr char kTimeLimitVariable[] = "QUV_LDAP_PLUGIN_TIMEOUT";

double seconds(const struct timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct timeval now() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return {static_cast<time_t>(micro / 1000000), static_cast<suseconds_t>(micro % 1000000)};
}

// " (timed out after N s)", the words a host finds in an expired call's
// message.
std::string timedOutText(const struct timeval& limit) {
    std::ostringstream text;
    text << " (timed out after " << seconds(limit) << " s)";
    return text.str();
}

// How each slot of the driver table is resolved from a driver library:
// its name, its place in the table and the record written when the library
// lacks it.
struct DriverSlot {
    const char* name;
    std::size_t offset;
    const char* missingRecord;
};

#define DRIVER_SLOT(name, record) {#name, offsetof(LDAPDriverTable, name), record}

// The required slots, resolved in this order.
const DriverSlot kRequiredSlots[] = {
    DRIVER_SLOT(ldap_init, "ldap_init symbol not defined in library"),
    DRIVER_SLOT(ldap_msgfree, "ldap_msgfree symbol not defined in library"),
    DRIVER_SLOT(ldap_err2string, "ldap_err2string symbol not defined in library"),
    DRIVER_SLOT(ldap_set_option, "ldap_set_option symbol not defined in library"),
    DRIVER_SLOT(ldap_simple_bind_s, "ldap_simple_bind_s symbol not defined in library"),
    DRIVER_SLOT(ldap_unbind, "ldap_unbind symbol not defined in library"),
    DRIVER_SLOT(ldap_search_st, "ldap_search_st symbol not defined in library"),
    DRIVER_SLOT(ldap_url_search_st, "ldap_url_search_st symbol not defined in library"),
    DRIVER_SLOT(ldap_url_parse, "ldap_url_parse symbol not defined in library"),
    DRIVER_SLOT(ldap_free_urldesc, "ldap_free_urldesc symbol not defined in library"),
    DRIVER_SLOT(ldap_count_entries, "ldap_count_entries  symbol not defined in library"),
    DRIVER_SLOT(ldap_add_s, "ldap_add_s  symbol not defined in library"),
    DRIVER_SLOT(ldap_delete_s, "ldap_delete_s  symbol not defined in library"),
    DRIVER_SLOT(ldap_modify_s, "ldap_modify_s  symbol not defined in library"),
    DRIVER_SLOT(ldap_modrdn_s, "ldap_modrdn_s  symbol not defined in library"),
    DRIVER_SLOT(ldap_first_entry, "ldap_first_entry  symbol not defined in library"),
    DRIVER_SLOT(ldap_next_entry, "ldap_next_entry  symbol not defined in library"),
    DRIVER_SLOT(ldap_get_dn, "ldap_get_dn  symbol not defined in library"),
    DRIVER_SLOT(ldap_memfree, "ldap_memfree  symbol not defined in library"),
    DRIVER_SLOT(ldap_first_attribute, "ldap_first_attribute  symbol not defined in library"),
    DRIVER_SLOT(ldap_next_attribute, "ldap_next_attribute  symbol not defined in library"),
    DRIVER_SLOT(ldap_get_values_len, "ldap_get_values_len  symbol not defined in library"),
    DRIVER_SLOT(ldap_value_free_len, "ldap_value_free_len  symbol not defined in library"),
};

// The optional slots, resolved after the required ones in this order.
const DriverSlot kOptionalSlots[] = {
    DRIVER_SLOT(ldap_ber_free, "Warning: ldap_ber_free not defined in library - Window implementation?"),
    DRIVER_SLOT(ldap_get_errno, "Warning: ldap_get_errno not defined in library - Window implementation?"),
};

#undef DRIVER_SLOT

static_assert(std::size(kRequiredSlots) + std::size(kOptionalSlots) == kDriverSlotCount);

// Resolves one slot; false when the library lacks the function.
bool resolveSlot(void* library, LDAPDriverTable& table, const DriverSlot& slot) {
    void* address = nullptr;
    if (tav_get_func_address(library, slot.name, &address) != 0 || address == nullptr) {
        return false;
    }
    // Function pointers and object pointers have one representation on the
    // platforms with dynamic loading; the slot takes the address as it is.
    std::memcpy(reinterpret_cast<unsigned char*>(&table) + slot.offset, &address, sizeof address);
    return true;
}

// Overwrites a password copy in a way the compiler may not drop.
void wipe(char* bytes, std::size_t length) {
    volatile char* p = bytes;
    for (std::size_t i = 0; i < length; ++i) {
        p[i] = 0;
    }
}

// A zero-terminated copy of counted password bytes, wiped and released
// however the scope is left.
class PasswordCopy {
public:
    explicit PasswordCopy(const TAVASNCBuffer& password) : m_length(password.length) {
        m_text = new char[m_length + 1];
        if (m_length > 0) {
            std::memcpy(m_text, password.data, m_length);
        }
        m_text[m_length] = '\0';
    }
    ~PasswordCopy() {
        wipe(m_text, m_length + 1);
        delete[] m_text;
    }
    PasswordCopy(const PasswordCopy&) = delete;
    PasswordCopy& operator=(const PasswordCopy&) = delete;
    const char* text() const { return m_text; }

private:
    std::size_t m_length;
    char* m_text;
};

}  // namespace

LDAPClient::LDAPClient(const TAVConstString& host_, const TAVConstString& driverPath, int port_, int version_)
    : host(host_), port(port_), version(version_) {
    LDAP_TRACE_SCOPE("LDAPClient(" << host << " , " << port << " , " << version << " )");
    connectDynamic(driverPath);
}

LDAPClient::~LDAPClient() {
    LDAP_TRACE_SCOPE("~LDAPClient()");
    releaseResult();
    closeURLSession();
    logout(1);
    if (driverLibrary != nullptr) {
        tav_free_library(driverLibrary);
        driverLibrary = nullptr;
    }
}

void LDAPClient::connectDynamic(const TAVConstString& driverPath) {
    LDAP_TRACE_SCOPE("LDAPClient::connectDynamic(  Driver Path: " << driverPath << " )");
    if (driverPath.length() == 0) {
#if QUV_PLUGIN_BUILTIN_DRIVER
        bindBuiltinDriver(driver, extras);
        return;
#else
        // This build has no built-in driver: an empty path fails as a
        // driver library that cannot be loaded.
        LDAP_TRACE_ERROR("Failed to open LDAP shared library client");
        driverLibrary = nullptr;
        throw TAVDIRException(__FILE__, __LINE__, kDriverCode, "");
#endif
    }

    if (tav_load_library(driverPath.data(), &driverLibrary) != 0 || driverLibrary == nullptr) {
        LDAP_TRACE_ERROR("Failed to open LDAP shared library client");
        driverLibrary = nullptr;
        throw TAVDIRException(__FILE__, __LINE__, kDriverCode, "");
    }

    for (const DriverSlot& slot : kRequiredSlots) {
        if (!resolveSlot(driverLibrary, driver, slot)) {
            tav_free_library(driverLibrary);
            driverLibrary = nullptr;
            driver = LDAPDriverTable{};
            LDAP_TRACE_ERROR(slot.missingRecord);
            throw TAVDIRException(__FILE__, __LINE__, kDriverCode, "");
        }
    }
    for (const DriverSlot& slot : kOptionalSlots) {
        if (!resolveSlot(driverLibrary, driver, slot)) {
            LDAP_TRACE_ERROR(slot.missingRecord);
        }
    }
    // Beyond the table: a driver without it keeps a dropped session's
    // resources (as drivers always did), so its absence is no warning.
    void* address = nullptr;
    if (tav_get_func_address(driverLibrary, "ldap_destroy", &address) == 0 && address != nullptr) {
        std::memcpy(&extras.ldap_destroy, &address, sizeof address);
    }
}

struct timeval LDAPClient::configuredTimeLimit() {
    double limit = kDefaultTimeLimitSeconds;
    if (const char* text = std::getenv(kTimeLimitVariable); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        if (end != text && *end == '\0' && std::isfinite(value) && value > 0 && value <= kLargestTimeLimitSeconds) {
            limit = value;
        } else {
            LDAP_TRACE_ERROR("Warning: " << kTimeLimitVariable << "=" << text
                                         << " is not a number of seconds from 0 to 86400; " << limit << " used");
        }
    }
    const auto micro = static_cast<long long>(std::llround(limit * 1e6));
    return {static_cast<time_t>(micro / 1000000), static_cast<suseconds_t>(micro % 1000000)};
}

ldapapi::LDAP* LDAPClient::openSession(const char* hostText) {
    ldapapi::LDAP* session = driver.ldap_init(hostText, port);
    if (session != nullptr) {
        driver.ldap_set_option(session, ldapapi::kOptionProtocolVersion, &version);
        // Drivers that do not know an option refuse it; the search limit
        // below still holds for them.
        driver.ldap_set_option(session, ldapapi::kOptionNetworkTimeout, &timeLimit);
        driver.ldap_set_option(session, ldapapi::kOptionTimeout, &timeLimit);
    }
    return session;
}

void LDAPClient::dropSession(ldapapi::LDAP*& session) {
    if (session == nullptr) {
        return;
    }
    if (extras.ldap_destroy != nullptr) {
        extras.ldap_destroy(session);
    }
    if (lastSession == session) {
        lastSession = nullptr;
    }
    session = nullptr;
}

void LDAPClient::closeURLSession() {
    if (urlSession != nullptr) {
        if (lastSession == urlSession) {
            lastSession = nullptr;
        }
        driver.ldap_unbind(urlSession);
        urlSession = nullptr;
    }
}

bool LDAPClient::timedOut(int code, const struct timeval& start) const {
    if (code == ldapapi::kResultTimeout) {
        return true;
    }
    // A connection attempt that expired is reported as an unreachable
    // server; the time spent tells the two apart.
    return (code == kServerDown || code == kConnectError) &&
           seconds(now()) - seconds(start) >= seconds(timeLimit) * 0.95;
}

int LDAPClient::login(const char* userDN, const char* password) {
    LDAP_TRACE_SCOPE("LDAPClient::login(" << ldapTraceText(userDN) << ")");

    ld = openSession(host.data());
    lastSession = ld;
    rcIsOwn = false;
    if (ld == nullptr) {
        std::ostringstream message;
        message << "Cannot open connection to LDAP server:  " << host << ":" << port
                << ".  ldap_init() returned " << errorString(0);
        throw TAVDIRException(__FILE__, __LINE__, kNoConnectionCode, message.str());
    }

    // A client for URL searches only opens its session; the searches name
    // their own servers.
    if (host.compare("URI") == 0 || host.compare("uri") == 0) {
        return 0;
    }

    const struct timeval start = now();
    rc = driver.ldap_simple_bind_s(ld, userDN, password);
    if (rc == 0) {
        return 0;
    }

    std::ostringstream message;
    message << "Cannot bind to LDAP server, " << host << " userDN=" << ldapTraceText(userDN)
            << " ldap_simple_bind() rc=" << rc << ". " << errorString(0);
    if (timedOut(rc, start)) {
        message << timedOutText(timeLimit);
    }
    driver.ldap_unbind(ld);
    lastSession = nullptr;
    ld = nullptr;
    const int code = (rc == 32 || rc == 49) ? kBindRefusedCode : kNoConnectionCode;
    throw TAVDIRException(__FILE__, __LINE__, code, message.str());
}

int LDAPClient::login(const TAVConstString& userDN, const TAVASNCBuffer& password) {
    PasswordCopy passwordCopy(password);
    std::unique_ptr<char[]> dn(new char[userDN.length() + 1]);
    userDN.asCString(dn.get(), userDN.length() + 1);
    return login(dn.get(), passwordCopy.text());
}

int LDAPClient::login(const TAVConstString& host_, int port_, const TAVConstString& userDN,
                      const TAVASNCBuffer& password) {
    host = host_;
    port = port_;
    logout(1);
    return login(userDN, password);
}

int LDAPClient::logout(int unbind) {
    LDAP_TRACE_SCOPE("LDAPClient::logout()");
    if (unbind != 0 && ld != nullptr) {
        rc = driver.ldap_unbind(ld);
        rcIsOwn = true;
        if (lastSession == ld) {
            lastSession = nullptr;
        }
        ld = nullptr;
    }
    dropSession(ld);
    return 0;
}

int LDAPClient::openForURI() {
    if (ld != nullptr) {
        return 1;
    }
    ld = openSession(nullptr);
    return ld != nullptr ? 1 : 0;
}

int LDAPClient::getErrno() const {
    if (!rcIsOwn && driver.ldap_get_errno != nullptr && lastSession != nullptr) {
        return driver.ldap_get_errno(lastSession);
    }
    return rc;
}

const char* LDAPClient::errorString(int code) const {
    if (code == 0) {
        code = getErrno();
    }
    const char* text = driver.ldap_err2string != nullptr ? driver.ldap_err2string(code) : nullptr;
    return text != nullptr ? text : "";
}

void LDAPClient::releaseResult() {
    if (result != nullptr) {
        driver.ldap_msgfree(result);
        result = nullptr;
    }
    currentEntry = nullptr;
}

int LDAPClient::search(const char* base, int scope, const char* filter, char** attrs, int attrsonly) {
    releaseResult();
    if (ld == nullptr) {
        std::ostringstream message;
        message << "LDAP server " << host << " did not bind";
        throw TAVDIRException(__FILE__, __LINE__, kNoConnectionCode, message.str());
    }
    LDAP_TRACE_SCOPE("LDAPClient::search( -b " << ldapTraceText(base) << "  " << ldapTraceText(filter) << " )");

    struct timeval limit = timeLimit;
    const struct timeval start = now();
    lastSession = ld;
    rcIsOwn = false;
    rc = driver.ldap_search_st(ld, base, scope, filter, attrs, attrsonly, &limit, &result);
    if (rc != 0) {
        // A result the driver returned with the failure stays held until the
        // next search or the client's end.
        std::ostringstream message;
        message << "Error searching LDAP server." << " ldap_search_st() rc=" << rc << ". " << errorString(0);
        if (timedOut(rc, start)) {
            // The server did not answer in time: fail as an unreachable
            // server does and give up the session, whose connection is not
            // to be trusted; the next request opens a new one.
            message << timedOutText(timeLimit);
            releaseResult();
            dropSession(ld);
            rcIsOwn = true;
            throw TAVDIRException(__FILE__, __LINE__, kNoConnectionCode, message.str());
        }
        throw TAVDIRException(__FILE__, __LINE__, kSearchCode, message.str());
    }
    return driver.ldap_count_entries(ld, result);
}

TAVString LDAPClient::effectiveURL(const TAVString& uri, bool& namesServer) const {
    namesServer = false;
    ldapapi::LDAPURLDesc* description = nullptr;
    driver.ldap_url_parse(uri.c_str(), &description);
    if (description == nullptr) {
        return uri;
    }
    TAVString url(uri);
    if (description->lud_host == nullptr) {
        url = hostFromDomainComponents(uri);
        namesServer = url.str() != uri.str();
    } else {
        namesServer = true;
    }
    driver.ldap_free_urldesc(description);
    return url;
}

bool LDAPClient::searchesOwnSession(const TAVString& uri) const {
    bool namesServer = false;
    effectiveURL(uri, namesServer);
    return !namesServer;
}

int LDAPClient::searchByURI(const TAVString& uri, int attrsonly) {
    releaseResult();
    closeURLSession();
    bool namesServer = false;
    const TAVString url = effectiveURL(uri, namesServer);

    LDAP_TRACE_SCOPE("LDAPClient::searchByURI(" << url << " )");
    ldapapi::LDAP* session = ld;
    if (namesServer) {
        // Another server: an anonymous session of its own, the URL naming
        // where it goes.
        urlSession = openSession(nullptr);
        if (urlSession == nullptr) {
            std::ostringstream message;
            message << "Cannot open connection to LDAP server for " << url << ".  ldap_init() returned "
                    << errorString(0);
            throw TAVDIRException(__FILE__, __LINE__, kNoConnectionCode, message.str());
        }
        session = urlSession;
    }
    struct timeval limit = timeLimit;
    const struct timeval start = now();
    lastSession = session;
    rcIsOwn = false;
    rc = driver.ldap_url_search_st(session, url.c_str(), attrsonly, &limit, &result);
    if (rc != 0) {
        std::ostringstream message;
        message << "Error searching LDAP server by URI." << " ldap_url_search_st() rc=" << rc << ". "
                << errorString(0);
        if (timedOut(rc, start)) {
            message << timedOutText(timeLimit);
            releaseResult();
            if (session == ld) {
                dropSession(ld);
            } else {
                closeURLSession();
            }
            rcIsOwn = true;
            throw TAVDIRException(__FILE__, __LINE__, kNoConnectionCode, message.str());
        }
        throw TAVDIRException(__FILE__, __LINE__, kSearchCode, message.str());
    }
    return driver.ldap_count_entries(session, result);
}

TAVString LDAPClient::hostFromDomainComponents(const TAVString& url) {
    const std::size_t first = url.find_ignorecase("dc=");
    if (first == TAVString::npos) {
        return url;
    }
    const std::string& text = url.str();
    // The DN ends at the query or at the '>' closing an enclosed URL.
    const std::size_t end = std::min(text.find_first_of("?>", first), text.size());

    // One pass over the text behind the first "dc=" up to the query: every
    // further "dc=" (in any case) becomes "." and commas are dropped.
    TAVString hostName;
    for (std::size_t i = first + 3; i < end;) {
        if (i + 3 <= end && (text[i] == 'd' || text[i] == 'D') && (text[i + 1] == 'c' || text[i + 1] == 'C') &&
            text[i + 2] == '=') {
            hostName.push_back('.');
            i += 3;
            continue;
        }
        if (text[i] != ',') {
            hostName.push_back(text[i]);
        }
        ++i;
    }

    // The host goes directly behind the scheme's "//", whatever comes in
    // front of the scheme ("<", "URL:") and however long the scheme is; a
    // text without "//" gets it at its end (TAVString::insert clamps the
    // position).
    const std::size_t slashes = text.find("//");
    TAVString result(url);
    result.insert(slashes == std::string::npos || slashes > first ? text.size() : slashes + 2, hostName);
    return result;
}

int LDAPClient::countEntries() {
    return driver.ldap_count_entries(resultSession(), result);
}

ldapapi::LDAPMessage* LDAPClient::firstEntry() {
    currentEntry = driver.ldap_first_entry(resultSession(), result);
    return currentEntry;
}

ldapapi::LDAPMessage* LDAPClient::nextEntry() {
    currentEntry = driver.ldap_next_entry(resultSession(), currentEntry);
    return currentEntry;
}

char* LDAPClient::getDN() {
    return driver.ldap_get_dn(resultSession(), currentEntry);
}

void LDAPClient::memFree(void* pointer) {
    driver.ldap_memfree(pointer);
}

char* LDAPClient::firstAttribute(ldapapi::BerElement** ber) {
    return driver.ldap_first_attribute(resultSession(), currentEntry, ber);
}

char* LDAPClient::nextAttribute(ldapapi::BerElement* ber) {
    return driver.ldap_next_attribute(resultSession(), currentEntry, ber);
}

ldapapi::berval** LDAPClient::getValuesLen(const char* attribute) {
    return driver.ldap_get_values_len(resultSession(), currentEntry, attribute);
}

void LDAPClient::valueFreeLen(ldapapi::berval** values) {
    driver.ldap_value_free_len(values);
}

void LDAPClient::berFree(ldapapi::BerElement* ber) {
    // The element shares the entry's buffer, which the result releases.
    if (driver.ldap_ber_free != nullptr) {
        driver.ldap_ber_free(ber, 0);
    }
}

int LDAPClient::applyModifications(LDAPAttrMap& entry, const char* dn, int operation) {
    if (ld == nullptr) {
        return 0;
    }
    if (dn == nullptr) {
        dn = entry.firstValue("dn");
    }
    if (dn == nullptr) {
        // Nothing names the entry: refuse before anything is sent.
        LDAP_TRACE_ERROR("No DN given and the entry holds no dn attribute; nothing sent.");
        rc = kParameterError;
        rcIsOwn = true;
        return 0;
    }
    struct ModsGuard {
        ldapapi::LDAPMod** mods;
        ~ModsGuard() { LDAPAttrMap::freeMods(mods); }
    } mods{entry.toMods(operation)};
    lastSession = ld;
    rcIsOwn = false;
    rc = operation == (ldapapi::kModBinaryValues | ldapapi::kModAdd) ? driver.ldap_add_s(ld, dn, mods.mods)
                                                                          : driver.ldap_modify_s(ld, dn, mods.mods);
    return rc == 0 ? 1 : 0;
}

int LDAPClient::addEntry(LDAPAttrMap& entry, const char* dn) {
    LDAP_TRACE_SCOPE("LDAPClient::addEntry( " << ldapTraceText(dn, "null") << " )");
    return applyModifications(entry, dn, ldapapi::kModBinaryValues | ldapapi::kModAdd);
}

int LDAPClient::modifyEntry(LDAPAttrMap& entry, const char* dn) {
    LDAP_TRACE_SCOPE("LDAPClient::modifyEntry( " << ldapTraceText(dn, "null") << " )");
    return applyModifications(entry, dn, ldapapi::kModBinaryValues | ldapapi::kModReplace);
}

int LDAPClient::deleteEntry(const char* dn) {
    LDAP_TRACE_SCOPE("LDAPClient::deleteEntry( " << ldapTraceText(dn, "null") << " )");
    if (ld == nullptr) {
        return 0;
    }
    if (dn == nullptr) {
        LDAP_TRACE_ERROR("No DN given; nothing sent.");
        rc = kParameterError;
        rcIsOwn = true;
        return 0;
    }
    lastSession = ld;
    rcIsOwn = false;
    rc = driver.ldap_delete_s(ld, dn);
    return rc == 0 ? 1 : 0;
}

int LDAPClient::modifyRDN(const char* dn, const char* newRDN) {
    LDAP_TRACE_SCOPE("LDAPClient::modifyRDN( " << ldapTraceText(dn, "null") << " , " << ldapTraceText(newRDN, "null")
                                               << " )");
    if (ld == nullptr) {
        return 0;
    }
    if (dn == nullptr || newRDN == nullptr) {
        LDAP_TRACE_ERROR("No DN or new RDN given; nothing sent.");
        rc = kParameterError;
        rcIsOwn = true;
        return 0;
    }
    lastSession = ld;
    rcIsOwn = false;
    rc = driver.ldap_modrdn_s(ld, dn, newRDN);
    return rc == 0 ? 1 : 0;
}

std::ostream& operator<<(std::ostream& out, const ldapapi::LDAPMod& mod) {
    out << " Operation: " << mod.mod_op << "\n"
        << " Attribute: " << ldapTraceText(mod.mod_type) << std::endl;
    if ((mod.mod_op & ldapapi::kModBinaryValues) != 0 && mod.mod_vals.modv_bvals != nullptr) {
        for (ldapapi::berval** value = mod.mod_vals.modv_bvals; *value != nullptr; ++value) {
            out << "  (Len)Val: (" << (*value)->bv_len << ") ";
            out.write((*value)->bv_val, static_cast<std::streamsize>((*value)->bv_len));
            out << std::endl;
        }
    }
    return out;
}
