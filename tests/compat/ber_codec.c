/* A BER encoder and decoder written to the C API's types: it encodes the
 * body of a search request with ber_printf from ber_int_t variables, prints
 * the bytes, and reads them back with ber_scanf into ber_int_t variables.
 *
 * usage: ber_codec */
#include <lber.h>
#include <ldap.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void)
{
    /* The last two values test integer lengths: INT_MAX fills four content bytes, while -129 is
       just too small for one byte and is encoded as FF 7F. */
    ber_int_t msgid = 7, scope = LDAP_SCOPE_SUBTREE, deref = LDAP_DEREF_ALWAYS, big = INT_MAX, negative = -129;
    ber_int_t typesonly = 1;
    ber_int_t r_msgid = 0, r_scope = 0, r_deref = 0, r_big = 0, r_negative = 0, r_typesonly = 0;
    char *r_base = NULL;
    struct berval r_value;
    struct berval *flat = NULL;
    BerElement *ber, *in;
    ber_len_t len, i;
    ber_tag_t tag;

    if ((ber = ber_alloc_t(LBER_USE_DER)) == NULL) {
        printf("ber_alloc_t failed\n");
        return 1;
    }
    /* The t item replaces the tag of the element after it, so the inner sequence carries
       LDAP_REQ_SEARCH. The o item takes a pointer and a length, which lets the value contain a
       zero byte; the casts matter because variadic arguments are not converted to the expected
       type. */
    if (ber_printf(ber, "{it{seeiib{o}}}", msgid, (ber_tag_t)LDAP_REQ_SEARCH, "o=example", scope, deref, big,
                   negative, typesonly, "\001\000\377", (ber_len_t)3) == -1 ||
        ber_flatten(ber, &flat) == -1) {
        printf("encoding failed\n");
        return 1;
    }
    /* ber_flatten made its own copy of the bytes, so the encoder can go before flat is printed. */
    ber_free(ber, 1);
    printf("encoded %lu bytes:", (unsigned long)flat->bv_len);
    for (i = 0; i < flat->bv_len; i++)
        printf(" %02x", (unsigned char)flat->bv_val[i]);
    printf("\n");

    if ((in = ber_init(flat)) == NULL) {
        printf("ber_init failed\n");
        return 1;
    }
    /* The decoder holds a copy too, so flat is no longer needed. */
    ber_bvfree(flat);
    memset(&r_value, 0, sizeof(r_value));
    if (ber_scanf(in, "{i", &r_msgid) == LBER_ERROR) {
        printf("decoding the message id failed\n");
        return 1;
    }
    /* Consumes only the tag and length, leaving the decoder at the operation's first field. That
       is why the next format has no opening brace for the operation, yet closes both it and the
       outer message. */
    tag = ber_skip_tag(in, &len);
    printf("operation: tag 0x%lx, %lu bytes\n", (unsigned long)tag, (unsigned long)len);
    if (ber_scanf(in, "aeeiib{o}}}", &r_base, &r_scope, &r_deref, &r_big, &r_negative, &r_typesonly, &r_value) ==
        LBER_ERROR) {
        printf("decoding failed\n");
        return 1;
    }
    printf("message id %d, base %s, scope %d, deref %d, size limit %d, time limit %d, types only %s\n", r_msgid,
           r_base, r_scope, r_deref, r_big, r_negative, r_typesonly ? "true" : "false");
    printf("value %lu bytes:", (unsigned long)r_value.bv_len);
    for (i = 0; i < r_value.bv_len; i++)
        printf(" %02x", (unsigned char)r_value.bv_val[i]);
    printf("\n");
    /* The a and o items allocated these buffers, so the caller must free them. */
    ldap_memfree(r_base);
    ldap_memfree(r_value.bv_val);
    ber_free(in, 1);
    return 0;
}
