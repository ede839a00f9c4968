// BerElement management: allocation of the two kinds of element, copies,
// positioning, flattening, release, raw writes and buffer growth; and the
// berval helpers.
#include "internal.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kilobyte = 1024;

// The capacity, in kilobytes, from which ordinary buffers grow by half
// (see ber_realloc).
constexpr size_t geometric_growth_from = 64;

// The element's offset stack lies at a fixed place in its own allocation
// only when it is a real fixed-buffer element (ber_dup copies of one point
// at the original's stack).
BerFixedElement *as_fixed_allocation(BerElement *ber)
{
    auto address = reinterpret_cast<uintptr_t>(ber);
    if (reinterpret_cast<uintptr_t>(ber->ber_sos) != address + offsetof(BerFixedElement, stack))
        return nullptr;
    return reinterpret_cast<BerFixedElement *>(ber);
}

// Frees the open Seqorset records that this element owns (a ber_dup copy
// shares the original's, which stay with the original).
void free_open_records(BerElement *ber)
{
    auto *sos = static_cast<Seqorset *>(ber->ber_sos);
    while (sos != nullptr && sos->sos_ber == ber) {
        Seqorset *next = sos->sos_next;
        // The records of a block are met from the top down; its first one
        // owns the allocation.
        if (sos->sos_slot & SOS_BLOCK_FIRST)
            sos_free_block(sos);
        sos = next;
    }
    ber->ber_sos = nullptr;
}

// Moves a pointer into the old buffer, whose address was old_base, to the
// same offset in the new one. The old buffer may have been released by
// realloc: its addresses are only subtracted as integers, never dereferenced.
char *rebase(char *pointer, uintptr_t old_base, char *new_buf)
{
    if (pointer == nullptr)
        return nullptr;
    return new_buf + (reinterpret_cast<uintptr_t>(pointer) - old_base);
}

// Fixed-buffer growth: a new buffer of used + max(needed, used) bytes, the
// contents copied, the old buffer freed unless it is the inline one. The
// offsets on the stack are relative to ber_buf and stay valid.
int grow_fixed(BerElement *ber, ber_len_t needed)
{
    size_t used = static_cast<size_t>(ber->ber_ptr - ber->ber_buf);
    size_t extra = needed > used ? needed : used;
    // The offset stack holds 32-bit offsets.
    if (extra > UINT32_MAX - used)
        return -1;
    size_t capacity = used + extra;
    char *buffer = static_cast<char *>(std::malloc(capacity + 1));
    if (buffer == nullptr)
        return -1;
    std::memcpy(buffer, ber->ber_buf, used);
    char *old_buf = ber->ber_buf;
    auto old_base = reinterpret_cast<uintptr_t>(old_buf);
    ber->ber_rwptr = rebase(ber->ber_rwptr, old_base, buffer);
    ber->ber_nullc = rebase(ber->ber_nullc, old_base, buffer);
    // A ber_dup copy grows into a buffer of its own and leaves the shared
    // one to the original.
    BerFixedElement *fixed = as_fixed_allocation(ber);
    if (fixed != nullptr && old_buf != fixed->buffer)
        std::free(old_buf);
    ber->ber_buf = buffer;
    ber->ber_ptr = buffer + used;
    ber->ber_end = buffer + capacity;
    return 0;
}

// Only ber_alloc_fixed makes a fixed-buffer element: the options of an
// ordinary one never carry that bit.
unsigned char ordinary_options(int options)
{
    return static_cast<unsigned char>(options & ~LBER_FIXED_BUFFER);
}

} // namespace

BerElement *ber_alloc_t(int options)
{
    // malloc and a cleared record: the allocator's per-thread cache serves
    // malloc, not calloc.
    auto *ber = static_cast<BerElement *>(std::malloc(sizeof(BerElement)));
    if (ber == nullptr)
        return nullptr;
    *ber = BerElement{};
    ber->ber_tag = LBER_DEFAULT;
    ber->ber_options = ordinary_options(options);
    return ber;
}

BerElement *ber_alloc(void)
{
    return ber_alloc_t(0);
}

BerElement *der_alloc(void)
{
    return ber_alloc_t(LBER_USE_DER);
}

BerElement *ber_alloc_fixed(void)
{
    auto *fixed = static_cast<BerFixedElement *>(std::calloc(1, sizeof(BerFixedElement)));
    if (fixed == nullptr)
        return nullptr;
    BerElement *ber = &fixed->element;
    ber->ber_buf = fixed->buffer;
    ber->ber_ptr = fixed->buffer;
    ber->ber_end = fixed->buffer + LBER_FIXED_BUFFER_SIZE;
    ber->ber_sos = &fixed->stack;
    ber->ber_tag = LBER_DEFAULT;
    ber->ber_options = LBER_FIXED_BUFFER;
    return ber;
}

