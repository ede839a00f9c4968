// The converter engine: code set objects opened from ucv table files, and
// conversions between a code set and UTF-8 or UCS-2. This is the interface the
// code-page layer of libldap (charset translation) calls; nothing here is
// exported from the shared library.
//
// Opening. ucv_open takes a code set name, normalises it (upper case, letters
// and digits only, a leading "QUV" dropped, "OS", "DOS" and "WIN" standing for
// the locale's code set, then the aliases file), and loads the table of that
// name from the first of $TISDIR/codeset/, $TISDIR/, $BINDIR/../generic/codeset/
// and the current directory that has it. "UTF8" is built in. A name holding a
// '/' or '\' is a path and is opened as it is. A table file that is not a table
// names another file of its directory (a link); at most four links are
// followed. When TISDIR is unset, the installation directory stands for it:
// $OXR_LDAP_HOME, else the directory the library was built for.
//
// Defaults. The engine keeps a default code set (the user's: $TIS_CODESET, else
// the locale's) made on first need by ucv_init. Wherever an object is asked for,
// a null pointer means the default object.
//
// Converting. The whole-buffer conversions (ucv_to_utf8 and the others) take a
// source and its length and a target and its room, and return what they wrote;
// a negative source length means a NUL-terminated source (a zero unit for
// UCS-2), and the result is then terminated too, the terminator not counted.
// Lengths and results of the UCS-2 side count 16-bit units in host order; those
// of the other side count bytes. Characters without a mapping are replaced by
// '?' and counted (ucv_subst_count); a conversion never fails on bad input.
// What does not fit the target is left out.
//
// The stepwise interface (ucv_convert) is for callers that convert in pieces
// and need to know where and why a conversion stopped: it moves a source and a
// target pointer as far as it gets and returns UCV_SOURCE_USED_UP,
// UCV_TARGET_FULL or UCV_SOURCE_CUT (the source ends inside a character, whose
// first byte the source pointer then shows). The shift state of the EBCDIC mixed
// code sets lives in the object from one call to the next; ucv_reset clears it
// and ucv_finish writes the byte that ends a double-byte run. Its UCS-2 side is
// big-endian byte pairs.
//
// Threads. An object and its shift state belong to one conversion at a time;
// callers serialise conversions with one object (the code-page layer holds its
// translation lock). Start-up, the default object and table loading may be
// used from any thread.
#ifndef QUV_LIBICONV_UCV_H
#define QUV_LIBICONV_UCV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UcvCodeset UcvCodeset;
typedef uint16_t UcvChar;

// Objects and defaults.
UcvCodeset *ucv_open(const char *name);
void ucv_close(UcvCodeset *codeset);
UcvCodeset *ucv_copy(UcvCodeset *codeset);
const unsigned char *ucv_get_table(UcvCodeset *codeset, uint32_t *size);
const char *ucv_name(UcvCodeset *codeset);
UcvCodeset *ucv_default(void);
void ucv_set_default(UcvCodeset *codeset);
unsigned int ucv_subst_count(UcvCodeset *codeset);
void ucv_init(void);
void ucv_term(void);

// Opens a table held in memory (copied); none when it is not a table. Links
// are not followed. For tests and fuzzing.
UcvCodeset *ucv_open_buffer(const void *bytes, size_t size);

// Writes the normalised form of name into out (at most size - 1 characters and
// a NUL); returns 0, or 1 when size is 0.
int ucv_normalize_name(const char *name, char *out, size_t size);

// Whole-buffer conversions.
int ucv_to_utf8(UcvCodeset *codeset, const char *source, int source_length, char *target, int target_length);
int ucv_from_utf8(UcvCodeset *codeset, const char *source, int source_length, char *target, int target_length);
int ucv_to_ucs2(UcvCodeset *codeset, const char *source, int source_length, UcvChar *target, int target_length);
int ucv_from_ucs2(UcvCodeset *codeset, const UcvChar *source, int source_length, char *target,
                  int target_length);

// The same into a new NUL-terminated buffer of 3 x length + 1 (towards UTF-8)
// or 2 x length + 1 bytes (towards the code set), which the caller frees with
// free(); *written receives the bytes written. A negative length means a
// NUL-terminated source. None when memory runs out.
char *ucv_to_utf8_alloc(UcvCodeset *codeset, const char *source, int length, int *written);
char *ucv_from_utf8_alloc(UcvCodeset *codeset, const char *source, int length, int *written);

// Stepwise conversions.
enum {
    UCV_TO_UTF8 = 0,   // code set -> UTF-8
    UCV_FROM_UTF8 = 1, // UTF-8 -> code set
    UCV_TO_UCS2 = 2,   // code set -> UCS-2, big-endian
    UCV_FROM_UCS2 = 3  // UCS-2, big-endian -> code set
};
enum { UCV_SOURCE_USED_UP = 0, UCV_TARGET_FULL = 1, UCV_SOURCE_CUT = 2 };
void ucv_reset(UcvCodeset *codeset);
int ucv_convert(UcvCodeset *codeset, int direction, const unsigned char **source, const unsigned char *source_end,
                unsigned char **target, unsigned char *target_end);
int ucv_finish(UcvCodeset *codeset, int direction, unsigned char **target, unsigned char *target_end);

// The environment. The setters return 0, or -1 when the variable could not be
// set; the getters return the variable's value or an empty text.
int ucv_set_nlspath(const char *value);
int ucv_add_nlspath(const char *value);
const char *ucv_nlspath(void);
int ucv_set_tisdir(const char *value);
const char *ucv_tisdir(void);

// UCS-2 strings: arrays of UcvChar ended by a zero unit. These are the 16-bit
// counterparts of the byte-string functions of the same names.
size_t ucs2_strlen(const UcvChar *s);
size_t ucs2_strnlen(const UcvChar *s, size_t max);
UcvChar *ucs2_strcpy(UcvChar *target, const UcvChar *source);
UcvChar *ucs2_strncpy(UcvChar *target, const UcvChar *source, size_t n);
UcvChar *ucs2_strcat(UcvChar *target, const UcvChar *source);
UcvChar *ucs2_strncat(UcvChar *target, const UcvChar *source, size_t n);
int ucs2_strncmp(const UcvChar *a, const UcvChar *b, size_t n);
UcvChar *ucs2_strchr(const UcvChar *s, UcvChar c);
UcvChar *ucs2_strrchr(const UcvChar *s, UcvChar c);
size_t ucs2_strspn(const UcvChar *s, const UcvChar *accept);
size_t ucs2_strcspn(const UcvChar *s, const UcvChar *reject);
UcvChar *ucs2_strpbrk(const UcvChar *s, const UcvChar *accept);
UcvChar *ucs2_strstr(const UcvChar *haystack, const UcvChar *needle);
UcvChar *ucs2_strtok_r(UcvChar *s, const UcvChar *delimiters, UcvChar **position);

#ifdef __cplusplus
}
#endif

#endif
