// Code page translation: the local code page, the four process-wide
// converters, the chunked conversion, and the translations offered to
// applications and to the BER codec.
//
// State. The locale last set with ldap_set_locale, the local code page and
// the four converter slots are process-wide. Every translation holds
// xlate_lock from start to end, and so do the setters, so that a code page
// changed while other threads translate takes effect between two of their
// translations, never inside one. The process locale is changed only by
// ldap_set_locale, under locale_lock; the library reads the locale but never
// sets it on its own. Lock order: xlate_lock, locale_lock, then the
// environment and trace locks.
//
// Code pages. The local code page is, in this order: the value of
// LDAP_CODEPAGE; a code page given to ldap_set_iconv_codepage (or named by
// ldap_set_iconv_local_charset); the code set of a locale given to
// ldap_set_locale; the default code set of the converter engine (TIS_CODESET,
// else the code set of the locale the environment selects, "ISO8859-1" when
// that names none). It is decided at the first translation unless a setter
// decided it before. A new code page marks every converter for reopening;
// a replaced converter is closed at once (only a translation, under the same
// lock, can be using it).
//
// Modes. With LDAP_USE_UNICODE beginning with 'y' or 'Y' (read at every
// translation), text between the local code page and UTF-8 goes through
// 2-byte UCS-2 units: local text is converted to units, which are encoded as
// UTF-8; UTF-8 is decoded into units, which are converted to the local code
// page. With LDAP_BACKSLASH exactly "YES" or "yes", converters are opened
// with "@path=yes" after the name of their target; the engine knows no such
// modifier, and the converter layer reads the name without it.
//
// LOCPATH. The settings put "/usr/lib/nls/loc" in front of LOCPATH, the
// locale directory of the platforms the library comes from, but only when
// LOCPATH is already set: with glibc, setting the variable replaces the whole
// built-in locale search, the system's locale archive included, so that the
// process (and the engine, which reads the environment's locale) would lose
// every installed locale.
#include "charset.h"

#include "internal.h"

#include "libdebug/trace.h"
#include "libiconv/ucv.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <mutex>

