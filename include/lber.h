/*
 * lber.h -- Basic Encoding Rules (X.690) codec of the quvldap client library.
 *
 * Usable from C99 and C++. BerElement is opaque to applications.
 */
#ifndef QUV_LBER_H
#define QUV_LBER_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) && defined(QUV_BUILDING_LIBRARY)
#define LBER_EXPORT __attribute__((visibility("default")))
#else
#define LBER_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t ber_tag_t;
typedef uint64_t ber_len_t;
/*
 * Integers. ber_int_t is the type of the int variables that ber_printf and
 * ber_scanf pass for the letters i, e and b: 32 bits, as in other C LDAP
 * libraries, so programs that declare their variables ber_int_t read whole
 * values. The encoder and the primitive integer readers work on 64 bits
 * under their own type, ber_int64_t.
 */
typedef int ber_int_t;
typedef int64_t ber_int64_t;

/* The failure value of every BER reader: all bits set (-1 as an int). */
#define LBER_DEFAULT ((ber_tag_t)~(ber_tag_t)0)
#define LBER_ERROR LBER_DEFAULT

/* ber_options bits */
#define LBER_USE_DER 0x01

typedef struct berval {
    ber_len_t bv_len;
    char *bv_val;
} BerValue;

typedef struct BerElement BerElement;
typedef struct Sockbuf Sockbuf;
typedef struct Seqorset Seqorset; /* an open sequence or set of an element being written */

/*
 * ---- Element management ----------------------------------------------
 * An ordinary element (ber_alloc_t, ber_alloc, der_alloc, ber_init) grows its
 * buffer as needed. A fixed-buffer element (ber_alloc_fixed) holds 6144 bytes
 * and at most 100 open sequences inline, writes every long length in the
 * five-byte form, is written only with ber_printf_w and is released with
 * ber_free_fixed (or ber_free). ber_dup copies the element record only: the
 * copy shares the buffer, which the original keeps owning.
 */
LBER_EXPORT BerElement *ber_alloc_t(int options);
LBER_EXPORT BerElement *ber_alloc(void);
LBER_EXPORT BerElement *der_alloc(void);
LBER_EXPORT BerElement *ber_alloc_fixed(void);
LBER_EXPORT BerElement *ber_dup(BerElement *ber);
LBER_EXPORT void ber_init_w_nullc(BerElement *ber, int options);
LBER_EXPORT void ber_reset(BerElement *ber, int was_writing);
LBER_EXPORT BerElement *ber_init(const struct berval *bv);
LBER_EXPORT int ber_flatten(BerElement *ber, struct berval **bvp);
LBER_EXPORT void ber_free(BerElement *ber, int freebuf);
LBER_EXPORT void ber_free_fixed(BerElement *ber);
LBER_EXPORT long ber_write(BerElement *ber, const char *bytes, ber_len_t len, int nosos);

/* ---- Encoding: each writer returns the bytes written or -1 ------------ */
LBER_EXPORT int ber_put_int(BerElement *ber, ber_int64_t num, ber_tag_t tag);
LBER_EXPORT int ber_put_enum(BerElement *ber, ber_int64_t num, ber_tag_t tag);
LBER_EXPORT int ber_put_ostring(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag);
LBER_EXPORT int ber_put_string(BerElement *ber, const char *str, ber_tag_t tag);
LBER_EXPORT int ber_put_ostring_raw(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag);
LBER_EXPORT int ber_put_string_raw(BerElement *ber, const char *str, ber_tag_t tag);
LBER_EXPORT int ber_put_bitstring(BerElement *ber, const char *str, ber_len_t bitlen, ber_tag_t tag);
LBER_EXPORT int ber_put_boolean(BerElement *ber, int value, ber_tag_t tag);
LBER_EXPORT int ber_put_null(BerElement *ber, ber_tag_t tag);
LBER_EXPORT int ber_start_seq(BerElement *ber, ber_tag_t tag);
LBER_EXPORT int ber_start_set(BerElement *ber, ber_tag_t tag);
LBER_EXPORT int ber_put_seq(BerElement *ber);
LBER_EXPORT int ber_put_set(BerElement *ber);

/*
 * Format letters: b (int), i (int), e (int), n, o (char *, int length),
 * s (char *), B (char *, int length in bits), t (unsigned long tag for the
 * next letter), v (char ** NULL-terminated), V (struct berval ** NULL-
 * terminated), { and [ open a sequence or set, } and ] close it.
 * ber_printf translates strings to UTF-8 when the owning session asks for it;
 * ber_printf_w never translates.
 */
