// Fuzzes the chunked translation of the code-page layer with arbitrary text
// in code pages of every converter family. The first byte chooses the code
// page, the second the translation (four application functions and the two
// hooks of the BER codec), Unicode mode and the output room, the third how
// many times the text is repeated, so that translations cross the boundaries
// of the 2000-byte pieces; the rest is the text.
//
// Besides running clean: the counts stay inside the buffers, nothing is
// written past the room given, and a translation that succeeds without
// Unicode mode gives exactly what the converter engine gives for the whole
// text in one step (a character cut by a piece boundary is converted whole).
#include <ldap.h>

#include <libiconv/ucv.h>
#include <liblber/internal.h>

#include "build_tables.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Family 1, 1, 2, 2, 2, 3, 3, 4, 4, 8, 8, 10 and the built-in UTF-8.
const char *const kCodePages[] = {"ISO88591", "437",  "EUCKR", "SJIS", "864",     "EUCJP", "EUCTW",
                                  "930",      "939",  "037",   "1047", "GB18030", "UTF-8"};
constexpr size_t kCount = sizeof kCodePages / sizeof kCodePages[0];

// The engine's conversion of the whole text in one step.
std::string whole(const char *codepage, int direction, const std::string &text)
{
    static UcvCodeset *sets[kCount] = {};
    size_t index = 0;
    while (std::strcmp(kCodePages[index], codepage) != 0)
        index++;
    if (sets[index] == nullptr)
        sets[index] = ucv_open(codepage);
    UcvCodeset *codeset = sets[index];
    if (codeset == nullptr)
        __builtin_trap();
    std::vector<unsigned char> out(4 * text.size() + 16);
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text.data());
    unsigned char *d = out.data();
    ucv_reset(codeset);
    if (ucv_convert(codeset, direction, &s, s + text.size(), &d, out.data() + out.size()) != UCV_SOURCE_USED_UP)
        __builtin_trap();
    ucv_finish(codeset, direction, &d, out.data() + out.size());
    return std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(d - out.data()));
}

bool allowed(int rc)
{
    return rc == LDAP_SUCCESS || rc == LDAP_XLATE_E2BIG || rc == LDAP_XLATE_EINVAL || rc == LDAP_DECODING_ERROR;
}

// The hooks give their translation room enough for any text.
bool allowed_in_hook(int rc)
{
    return rc == LDAP_SUCCESS || rc == LDAP_XLATE_EINVAL || rc == LDAP_DECODING_ERROR;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool prepared = false;
    static size_t current = kCount;
    if (!prepared) {
        use_build_tree_tables();
        unsetenv("LDAP_CODEPAGE");
        unsetenv("LDAP_BACKSLASH");
        prepared = true;
    }
    if (size < 3)
        return 0;
    size_t page = data[0] % kCount;
    if (page != current) {
        if (ldap_set_iconv_codepage(kCodePages[page]) != LDAP_SUCCESS)
            __builtin_trap();
        current = page;
    }
    int function = data[1] % 6;
    bool unicode = (data[1] & 0x08) != 0;
    unsigned room_choice = data[1] >> 4;
    size_t repeat = data[2] % 8 + 1;
    std::string text;
    for (size_t i = 0; i < repeat; i++)
        text.append(reinterpret_cast<const char *>(data + 3), size - 3);
    if (unicode)
        setenv("LDAP_USE_UNICODE", "yes", 1);
    else
        unsetenv("LDAP_USE_UNICODE");

    if (function >= 4) {
        // The hooks: a new NUL-terminated buffer of the translation, or
        // nothing changed.
        char *buffer = static_cast<char *>(std::malloc(text.size() + 1));
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        char *original = buffer;
        ber_len_t length = text.size();
        int rc = function == 4 ? xlate_local_to_utf8(&buffer, &length, 0) : xlate_utf8_to_local(&buffer, &length, 0);
        if (rc != 0) {
            if (buffer != original || length != text.size() || !allowed_in_hook(rc))
                __builtin_trap();
        } else {
            if (buffer == original || buffer[length] != '\0' || length > 3 * text.size())
                __builtin_trap();
            if (!unicode) {
                std::string expected = whole(kCodePages[page], function == 4 ? UCV_TO_UTF8 : UCV_FROM_UTF8, text);
                if (std::string(buffer, length) != expected)
                    __builtin_trap();
            }
            std::free(buffer);
        }
        std::free(original);
        return 0;
    }

    if (text.empty())
        return 0;
    static const int directions[] = {UCV_TO_UTF8, UCV_FROM_UTF8, UCV_TO_UCS2, UCV_FROM_UCS2};
    using Function = int (*)(const char *, size_t *, char *, size_t *);
    static const Function functions[] = {ldap_xlate_local_to_utf8, ldap_xlate_utf8_to_local,
                                         ldap_xlate_local_to_unicode, ldap_xlate_unicode_to_local};
    // Room: none to 14 bytes, or enough for anything.
    size_t room = room_choice == 15 ? 4 * text.size() + 16 : room_choice;
    if (room == 0)
        room = 1;
    std::vector<char> out(room + 8, '\x5A');
    size_t inleft = text.size();
    size_t outleft = room;
    int rc = functions[function](text.data(), &inleft, out.data(), &outleft);
    if (!allowed(rc) || inleft > text.size() || outleft > room)
        __builtin_trap();
    for (size_t i = room; i < out.size(); i++)
        if (out[i] != '\x5A')
            __builtin_trap();
    bool plain = !unicode || function >= 2;
    if (rc == LDAP_SUCCESS && plain) {
        if (inleft != 0)
            __builtin_trap();
        std::string expected = whole(kCodePages[page], directions[function], text);
        if (std::string(out.data(), room - outleft) != expected)
            __builtin_trap();
    }
    return 0;
}
