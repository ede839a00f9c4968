// The code-page layer inside the library: the converters between the local
// code page and UTF-8 or UCS-2, the chunked conversion that drives them, and
// the translation core shared by the application functions (ldap_xlate_*)
// and the hooks of the BER codec (xlate_local_to_utf8, xlate_utf8_to_local).
//
// The local code page is decided lazily, at the first translation: the
// variable LDAP_CODEPAGE, else a code page set with ldap_set_iconv_codepage,
// else the code set of the locale set with ldap_set_locale, else the default
// code set of the converter engine (TIS_CODESET or the locale the environment
// selects). Four process-wide converters (local to UTF-8, UTF-8 to local,
// local to UCS-2, UCS-2 to local) are opened on first use and reopened after
// the code page changes. Every translation of the process holds one lock, so
// the shared converters never serve two threads at once.
#ifndef QUV_LIBLDAP_CHARSET_H
#define QUV_LIBLDAP_CHARSET_H

#include <lber.h>

#include <cstddef>

struct UcvCodeset;

// A converter between one code set and UTF-8 or UCS-2 (big-endian byte
// pairs), in one direction. The names are kept as given, modifier included;
// the engine object belongs to the side that is neither "UTF-8" nor "UCS-2".
struct LDAPConverter {
    char *lc_to;
    char *lc_from;
    UcvCodeset *lc_codeset;
    int lc_direction; // UCV_TO_UTF8, UCV_FROM_UTF8, UCV_TO_UCS2 or UCV_FROM_UCS2
};

// Opens a converter from the code set `from` to the code set `to`, one of
// which must be "UTF-8" or "UCS-2"; an "@modifier" suffix of either name is
// ignored. Null when the engine cannot open the other code set or memory runs
// out.
LDAPConverter *ldap_converter_open(const char *to, const char *from);

// Converts in the manner of iconv: the complete characters of *inlen bytes
// at *in go to *out, whose room is *outlen; both pointers move past what was
// consumed and written and both counts shrink by the same amounts. Returns 0
// when the input was used up, else E2BIG (no room for the next character),
// EINVAL (the input ends inside a character, whose first byte *in then shows)
// or EILSEQ. A null in (or *in) ends the conversion: the byte that closes a
// double-byte run, if one is open, is written to *out (E2BIG when it does not
// fit), and the shift state is cleared; with out null too only the state is
// cleared.
int ldap_converter_convert(LDAPConverter *conv, const char **in, size_t *inlen, char **out, size_t *outlen);

void ldap_converter_close(LDAPConverter *conv);

namespace quv::charset {

// The size of the pieces a translation hands to its converter.
inline constexpr size_t kPieceSize = 2000;

// One call of a converter over one piece, with the contract of
// ldap_converter_convert (never called with a null input).
using PieceFunction = int (*)(void *context, const char **in, size_t *inlen, char **out, size_t *outlen);

// Converts *inleft bytes at *in in pieces of at most piece_size bytes. After
// each piece the next one starts at the first byte not consumed, so that a
// character cut by a piece boundary is converted whole with the next piece.
// The pointers and counts move as for ldap_converter_convert. Returns 0, or
// LDAP_XLATE_EILSEQ / LDAP_XLATE_NO_ENTRY (which end the conversion at once),
// LDAP_XLATE_E2BIG / LDAP_XLATE_EINVAL (which end it when the piece consumed
// nothing) or LDAP_LOCAL_ERROR for any other error number (which ends it when
// the piece consumed nothing or on the second such failure): the result of
// the last piece converted.
int convert_in_pieces(PieceFunction convert, void *context, const char **in, size_t *inleft, char **out,
                      size_t *outleft, size_t piece_size = kPieceSize);

// The four translations.
enum class Direction { local_to_utf8, utf8_to_local, local_to_unicode, unicode_to_local };

// One whole translation, traced under the name of the calling function:
// in the manner of ldap_converter_convert, *inlen and *outlen are left
// holding the input not consumed and the room not used. Returns 0 or an LDAP
// result code.
int translate(Direction direction, const char *function, const char *in, size_t *inlen, char *out,
              size_t *outlen);

// The body of the BER codec's hooks (see liblber/internal.h): replaces *buf
// (*len bytes and a NUL) by a new NUL-terminated buffer holding its
// translation; the old buffer is freed when freeit is set. On failure
// nothing changes and the result is non-zero.
int translate_buffer(Direction direction, const char *function, char **buf, ber_len_t *len, int freeit);

// Forgets the local code page, the locale set and the converters (closing
// them), as if no translation had happened in the process. For tests.
void reset_for_tests();

} // namespace quv::charset

#endif
