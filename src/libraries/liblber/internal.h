// What the BER codec and stream I/O share inside the library: the layouts of
// BerElement, Seqorset and Sockbuf, and the helpers that are not public API.
#ifndef QUV_LIBLBER_INTERNAL_H
#define QUV_LIBLBER_INTERNAL_H

#include <lber.h>

#include <cstddef>
#include <cstdint>

struct Seqorset {
    BerElement *sos_ber;
    ber_len_t sos_clen;
    ber_tag_t sos_tag;
    char *sos_first;
    char *sos_ptr;
    Seqorset *sos_next;
};

struct BerElement {
    char *ber_buf;
    char *ber_ptr;
    char *ber_end;
    void *ber_sos; // Seqorset* (ordinary) or the offset stack (fixed-buffer)
    ber_tag_t ber_tag;
    ber_len_t ber_len;
    int ber_usertag;
    unsigned char ber_options;
    char *ber_rwptr;
    int *ber_utf8;
    int *ber_version;
    char *ber_nullc;
};

// ber_options bit of the fixed-buffer element.
inline constexpr unsigned char LBER_FIXED_BUFFER = 0x80;

// sb_options bits
inline constexpr int SB_OPT_TO_FILE = 0x01;
inline constexpr int SB_OPT_TO_FILE_ONLY = 0x02;
inline constexpr int SB_OPT_MAX_INCOMING = 0x04;
inline constexpr int SB_OPT_NO_READ_AHEAD = 0x08;

inline constexpr size_t SB_READ_AHEAD_SIZE = 8192;

struct Sockbuf {
    int sb_sd;
    void *sb_ssl; // secure connection holder, or null for a plain socket
    char *sb_buf; // read-ahead buffer, SB_READ_AHEAD_SIZE + 1 bytes
    char *sb_ptr;
    char *sb_end;
    int sb_naddr;
    void *sb_fromaddr;
    void **sb_addrs;
    int sb_options;
    int sb_fd;
    ber_len_t sb_max_incoming;
};

int ber_realloc(BerElement *ber, ber_len_t len);

// Code-page translation hooks of the string writers and readers (built by
// the code-page layer of libldap). On success *buf and *len are replaced by a
// new buffer (NUL-terminated, released with free) holding the translation,
// and the old buffer is freed when freeit is set; on failure they stay as
// they were and the result is non-zero.
int xlate_local_to_utf8(char **buf, ber_len_t *len, int freeit);
int xlate_utf8_to_local(char **buf, ber_len_t *len, int freeit);

#endif
