// ldaptrace.h -- the plug-in's trace scopes and records.
//
// Every record of the plug-in belongs to component 0x100 and is written
// through the toolkit's default trace object, and only when that object is
// enabled and its masks hold the component and the record's level. A trace
// scope writes an entry record at level 0x80000000 with its source file and
// line when it opens and, if that record was written, an exit record with
// the same text at level 0x40000000, without file and line, when it closes,
// also when it is left by an exception. Warnings and errors are records at
// level 1 with file and line.
#ifndef DIRLDAP_LDAPTRACE_H
#define DIRLDAP_LDAPTRACE_H

#include <cstdint>
#include <cstring>
#include <sstream>
#include <utility>

#include "tavlib.h"
#include "tavtrace.h"

constexpr std::uint32_t kLDAPTraceComponent = 0x100;
constexpr std::uint32_t kLDAPTraceEntry = 0x80000000u;
constexpr std::uint32_t kLDAPTraceExit = 0x40000000u;
constexpr std::uint32_t kLDAPTraceError = 0x1;

inline bool ldapTraceOn(std::uint32_t level) {
    const TAVTrace* trace = TAVTrace::s_defaultTracePtr;
    return trace != nullptr && trace->isOn(kLDAPTraceComponent, level);
}

// Writes a level-1 record whose text `compose` writes into a stream.
template <typename Compose>
void ldapTraceError(const char* file, int line, Compose&& compose) {
    if (!ldapTraceOn(kLDAPTraceError)) {
        return;
    }
    std::ostringstream text;
    compose(text);
    const std::uint32_t component = kLDAPTraceComponent;
    const std::uint32_t level = kLDAPTraceError;
    TAVTrace::s_defaultTracePtr->write(file, line, component, level, text);
}

class LDAPTraceScope {
public:
    // The text is composed by `compose` only when the entry record is due.
    template <typename Compose>
    LDAPTraceScope(const char* file, int line, Compose&& compose) {
        if (!ldapTraceOn(kLDAPTraceEntry)) {
            return;
        }
        std::ostringstream text;
        compose(text);
        m_text = tav_strdup(text.str().c_str(), 0);
        if (m_text == nullptr) {
            return;
        }
        m_written = TAVTrace::s_defaultTracePtr->write(file, line, kLDAPTraceEntry, m_text, std::strlen(m_text)) != 0;
    }

    ~LDAPTraceScope() {
        if (m_written && ldapTraceOn(kLDAPTraceExit)) {
            TAVTrace::s_defaultTracePtr->write(nullptr, 0, kLDAPTraceExit, m_text, std::strlen(m_text));
        }
        tav_free(m_text, 0);
    }

    LDAPTraceScope(const LDAPTraceScope&) = delete;
    LDAPTraceScope& operator=(const LDAPTraceScope&) = delete;

private:
    char* m_text = nullptr;
    bool m_written = false;
};

// Opens a trace scope for the rest of the block; the arguments are the
// stream insertions that compose its text, e.g.
//   LDAP_TRACE_SCOPE("LDAPClient::logout()");
#define LDAP_TRACE_SCOPE(...) \
    LDAPTraceScope ldapTraceScope_(__FILE__, __LINE__, [&](std::ostream& ldapTraceText_) { ldapTraceText_ << __VA_ARGS__; })

// Writes a level-1 record composed from stream insertions.
#define LDAP_TRACE_ERROR(...) \
    ldapTraceError(__FILE__, __LINE__, [&](std::ostream& ldapTraceText_) { ldapTraceText_ << __VA_ARGS__; })

// A text argument of a trace or message that may be null, printed as
// `ifNull` then.
inline const char* ldapTraceText(const char* text, const char* ifNull = "") {
    return text != nullptr ? text : ifNull;
}

#endif