BerElement *ber_dup(BerElement *ber)
{
    if (ber == nullptr)
        return nullptr;
    auto *copy = static_cast<BerElement *>(std::malloc(sizeof(BerElement)));
    if (copy != nullptr)
        *copy = *ber;
    return copy;
}

void ber_init_w_nullc(BerElement *ber, int options)
{
    if (ber == nullptr)
        return;
    std::memset(ber, 0, sizeof(*ber));
    ber->ber_tag = LBER_DEFAULT;
    ber->ber_options = ordinary_options(options);
}

void ber_reset(BerElement *ber, int was_writing)
{
    if (ber == nullptr)
        return;
    if (was_writing) {
        ber->ber_end = ber->ber_ptr;
        ber->ber_ptr = ber->ber_buf;
    } else {
        ber->ber_ptr = ber->ber_end;
    }
    ber->ber_rwptr = nullptr;
}

// The copy gets one spare byte after its end, NUL, as every reading element
// has (the in-place readers terminate their last string there).
BerElement *ber_init(const struct berval *bv)
{
    if (bv == nullptr || (bv->bv_val == nullptr && bv->bv_len != 0) || bv->bv_len >= SIZE_MAX)
        return nullptr;
    BerElement *ber = ber_alloc_t(0);
    if (ber == nullptr)
        return nullptr;
    size_t length = static_cast<size_t>(bv->bv_len);
    char *buffer = static_cast<char *>(std::malloc(length + 1));
    if (buffer == nullptr) {
        std::free(ber);
        return nullptr;
    }
    if (length != 0)
        std::memcpy(buffer, bv->bv_val, length);
    buffer[length] = '\0';
    ber->ber_buf = buffer;
    ber->ber_ptr = buffer;
    ber->ber_end = buffer + length;
    ber->ber_len = length;
    return ber;
}

int ber_flatten(BerElement *ber, struct berval **bvp)
{
    if (bvp == nullptr)
        return -1;
    *bvp = nullptr;
    auto *bv = static_cast<struct berval *>(std::calloc(1, sizeof(struct berval)));
    if (bv == nullptr)
        return -1;
    if (ber != nullptr && ber->ber_buf != nullptr) {
        size_t length = static_cast<size_t>(ber->ber_ptr - ber->ber_buf);
        bv->bv_val = static_cast<char *>(std::malloc(length + 1));
        if (bv->bv_val == nullptr) {
            std::free(bv);
            return -1;
        }
        std::memcpy(bv->bv_val, ber->ber_buf, length);
        bv->bv_val[length] = '\0';
        bv->bv_len = length;
    }
    *bvp = bv;
    return 0;
}

void ber_free(BerElement *ber, int freebuf)
{
    if (ber == nullptr)
        return;
    if (ber_is_fixed(ber)) {
        if (as_fixed_allocation(ber) != nullptr) {
            ber_free_fixed(ber);
            return;
        }
        // A copy of a fixed-buffer element: the buffer and the offset stack
        // stay with the original.
        std::free(ber);
        return;
    }
    free_open_records(ber);
    if (freebuf && ber->ber_buf != nullptr)
        std::free(ber->ber_buf);
    std::free(ber);
}

void ber_free_fixed(BerElement *ber)
{
    if (ber == nullptr)
        return;
    BerFixedElement *fixed = as_fixed_allocation(ber);
    if (fixed == nullptr) {
        ber_free(ber, 1);
        return;
    }
    if (ber->ber_buf != fixed->buffer)
        std::free(ber->ber_buf);
    std::free(fixed);
}

char *ber_reserve_slow(BerElement *ber, ber_len_t len, bool nosos)
{
    // Each ber_realloc adds at least len bytes beyond the whole kilobytes
    // held, so a buffer whose size is not a multiple of a kilobyte (one made
    // by ber_init) may need a second step.
    for (;;) {
        char *position = ber_write_position(ber, nosos);
        if (position != nullptr && static_cast<size_t>(ber->ber_end - position) >= len)
            return position;
        if (ber_realloc(ber, len) != 0)
            return nullptr;
    }
}

