// The code-page translation hooks of the string writers and readers. They
// are alone in this file on purpose: a program may supply hooks of its own
// (a test that marks every translated string does), and the linker then
// leaves this object out of the static library without missing anything
// else. The translation itself belongs to the code-page layer of libldap.
#include "internal.h"

#include "libldap/charset.h"

int xlate_local_to_utf8(char **buf, ber_len_t *len, int freeit)
{
    return quv::charset::translate_buffer(quv::charset::Direction::local_to_utf8, "xlate_local_to_utf8", buf, len,
                                          freeit);
}

int xlate_utf8_to_local(char **buf, ber_len_t *len, int freeit)
{
    return quv::charset::translate_buffer(quv::charset::Direction::utf8_to_local, "xlate_utf8_to_local", buf, len,
                                          freeit);
}
