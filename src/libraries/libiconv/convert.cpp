// The conversions the engine offers: whole buffers, new buffers, and steps.
//
// Every conversion runs the family routine of its direction over the source.
// The whole-buffer forms clear the object's shift state first and, towards an
// EBCDIC mixed code set, end a double-byte run with its shift-in; the room for
// that byte is kept free by the routine, so the output is always complete.
#include "internal.h"

#include <climits>
#include <cstdlib>

using namespace quv::ucv;

namespace {

// Runs a whole conversion. source_bytes and target_bytes are byte counts;
// unit is the size of a terminator on the target side, and terminate says
// whether one is written.
size_t convert_whole(UcvCodeset *codeset, Direction direction, const unsigned char *source, size_t source_bytes,
                     unsigned char *target, size_t target_bytes, size_t unit, bool terminate)
{
    // The routine's result is dropped: a character cut by the end of the source, or one that finds
    // the target full, is left out and shows only in a shorter count.
    UcvCodeset &object = *resolve(codeset);
    reset_shift(object);
    size_t room = target_bytes;
    // Holding the terminator back from the room means d can never pass target_bytes - unit, so the
    // memset below fits. A target smaller than one terminator gets room 0 and no terminator.
    if (terminate)
        room = room >= unit ? room - unit : 0;
    unsigned char *d = target;
    unsigned char *end = target + room;
    const unsigned char *s = source;
    routine_for(object, direction)(object, &s, source + source_bytes, &d, end);
    bool towards_codeset = direction == kFromUtf8 || direction == kFromUcs2Host || direction == kFromUcs2Big;
    // Only encoding towards the code set can leave a double-byte run open.
    if (towards_codeset)
        finish_shift(object, &d, end);
    if (terminate && target_bytes >= unit)
        std::memset(d, 0, unit);
    // The terminator is not counted.
    return static_cast<size_t>(d - target);
}

int bytes_to_int(size_t n)
{
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// Returns a malloc'd buffer that the caller frees, terminated by one zero byte even when length is
// explicit. *written is zeroed first, so it reads 0 on every failure.
char *convert_alloc(UcvCodeset *codeset, Direction direction, const char *source, int length, size_t factor,
                    int *written)
{
    if (written)
        *written = 0;
    if (!source)
        return nullptr;
    size_t n = length < 0 ? std::strlen(source) : static_cast<size_t>(length);
    // Keeps factor * n + 1 within INT_MAX, so the size cannot overflow and the count fits an int.
    // With factor 3 the largest n is 715827882, giving exactly 2147483647 bytes.
    if (n > (static_cast<size_t>(INT_MAX) - 1) / factor)
        return nullptr;
    size_t size = factor * n + 1;
    char *buffer = static_cast<char *>(std::malloc(size));
    if (!buffer)
        return nullptr;
    size_t done = convert_whole(codeset, direction, reinterpret_cast<const unsigned char *>(source), n,
                                reinterpret_cast<unsigned char *>(buffer), size, 1, true);
    if (written)
        *written = bytes_to_int(done);
    return buffer;
}

bool valid_direction(int direction)
{
    return direction >= UCV_TO_UTF8 && direction <= UCV_FROM_UCS2;
}

// Steps use big-endian UCS-2, unlike the whole-buffer calls, which use host order. The default
// also catches values other than UCV_TO_UTF8, so ucv_convert checks the range first.
Direction step_direction(int direction)
{
    switch (direction) {
    case UCV_FROM_UTF8:
        return kFromUtf8;
    case UCV_TO_UCS2:
        return kToUcs2Big;
    case UCV_FROM_UCS2:
        return kFromUcs2Big;
    default:
        return kToUtf8;
    }
}

} // namespace

extern "C" {

// A negative source_length means a zero-terminated source, and only then is the target terminated.
// With an explicit length the caller must rely on the returned count.
int ucv_to_utf8(UcvCodeset *codeset, const char *source, int source_length, char *target, int target_length)
{
    if (!source || !target || target_length <= 0)
        return 0;
    size_t n = source_length < 0 ? std::strlen(source) : static_cast<size_t>(source_length);
    return bytes_to_int(convert_whole(codeset, kToUtf8, reinterpret_cast<const unsigned char *>(source), n,
                                      reinterpret_cast<unsigned char *>(target), static_cast<size_t>(target_length),
                                      1, source_length < 0));
}

int ucv_from_utf8(UcvCodeset *codeset, const char *source, int source_length, char *target, int target_length)
{
    if (!source || !target || target_length <= 0)
        return 0;
    size_t n = source_length < 0 ? std::strlen(source) : static_cast<size_t>(source_length);
    return bytes_to_int(convert_whole(codeset, kFromUtf8, reinterpret_cast<const unsigned char *>(source), n,
                                      reinterpret_cast<unsigned char *>(target), static_cast<size_t>(target_length),
                                      1, source_length < 0));
}

// target_length and the result count UcvChar units, while convert_whole works in bytes, hence the
// scaling both ways.
int ucv_to_ucs2(UcvCodeset *codeset, const char *source, int source_length, UcvChar *target, int target_length)
{
    if (!source || !target || target_length <= 0)
        return 0;
    size_t n = source_length < 0 ? std::strlen(source) : static_cast<size_t>(source_length);
    size_t done = convert_whole(codeset, kToUcs2Host, reinterpret_cast<const unsigned char *>(source), n,
                                reinterpret_cast<unsigned char *>(target),
                                static_cast<size_t>(target_length) * sizeof(UcvChar), sizeof(UcvChar),
                                source_length < 0);
    return bytes_to_int(done / sizeof(UcvChar));
}

int ucv_from_ucs2(UcvCodeset *codeset, const UcvChar *source, int source_length, char *target, int target_length)
{
    if (!source || !target || target_length <= 0)
        return 0;
    size_t n = source_length < 0 ? ucs2_strlen(source) : static_cast<size_t>(source_length);
    return bytes_to_int(convert_whole(codeset, kFromUcs2Host, reinterpret_cast<const unsigned char *>(source),
                                      n * sizeof(UcvChar), reinterpret_cast<unsigned char *>(target),
                                      static_cast<size_t>(target_length), 1, source_length < 0));
}

char *ucv_to_utf8_alloc(UcvCodeset *codeset, const char *source, int length, int *written)
{
    // Three bytes per source byte suffice: a single byte can become a code up to U+FFFF, which
    // takes three in UTF-8.
    return convert_alloc(codeset, kToUtf8, source, length, 3, written);
}

char *ucv_from_utf8_alloc(UcvCodeset *codeset, const char *source, int length, int *written)
{
    // The worst case doubles: a two-byte UTF-8 character may become shift-out, a pair and
    // shift-in, 4 bytes from 2.
    return convert_alloc(codeset, kFromUtf8, source, length, 2, written);
}

// Call before stepping through a new text. Whole-buffer calls reset the state too, so one made
// between steps on the same object loses the shift state.
void ucv_reset(UcvCodeset *codeset)
{
    reset_shift(*resolve(codeset));
}

// Both pointers advance past what was done and the shift state carries over to the next call.
// After UCV_SOURCE_CUT, *source stays on the first byte of the incomplete character, so present
// those bytes again with more behind them. Rejected arguments move nothing.
int ucv_convert(UcvCodeset *codeset, int direction, const unsigned char **source, const unsigned char *source_end,
                unsigned char **target, unsigned char *target_end)
{
    if (!source || !*source || !target || !*target || !valid_direction(direction) || source_end < *source ||
        target_end < *target)
        return UCV_SOURCE_USED_UP;
    UcvCodeset &object = *resolve(codeset);
    return routine_for(object, step_direction(direction))(object, source, source_end, target, target_end);
}

// Call after the last step towards the code set. With no room it returns UCV_TARGET_FULL and keeps
// the run open, so it can be repeated; once closed, another call writes nothing.
int ucv_finish(UcvCodeset *codeset, int direction, unsigned char **target, unsigned char *target_end)
{
    if (!target || !*target || target_end < *target)
        return UCV_SOURCE_USED_UP;
    if (direction != UCV_FROM_UTF8 && direction != UCV_FROM_UCS2)
        return UCV_SOURCE_USED_UP;
    return finish_shift(*resolve(codeset), target, target_end);
}

} // extern "C"