namespace {

constexpr const char *kDefaultCodepage = "ISO8859-1";
constexpr const char *kPathModifier = "@path=yes";
constexpr const char *kUtf8 = "UTF-8";
constexpr const char *kUcs2 = "UCS-2";

// The charset names of ldap_set_iconv_local_charset and the code pages they
// stand for, searched in this order and compared exactly.
struct CharsetName {
    const char *charset;
    const char *codepage;
};
constexpr CharsetName kCharsetNames[] = {
    {"ISO-8859-1", "ISO88591"}, {"ISO-8859-2", "ISO88592"}, {"ISO-8859-5", "ISO88595"},
    {"ISO-8859-6", "ISO88596"}, {"ISO-8859-7", "ISO88597"}, {"ISO-8859-8", "ISO88598"},
    {"ISO-8859-9", "ISO88599"}, {"ISO-8859-15", "ISO885915"}, {"QUV437", "437"},
    {"QUV850", "850"},          {"QUV852", "852"},          {"QUV857", "857"},
    {"QUV862", "862"},          {"QUV864", "864"},          {"QUV866", "866"},
    {"QUV869", "869"},          {"TIS-620", "TIS620"},      {"QUV1250", "1250"},
    {"QUV1251", "1251"},        {"QUV1253", "1253"},        {"QUV1254", "1254"},
    {"QUV1255", "1255"},        {"QUV1256", "1256"},        {"EUC-JP", "EUCJP"},
    {"EUC-KR", "EUCKR"},        {"EUC-CN", "EUCCN"},        {"EUC-TW", "EUCTW"},
    {"Shift-JIS", "SJIS"},      {"GBK", "GBK"},             {"Big5", "BIG5"},
    {"KSC", "949"},             {"GB18030", "GB18030"},     {"QUV-1252", "1252"},
};
static_assert(sizeof kCharsetNames / sizeof kCharsetNames[0] == 33);

enum SlotIndex { kLocalToUtf8, kUtf8ToLocal, kLocalToUnicode, kUnicodeToLocal, kSlotCount };

struct Slot {
    LDAPConverter *converter;
    bool reset;
};

struct State {
    std::mutex xlate_lock;
    std::mutex locale_lock;
    // The name the platform gave for the locale last set with
    // ldap_set_locale; null before the first call.
    char *locale = nullptr;
    // The code set of that locale when it was named (not ""), else null.
    char *locale_codeset = nullptr;
    // The local code page; null until decided.
    char *local_codepage = nullptr;
    // Set once the settings have been made, by ldap_set_locale or by the
    // first translation.
    bool defaults_made = false;
    Slot slots[kSlotCount] = {};
};

// Created on first use and never destroyed, so that a thread translating
// while the process exits finds it intact.
State &state()
{
    static State *const instance = new State();
    return *instance;
}

// Replaces *field by a copy of value; false (the field unchanged) when the
// copy cannot be made.
bool replace_string(char **field, const char *value)
{
    char *copy = nullptr;
    if (value != nullptr && (copy = ldap_strdup(value)) == nullptr)
        return false;
    std::free(*field);
    *field = copy;
    return true;
}

const char *or_null(const char *s)
{
    return s != nullptr ? s : "NULL";
}

// The name of the process's current locale, copied under locale_lock (null
// when no memory is left).
char *current_locale_name()
{
    std::lock_guard<std::mutex> lock(state().locale_lock);
    const char *name = std::setlocale(LC_ALL, nullptr);
    return ldap_strdup(name != nullptr ? name : "");
}

int update_locpath()
{
    if (!ldap_chkenv("LOCPATH"))
        return LDAP_SUCCESS;
    return ldap_set_locpath();
}

bool backslash_mode()
{
    char *value = ldap_getenv("LDAP_BACKSLASH");
    bool on = value != nullptr && (std::strcmp(value, "YES") == 0 || std::strcmp(value, "yes") == 0);
    std::free(value);
    return on;
}

bool unicode_mode()
{
    char *value = ldap_getenv("LDAP_USE_UNICODE");
    bool on = value != nullptr && (value[0] == 'y' || value[0] == 'Y');
    std::free(value);
    return on;
}

// ---- Settings (xlate_lock held) -------------------------------------------------

int set_iconv_codepage_locked(const char *codepage)
{
    State &s = state();
    if (codepage != nullptr)
        LDAP_TRACE(LDAP_TRC_XLATE, "ldap_set_iconv_codepage: codepage=%s\n", codepage);
    else
        LDAP_TRACE(LDAP_TRC_XLATE, "ldap_set_iconv_codepage: codepage=NULL\n");
    int rc = update_locpath();
    if (rc != LDAP_SUCCESS)
        return rc;

    // An empty name, given or from the environment, names no code page and
    // counts as none.
    char *override = ldap_getenv("LDAP_CODEPAGE");
    if (override != nullptr)
        LDAP_TRACE(LDAP_TRC_XLATE, "ldap_set_iconv_local_codepage: using codepage=%s\n", override);
    if (override != nullptr && override[0] != '\0') {
        bool stored = replace_string(&s.local_codepage, override);
        std::free(override);
        if (!stored)
            return LDAP_NO_MEMORY;
    } else if (codepage != nullptr && codepage[0] != '\0') {
        std::free(override);
        if (!replace_string(&s.local_codepage, codepage))
            return LDAP_NO_MEMORY;
    } else {
        std::free(override);
        if (s.local_codepage == nullptr) {
            const char *name = s.locale_codeset;
            if (name == nullptr)
                name = ucv_name(ucv_default());
            if (name == nullptr)
                return LDAP_PARAM_ERROR;
            char *compliant = ldap_get_iconv_compliant_codepage(name);
            if (compliant == nullptr)
                return LDAP_NO_MEMORY;
            s.local_codepage = compliant;
        }
    }
    for (Slot &slot : s.slots)
        slot.reset = true;
    return LDAP_SUCCESS;
}

int set_locale_locked(const char *locale)
{
    State &s = state();
    if (locale == nullptr)
        locale = "";
    LDAP_TRACE(LDAP_TRC_XLATE, "ldap_set_locale: locale=[%s]\n", locale);
    int rc = update_locpath();
    if (rc != LDAP_SUCCESS)
        return rc;

    char *name = nullptr;
    char *codeset = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.locale_lock);
        LDAP_TRACE(LDAP_TRC_XLATE, "ldap_set_locale: calling setlocale(LC_ALL, \"%s\")\n", locale);
        errno = 0;
        const char *result = std::setlocale(LC_ALL, locale);
        if (result == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_set_locale: setlocale returned NULL, errno=%d\n", errno);
            return LDAP_LOCAL_ERROR;
        }
        name = ldap_strdup(result);
        if (locale[0] != '\0')
            codeset = ldap_strdup(nl_langinfo(CODESET));
    }
    if (name == nullptr || (locale[0] != '\0' && codeset == nullptr)) {
        std::free(name);
        std::free(codeset);
        return LDAP_NO_MEMORY;
    }
    std::free(s.locale);
    s.locale = name;
    std::free(s.locale_codeset);
    s.locale_codeset = codeset;
    s.defaults_made = true;
    if (locale[0] != '\0') {
        std::free(s.local_codepage);
        s.local_codepage = nullptr;
    }
    return set_iconv_codepage_locked(nullptr);
}