long ber_write(BerElement *ber, const char *bytes, ber_len_t len, int nosos)
{
    if (ber == nullptr || (bytes == nullptr && len != 0) || len > LONG_MAX)
        return -1;
    if (ber_is_fixed(ber)) {
        if (ber_fixed_reserve(ber, len) != 0)
            return -1;
        if (len != 0)
            std::memcpy(ber->ber_ptr, bytes, len);
        ber->ber_ptr += len;
        return static_cast<long>(len);
    }
    char *position = ber_reserve(ber, len, nosos != 0);
    if (position == nullptr)
        return -1;
    if (len != 0)
        std::memcpy(position, bytes, len);
    ber_advance(ber, len, nosos != 0);
    return static_cast<long>(len);
}

int ber_fixed_reserve(BerElement *ber, ber_len_t len)
{
    if (static_cast<size_t>(ber->ber_end - ber->ber_ptr) >= len)
        return 0;
    return grow_fixed(ber, len);
}

// Ordinary growth: the new capacity is (the capacity held, in whole
// kilobytes, + max(1, ceil(len / 1 KB))) kilobytes, allocated with one spare
// byte. The buffer may move: ber_ptr, the open records' sos_first and sos_ptr
// and the other positions kept in the element follow it.
//
// Steps of one kilobyte make building a large PDU quadratic wherever realloc
// copies (a 16 MB request took minutes under a copying allocator), so from
// 64 KB on a step adds at least half the capacity held. Below that, which
// covers ordinary requests, the kilobyte rule applies unchanged.
int ber_realloc(BerElement *ber, ber_len_t len)
{
    if (ber == nullptr)
        return -1;
    if (ber_is_fixed(ber))
        return grow_fixed(ber, len);

    size_t capacity = static_cast<size_t>(ber->ber_end - ber->ber_buf);
    size_t held = capacity / kilobyte;
    if (len > SIZE_MAX - kilobyte)
        return -1;
    size_t added = len < kilobyte ? 1 : static_cast<size_t>((len + kilobyte - 1) / kilobyte);
    if (held >= geometric_growth_from && added < held / 2)
        added = held / 2;
    if (added > SIZE_MAX / kilobyte - held - 1)
        return -1;
    size_t total = (held + added) * kilobyte;

    auto old_base = reinterpret_cast<uintptr_t>(ber->ber_buf);
    char *buffer = static_cast<char *>(std::realloc(ber->ber_buf, total + 1));
    if (buffer == nullptr)
        return -1;
    if (reinterpret_cast<uintptr_t>(buffer) != old_base) {
        ber->ber_ptr = old_base == 0 ? buffer : rebase(ber->ber_ptr, old_base, buffer);
        ber->ber_rwptr = rebase(ber->ber_rwptr, old_base, buffer);
        ber->ber_nullc = rebase(ber->ber_nullc, old_base, buffer);
        for (auto *sos = static_cast<Seqorset *>(ber->ber_sos); sos != nullptr; sos = sos->sos_next) {
            sos->sos_first = rebase(sos->sos_first, old_base, buffer);
            sos->sos_ptr = rebase(sos->sos_ptr, old_base, buffer);
        }
    }
    ber->ber_buf = buffer;
    ber->ber_end = buffer + total;
    return 0;
}

// ---- berval helpers ---------------------------------------------------------

void ber_bvfree(struct berval *bv)
{
    if (bv == nullptr)
        return;
    // A value read by ber_get_bervals_compact lives in the berval's own
    // allocation, right after it.
    if (bv->bv_val != reinterpret_cast<char *>(bv + 1))
        std::free(bv->bv_val);
    std::free(bv);
}

void ber_bvecfree(struct berval **bv)
{
    if (bv == nullptr)
        return;
    for (size_t i = 0; bv[i] != nullptr; i++)
        ber_bvfree(bv[i]);
    std::free(bv);
}

struct berval *ber_bvdup(const struct berval *bv)
{
    if (bv == nullptr || (bv->bv_val == nullptr && bv->bv_len != 0) || bv->bv_len >= SIZE_MAX)
        return nullptr;
    auto *copy = static_cast<struct berval *>(std::calloc(1, sizeof(struct berval)));
    if (copy == nullptr)
        return nullptr;
    if (bv->bv_val != nullptr) {
        copy->bv_val = static_cast<char *>(std::malloc(bv->bv_len + 1));
        if (copy->bv_val == nullptr) {
            std::free(copy);
            return nullptr;
        }
        std::memcpy(copy->bv_val, bv->bv_val, bv->bv_len);
        copy->bv_val[bv->bv_len] = '\0';
        copy->bv_len = bv->bv_len;
    }
    return copy;
}