/* ber_printf refuses a fixed-buffer element (-1). */
LBER_EXPORT int ber_printf(BerElement *ber, const char *format, ...);
LBER_EXPORT int ber_printf_w(BerElement *ber, const char *format, ...);

/*
 * ---- Decoding: each reader returns the tag read or LBER_DEFAULT -------
 * A reader never reads past the end of the element's data and leaves the
 * position unchanged when it fails. Strings, bit strings and bervals handed
 * out are new allocations: free strings with free, bervals with ber_bvfree,
 * berval arrays with ber_bvecfree.
 */
LBER_EXPORT long ber_read(BerElement *ber, char *buf, ber_len_t len);
LBER_EXPORT ber_tag_t ber_get_tag(BerElement *ber);
LBER_EXPORT ber_tag_t ber_skip_tag(BerElement *ber, ber_len_t *len);
LBER_EXPORT ber_tag_t ber_peek_tag(BerElement *ber, ber_len_t *len);
LBER_EXPORT int ber_skip_element(BerElement *ber);
LBER_EXPORT int ber_getnint(BerElement *ber, ber_int64_t *num, ber_len_t len);
LBER_EXPORT ber_tag_t ber_get_int(BerElement *ber, ber_int64_t *num);
LBER_EXPORT ber_tag_t ber_get_boolean(BerElement *ber, int *value);
LBER_EXPORT ber_tag_t ber_get_stringb(BerElement *ber, char *buf, ber_len_t *len);
LBER_EXPORT ber_tag_t ber_get_stringb_raw(BerElement *ber, char *buf, ber_len_t *len);
LBER_EXPORT ber_tag_t ber_get_stringa(BerElement *ber, char **str);
LBER_EXPORT ber_tag_t ber_get_stringa_raw(BerElement *ber, char **str);
LBER_EXPORT ber_tag_t ber_get_stringal(BerElement *ber, struct berval **bv);
LBER_EXPORT ber_tag_t ber_get_stringal_raw(BerElement *ber, struct berval **bv);
LBER_EXPORT ber_tag_t ber_get_bitstringa(BerElement *ber, char **buf, ber_len_t *bitlen);
LBER_EXPORT ber_tag_t ber_get_null(BerElement *ber);
LBER_EXPORT ber_tag_t ber_first_element(BerElement *ber, ber_len_t *len, char **last);
LBER_EXPORT ber_tag_t ber_next_element(BerElement *ber, ber_len_t *len, char *last);
LBER_EXPORT void ber_bvfree(struct berval *bv);
LBER_EXPORT void ber_bvecfree(struct berval **bv);
LBER_EXPORT struct berval *ber_bvdup(const struct berval *bv);

/*
 * Format letters: a (char **), s (char *, unsigned long * capacity/length),
 * o (struct berval *), O (struct berval **), B (char **, unsigned long * bit
 * length), b (int *), e and i (int *), l (unsigned long *), t and T (int *),
 * n, x, v (char ***), V (struct berval ***), { [ enter, } ] nothing.
 * The int variables of b, e and i may be declared ber_int_t.
 * ber_scanf translates strings from UTF-8 when the owning session asks for it;
 * ber_scanf_w never translates.
 */
LBER_EXPORT ber_tag_t ber_scanf(BerElement *ber, const char *format, ...);
LBER_EXPORT ber_tag_t ber_scanf_w(BerElement *ber, const char *format, ...);

/* ---- Stream I/O on a Sockbuf ------------------------------------------ */
LBER_EXPORT int ber_flush(Sockbuf *sb, BerElement *ber, int freeit);
LBER_EXPORT ber_tag_t ber_get_next(Sockbuf *sb, ber_len_t *len, BerElement *ber);
LBER_EXPORT ber_tag_t fber_get_next(Sockbuf *sb, BerElement *ber);
LBER_EXPORT int ber_flush_nb(Sockbuf *sb, BerElement *ber);
LBER_EXPORT ber_tag_t fber_get_next_nb(Sockbuf *sb, BerElement *ber, long *state);

/* ---- Dumps through the trace (class LDAP_TRC_BER) ---------------------- */
LBER_EXPORT void ber_dump(BerElement *ber, int inout);
LBER_EXPORT void ber_dump_with_fd(BerElement *ber, int inout, int sd);
LBER_EXPORT void ber_sos_dump(Seqorset *sos);

#ifdef __cplusplus
}
#endif

#endif /* QUV_LBER_H */