// ---- Converter slots (xlate_lock held) -------------------------------------

// The converter of a slot, opened anew when the slot is empty or marked for
// reset. other is "UTF-8" or "UCS-2"; towards_local tells the direction.
// Returns 0 or LDAP_LOCAL_ERROR (or LDAP_NO_MEMORY).
int open_slot(SlotIndex index, const char *other, bool towards_local, LDAPConverter **converter)
{
    State &s = state();
    Slot &slot = s.slots[index];
    if (slot.converter != nullptr && !slot.reset) {
        *converter = slot.converter;
        return LDAP_SUCCESS;
    }
    if (!s.defaults_made) {
        if (set_iconv_codepage_locked(nullptr) != LDAP_SUCCESS)
            return LDAP_LOCAL_ERROR;
        s.defaults_made = true;
        if (quv::trace_enabled()) {
            char *locale = current_locale_name();
            ldap_debug_print(LDAP_TRC_XLATE, "Setting xlate defaults - locale %s\tcodeset: %s\n", or_null(locale),
                             or_null(s.local_codepage));
            std::free(locale);
        }
    }
    if (slot.converter == nullptr)
        update_locpath();
    if (slot.reset) {
        ldap_converter_close(slot.converter);
        slot.converter = nullptr;
        slot.reset = false;
    }
    if (s.local_codepage == nullptr && set_iconv_codepage_locked(nullptr) != LDAP_SUCCESS)
        return LDAP_LOCAL_ERROR;
    if (s.local_codepage == nullptr)
        return LDAP_LOCAL_ERROR;
    LDAP_TRACE(LDAP_TRC_XLATE, "local code page is %s\n", s.local_codepage);

    const char *target = towards_local ? s.local_codepage : other;
    const char *source = towards_local ? other : s.local_codepage;
    char *modified = nullptr;
    if (backslash_mode()) {
        size_t n = std::strlen(target) + std::strlen(kPathModifier) + 1;
        modified = static_cast<char *>(std::malloc(n));
        if (modified == nullptr)
            return LDAP_NO_MEMORY;
        std::snprintf(modified, n, "%s%s", target, kPathModifier);
        target = modified;
    }
    LDAPConverter *opened = ldap_converter_open(target, source);
    if (opened != nullptr)
        LDAP_TRACE(LDAP_TRC_XLATE, "iconv_open(%s,%s) successful; handle = %p\n", target, source,
                   static_cast<void *>(opened));
    else
        LDAP_TRACE(LDAP_TRC_XLATE, "iconv_open(%s,%s) failed\n", target, source);
    std::free(modified);
    if (opened == nullptr)
        return LDAP_LOCAL_ERROR;
    slot.converter = opened;
    *converter = opened;
    return LDAP_SUCCESS;
}

// ---- Conversions (xlate_lock held) ------------------------------------------

int convert_piece(void *context, const char **in, size_t *inlen, char **out, size_t *outlen)
{
    return ldap_converter_convert(static_cast<LDAPConverter *>(context), in, inlen, out, outlen);
}

// One whole conversion with a converter: from the initial shift state, in
// pieces, and closed with the byte that ends an open double-byte run.
int run_converter(LDAPConverter *converter, const char **in, size_t *inleft, char **out, size_t *outleft)
{
    ldap_converter_convert(converter, nullptr, nullptr, nullptr, nullptr);
    int rc = quv::charset::convert_in_pieces(convert_piece, converter, in, inleft, out, outleft);
    if (rc == LDAP_SUCCESS && ldap_converter_convert(converter, nullptr, nullptr, out, outleft) != 0)
        rc = LDAP_XLATE_E2BIG;
    return rc;
}

void dump(const void *data, size_t length, const char *title)
{
    ldap_debug_dump(data, static_cast<short>(length > SHRT_MAX ? SHRT_MAX : length), title);
}

// The length of the UTF-8 sequence a lead byte begins, as ldap_utf8_to_ucs
// reads it; 1 for bytes that begin none (they are not met after a successful
// decode).
size_t lead_length(unsigned char b)
{
    size_t n = utf8_sequence_length(b);
    return n != 0 ? n : 1;
}

// The byte offset of the character with index n of a UTF-8 text.
size_t utf8_offset(const char *text, size_t length, size_t n)
{
    size_t offset = 0;
    for (size_t i = 0; i < n && offset < length; i++)
        offset += lead_length(static_cast<unsigned char>(text[offset]));
    return offset < length ? offset : length;
}

// Local code page to UTF-8 through UCS-2: the local-to-Unicode converter
// makes 2-byte units, which are then encoded as UTF-8. When the UTF-8 does
// not fit, the characters that fit are delivered and the units are made once
// more, just as many, to find how much input they took.
int local_to_utf8_via_unicode(const char *in, size_t *inlen, char *out, size_t *outlen)
{
    LDAPConverter *converter;
    int rc = open_slot(kLocalToUnicode, kUcs2, false, &converter);
    if (rc != LDAP_SUCCESS)
        return rc;
    size_t n = *inlen;
    // Every unit comes from at least one input byte.
    if (n > (SIZE_MAX - 2) / 2)
        return LDAP_NO_MEMORY;
    size_t room = 2 * n;
    char *units = static_cast<char *>(std::malloc(room + 2));
    if (units == nullptr)
        return LDAP_NO_MEMORY;
    const char *source = in;
    size_t left = n;
    char *target = units;
    size_t target_left = room;
    rc = run_converter(converter, &source, &left, &target, &target_left);
    size_t produced = room - target_left;
    if (quv::trace_class_enabled(LDAP_TRC_XLATE))
        dump(units, produced, "ldap_xlate_codepage(): ( unicode ):");
    LDAP_TRACE(LDAP_TRC_GENERAL, "calling convert_UniCodetoUTF8():\n");
    LDAP_TRACE(LDAP_TRC_GENERAL, "\toutlen1 - outbytesleft1 = inlen1 : %d - %d = %d\n",
               static_cast<int>(room > INT_MAX ? INT_MAX : room),
               static_cast<int>(target_left > INT_MAX ? INT_MAX : target_left),
               static_cast<int>(produced > INT_MAX ? INT_MAX : produced));

    char *utf8 = nullptr;
    size_t utf8_length = 0;
    int encoded = ldap_ucs_to_utf8(reinterpret_cast<const unsigned char *>(units), produced & ~size_t{1}, 2,
                                   &utf8, &utf8_length);
    if (encoded != LDAP_SUCCESS) {
        std::free(units);
        return encoded;
    }
    size_t fit = utf8_length <= *outlen ? utf8_length : *outlen;
    while (fit < utf8_length && fit > 0 && (static_cast<unsigned char>(utf8[fit]) & 0xC0) == 0x80)
        fit--;
    std::memcpy(out, utf8, fit);
    *outlen -= fit;
    if (fit < utf8_length) {
        // The characters delivered, each one unit.
        size_t characters = 0;
        for (size_t i = 0; i < fit; i++)
            if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80)
                characters++;
        source = in;
        left = n;
        target = units;
        target_left = 2 * characters;
        run_converter(converter, &source, &left, &target, &target_left);
        rc = LDAP_XLATE_E2BIG;
    }
    *inlen = left;
    std::free(utf8);
    std::free(units);
    return rc;
}

// UTF-8 to the local code page through UCS-2: the text is decoded into units,
// which the Unicode-to-local converter takes. Characters beyond the 2-byte
// range have no UCS-2 unit and become '?', as the engine makes them on its
// other paths.
int utf8_to_local_via_unicode(const char *in, size_t *inlen, char *out, size_t *outlen)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "utf8_transform_then_translate()\n");
    LDAPConverter *converter;
    int rc = open_slot(kUnicodeToLocal, kUcs2, true, &converter);
    if (rc != LDAP_SUCCESS)
        return rc;
    unsigned char *units = nullptr;
    size_t units_length = 0;
    int width = 2;
    rc = ldap_utf8_to_ucs(in, *inlen, &units, &units_length, &width);
    if (rc != LDAP_SUCCESS)
        return rc;
    if (quv::trace_class_enabled(LDAP_TRC_XLATE))
        dump(units, units_length, "( Unicode ):");
    if (width != 2) {
        size_t count = units_length / static_cast<size_t>(width);
        for (size_t i = 0; i < count; i++) {
            uint32_t value = 0;
            for (int k = 0; k < width; k++)
                value = value << 8 | units[i * static_cast<size_t>(width) + static_cast<size_t>(k)];
            if (value > 0xFFFF)
                value = '?';
            units[2 * i] = static_cast<unsigned char>(value >> 8);
            units[2 * i + 1] = static_cast<unsigned char>(value);
        }
        units_length = 2 * count;
    }
    const char *source = reinterpret_cast<const char *>(units);
    size_t left = units_length;
    rc = run_converter(converter, &source, &left, &out, outlen);
    *inlen -= utf8_offset(in, *inlen, (units_length - left) / 2);
    std::free(units);
    return rc;
}

int translate_locked(quv::charset::Direction direction, const char *in, size_t *inlen, char *out, size_t *outlen)
{
    using quv::charset::Direction;
    LDAPConverter *converter = nullptr;
    int rc;
    switch (direction) {
    case Direction::local_to_utf8:
        if (unicode_mode())
            return local_to_utf8_via_unicode(in, inlen, out, outlen);
        rc = open_slot(kLocalToUtf8, kUtf8, false, &converter);
        break;
    case Direction::utf8_to_local:
        if (unicode_mode())
            return utf8_to_local_via_unicode(in, inlen, out, outlen);
        rc = open_slot(kUtf8ToLocal, kUtf8, true, &converter);
        break;
    case Direction::local_to_unicode:
        rc = open_slot(kLocalToUnicode, kUcs2, false, &converter);
        break;
    default:
        rc = open_slot(kUnicodeToLocal, kUcs2, true, &converter);
        break;
    }
    if (rc != LDAP_SUCCESS)
        return rc;
    return run_converter(converter, &in, inlen, &out, outlen);
}

// A translation with its traces: the settings in use, and dumps of the input
// and of the output.
int translate_traced(quv::charset::Direction direction, const char *function, const char *in, size_t *inlen,
                     char *out, size_t *outlen)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.xlate_lock);
    if (quv::trace_enabled() && s.local_codepage != nullptr) {
        char *locale = current_locale_name();
        ldap_debug_print(LDAP_TRC_XLATE, "%s() locale: %s\tcodeset: %s\n", function, or_null(locale),
                         s.local_codepage);
        std::free(locale);
    }
    bool dumping = quv::trace_class_enabled(LDAP_TRC_XLATE);
    char title[96];
    if (dumping) {
        std::snprintf(title, sizeof title, "%s input data ( before ):", function);
        dump(in, *inlen, title);
    }
    size_t room = *outlen;
    int rc = translate_locked(direction, in, inlen, out, outlen);
    if (dumping) {
        std::snprintf(title, sizeof title, "%s input data ( after ):", function);
        dump(out, room - *outlen, title);
    }
    if (rc != LDAP_SUCCESS)
        LDAP_TRACE(LDAP_TRC_XLATE, "%s() failed, rc=%d\n", function, rc);
    return rc;
}

// The checks of the application functions: every pointer given and both
// lengths positive (a size_t that would be negative as a signed number is a
// negative length converted by the caller).
bool valid_arguments(const char *in, const size_t *inlen, const char *out, const size_t *outlen)
{
    return in != nullptr && inlen != nullptr && out != nullptr && outlen != nullptr && *inlen != 0 &&
           *outlen != 0 && *inlen <= SSIZE_MAX && *outlen <= SSIZE_MAX;
}

int application_translation(quv::charset::Direction direction, const char *function, const char *in,
                            size_t *inlen, char *out, size_t *outlen)
{
    if (!valid_arguments(in, inlen, out, outlen))
        return LDAP_PARAM_ERROR;
    return quv::charset::translate(direction, function, in, inlen, out, outlen);
}

} // namespace

// ---- The converter layer -------------------------------------------------------

namespace {

// The name without its "@modifier" suffix, in a buffer of the caller's;
// false when it does not fit.
bool strip_modifier(const char *name, char *out, size_t size)
{
    size_t n = std::strcspn(name, "@");
    if (n >= size)
        return false;
    std::memcpy(out, name, n);
    out[n] = '\0';
    return true;
}

} // namespace

LDAPConverter *ldap_converter_open(const char *to, const char *from)
{
    if (to == nullptr || from == nullptr)
        return nullptr;
    char target[256];
    char source[256];
    if (!strip_modifier(to, target, sizeof target) || !strip_modifier(from, source, sizeof source))
        return nullptr;
    int direction;
    const char *codeset_name;
    // UCS-2 is looked for first: UTF-8 may be the local code page itself,
    // UCS-2 never is.
    if (std::strcmp(target, kUcs2) == 0) {
        direction = UCV_TO_UCS2;
        codeset_name = source;
    } else if (std::strcmp(source, kUcs2) == 0) {
        direction = UCV_FROM_UCS2;
        codeset_name = target;
    } else if (std::strcmp(target, kUtf8) == 0) {
        direction = UCV_TO_UTF8;
        codeset_name = source;
    } else if (std::strcmp(source, kUtf8) == 0) {
        direction = UCV_FROM_UTF8;
        codeset_name = target;
    } else {
        return nullptr;
    }
    LDAPConverter *conv = static_cast<LDAPConverter *>(std::calloc(1, sizeof(LDAPConverter)));
    if (conv == nullptr)
        return nullptr;
    conv->lc_to = ldap_strdup(to);
    conv->lc_from = ldap_strdup(from);
    conv->lc_direction = direction;
    conv->lc_codeset = conv->lc_to != nullptr && conv->lc_from != nullptr ? ucv_open(codeset_name) : nullptr;
    if (conv->lc_codeset == nullptr) {
        ldap_converter_close(conv);
        return nullptr;
    }
    return conv;
}

int ldap_converter_convert(LDAPConverter *conv, const char **in, size_t *inlen, char **out, size_t *outlen)
{
    if (conv == nullptr)
        return EBADF;
    if (in == nullptr || *in == nullptr) {
        if (out != nullptr && *out != nullptr && outlen != nullptr) {
            unsigned char *d = reinterpret_cast<unsigned char *>(*out);
            int result = ucv_finish(conv->lc_codeset, conv->lc_direction, &d, d + *outlen);
            *outlen -= static_cast<size_t>(d - reinterpret_cast<unsigned char *>(*out));
            *out = reinterpret_cast<char *>(d);
            // Without room the run stays open, so that the caller may end it
            // with more room.
            if (result == UCV_TARGET_FULL)
                return E2BIG;
        }
        ucv_reset(conv->lc_codeset);
        return 0;
    }
    if (inlen == nullptr || out == nullptr || *out == nullptr || outlen == nullptr)
        return EINVAL;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(*in);
    unsigned char *d = reinterpret_cast<unsigned char *>(*out);
    int result = ucv_convert(conv->lc_codeset, conv->lc_direction, &s, s + *inlen, &d, d + *outlen);
    size_t consumed = static_cast<size_t>(s - reinterpret_cast<const unsigned char *>(*in));
    size_t written = static_cast<size_t>(d - reinterpret_cast<unsigned char *>(*out));
    *in += consumed;
    *inlen -= consumed;
    *out += written;
    *outlen -= written;
    switch (result) {
    case UCV_SOURCE_USED_UP:
        return 0;
    case UCV_TARGET_FULL:
        return E2BIG;
    case UCV_SOURCE_CUT:
        return EINVAL;
    default:
        return EILSEQ;
    }
}

void ldap_converter_close(LDAPConverter *conv)
{
    if (conv == nullptr)
        return;
    ucv_close(conv->lc_codeset);
    std::free(conv->lc_to);
    std::free(conv->lc_from);
    std::free(conv);
}

// ---- The chunked conversion and the translation core ---------------------------

namespace quv::charset {

int convert_in_pieces(PieceFunction convert, void *context, const char **in, size_t *inleft, char **out,
                      size_t *outleft, size_t piece_size)
{
    if (piece_size == 0)
        piece_size = kPieceSize;
    int rc = LDAP_SUCCESS;
    int other_failures = 0;
    // Every round either consumes input or ends the loop.
    while (*inleft > 0) {
        size_t piece = *inleft < piece_size ? *inleft : piece_size;
        size_t piece_left = piece;
        int error = convert(context, in, &piece_left, out, outleft);
        size_t consumed = piece - (piece_left <= piece ? piece_left : piece);
        *inleft -= consumed;
        if (error == 0) {
            rc = LDAP_SUCCESS;
            if (consumed == 0) {
                // A converter that reports success without taking anything
                // would never finish.
                rc = LDAP_LOCAL_ERROR;
                break;
            }
            continue;
        }
        LDAP_TRACE(LDAP_TRC_XLATE, "ldap_xlate_codepage(): conversion stopped, errno=%d, %lu of %lu bytes used\n",
                   error, static_cast<unsigned long>(consumed), static_cast<unsigned long>(piece));
        if (error == EILSEQ)
            return LDAP_XLATE_EILSEQ;
        if (error == ENOENT)
            return LDAP_XLATE_NO_ENTRY;
        if (error == E2BIG || error == EINVAL) {
            rc = error == E2BIG ? LDAP_XLATE_E2BIG : LDAP_XLATE_EINVAL;
            if (consumed == 0)
                break;
            continue;
        }
        rc = LDAP_LOCAL_ERROR;
        if (consumed == 0 || ++other_failures == 2)
            break;
    }
    return rc;
}

int translate(Direction direction, const char *function, const char *in, size_t *inlen, char *out,
              size_t *outlen)
{
    if (in == nullptr || inlen == nullptr || out == nullptr || outlen == nullptr)
        return LDAP_PARAM_ERROR;
    try {
        return translate_traced(direction, function, in, inlen, out, outlen);
    } catch (...) {
        return LDAP_LOCAL_ERROR;
    }
}

int translate_buffer(Direction direction, const char *function, char **buf, ber_len_t *len, int freeit)
{
    if (buf == nullptr || len == nullptr || (*buf == nullptr && *len != 0))
        return LDAP_PARAM_ERROR;
    if (*len > (SIZE_MAX - 1) / 3)
        return LDAP_NO_MEMORY;
    size_t length = static_cast<size_t>(*len);
    size_t room = 3 * length;
    char *target = static_cast<char *>(std::malloc(room + 1));
    if (target == nullptr)
        return LDAP_NO_MEMORY;
    size_t inleft = length;
    size_t outleft = room;
    int rc = translate(direction, function, *buf != nullptr ? *buf : "", &inleft, target, &outleft);
    if (rc == LDAP_SUCCESS && inleft != 0)
        rc = LDAP_LOCAL_ERROR;
    if (rc != LDAP_SUCCESS) {
        std::free(target);
        return rc;
    }
    size_t written = room - outleft;
    target[written] = '\0';
    // Most translations are far shorter than the room they were given.
    if (room - written > 256) {
        if (char *smaller = static_cast<char *>(std::realloc(target, written + 1)))
            target = smaller;
    }
    if (freeit)
        std::free(*buf);
    *buf = target;
    *len = written;
    return LDAP_SUCCESS;
}

void reset_for_tests()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.xlate_lock);
    for (Slot &slot : s.slots) {
        ldap_converter_close(slot.converter);
        slot = Slot{};
    }
    std::free(s.locale);
    std::free(s.locale_codeset);
    std::free(s.local_codepage);
    s.locale = s.locale_codeset = s.local_codepage = nullptr;
    s.defaults_made = false;
}

} // namespace quv::charset

// ---- The public interface --------------------------------------------------------

extern "C" {

LDAP_EXPORT int ldap_set_locale(const char *locale)
{
    try {
        std::lock_guard<std::mutex> lock(state().xlate_lock);
        return set_locale_locked(locale);
    } catch (...) {
        return LDAP_LOCAL_ERROR;
    }
}

LDAP_EXPORT int ldap_set_iconv_codepage(const char *codepage)
{
    try {
        std::lock_guard<std::mutex> lock(state().xlate_lock);
        return set_iconv_codepage_locked(codepage);
    } catch (...) {
        return LDAP_LOCAL_ERROR;
    }
}

LDAP_EXPORT int ldap_set_iconv_local_charset(const char *charset)
{
    LDAP_TRACE(LDAP_TRC_XLATE, "ldap_set_iconv_local_charset: charset=%s\n", or_null(charset));
    if (charset == nullptr)
        return LDAP_PARAM_ERROR;
    for (const CharsetName &entry : kCharsetNames)
        if (std::strcmp(entry.charset, charset) == 0)
            return ldap_set_iconv_codepage(entry.codepage);
    return LDAP_PARAM_ERROR;
}

LDAP_EXPORT char *ldap_get_iconv_compliant_codepage(const char *name)
{
    if (name != nullptr)
        LDAP_TRACE(LDAP_TRC_XLATE, "ldap_get_iconv_compliant_codepage(): %s\n", name);
    else
        LDAP_TRACE(LDAP_TRC_XLATE, "ldap_get_iconv_compliant_codepage() \n");
    if (name == nullptr) {
        LDAP_TRACE(LDAP_TRC_XLATE, "ldap_get_iconv_compliant_codepage(): using default: %s\n", kDefaultCodepage);
        return ldap_strdup(kDefaultCodepage);
    }
    if (name[0] == '\0') {
        LDAP_TRACE(LDAP_TRC_XLATE, "ldap_get_iconv_compliant_codepage(): replacing empty string with default: %s\n",
                   kDefaultCodepage);
        return ldap_strdup(kDefaultCodepage);
    }
    return ldap_strdup(name);
}

LDAP_EXPORT char *ldap_get_locale(void)
{
    try {
        return current_locale_name();
    } catch (...) {
        return nullptr;
    }
}

LDAP_EXPORT char *ldap_get_local_codepage(void)
{
    try {
        std::lock_guard<std::mutex> lock(state().xlate_lock);
        return ldap_strdup(state().local_codepage);
    } catch (...) {
        return nullptr;
    }
}

LDAP_EXPORT int ldap_xlate_local_to_utf8(const char *in, size_t *inlen, char *out, size_t *outlen)
{
    return application_translation(quv::charset::Direction::local_to_utf8, "ldap_xlate_local_to_utf8", in, inlen,
                                   out, outlen);
}

LDAP_EXPORT int ldap_xlate_utf8_to_local(const char *in, size_t *inlen, char *out, size_t *outlen)
{
    return application_translation(quv::charset::Direction::utf8_to_local, "ldap_xlate_utf8_to_local", in, inlen,
                                   out, outlen);
}

LDAP_EXPORT int ldap_xlate_local_to_unicode(const char *in, size_t *inlen, char *out, size_t *outlen)
{
    return application_translation(quv::charset::Direction::local_to_unicode, "ldap_xlate_local_to_unicode", in,
                                   inlen, out, outlen);
}

LDAP_EXPORT int ldap_xlate_unicode_to_local(const char *in, size_t *inlen, char *out, size_t *outlen)
{
    return application_translation(quv::charset::Direction::unicode_to_local, "ldap_xlate_unicode_to_local", in,
                                   inlen, out, outlen);
}

} // extern "C"
