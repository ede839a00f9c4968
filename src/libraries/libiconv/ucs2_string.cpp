// UCS-2 strings: the 16-bit counterparts of the byte-string functions, for
// arrays of UcvChar ended by a zero unit. Each behaves as its byte namesake.
//
// The set functions (span, complementary span, first of a set) test membership
// in a bitmap of the set when the set is long, so that they stay linear in the
// string; the substring search is Knuth-Morris-Pratt for the same reason.
#include "internal.h"

#include <cstdlib>
#include <memory>
#include <new>

namespace {

// A set of UCS-2 units: a bitmap of all 65536, or for short sets the set
// itself, which is cheaper to search than a bitmap is to clear.
class UnitSet {
public:
    explicit UnitSet(const UcvChar *units) : units_(units), length_(ucs2_strlen(units))
    {
        if (length_ > kShortSet) {
            bits_.reset(new (std::nothrow) uint64_t[65536 / 64]());
            if (bits_)
                for (size_t i = 0; i < length_; i++)
                    bits_[units[i] >> 6] |= uint64_t{1} << (units[i] & 63);
        }
    }

    bool contains(UcvChar unit) const
    {
        if (bits_)
            return (bits_[unit >> 6] >> (unit & 63)) & 1;
        for (size_t i = 0; i < length_; i++)
            if (units_[i] == unit)
                return true;
        return false;
    }

private:
    static constexpr size_t kShortSet = 16;
    const UcvChar *units_;
    size_t length_;
    std::unique_ptr<uint64_t[]> bits_;
};

} // namespace

extern "C" {

size_t ucs2_strlen(const UcvChar *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

size_t ucs2_strnlen(const UcvChar *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

UcvChar *ucs2_strcpy(UcvChar *target, const UcvChar *source)
{
    size_t i = 0;
    do
        target[i] = source[i];
    while (source[i++]);
    return target;
}

UcvChar *ucs2_strncpy(UcvChar *target, const UcvChar *source, size_t n)
{
    size_t i = 0;
    for (; i < n && source[i]; i++)
        target[i] = source[i];
    for (; i < n; i++)
        target[i] = 0;
    return target;
}

UcvChar *ucs2_strcat(UcvChar *target, const UcvChar *source)
{
    ucs2_strcpy(target + ucs2_strlen(target), source);
    return target;
}

UcvChar *ucs2_strncat(UcvChar *target, const UcvChar *source, size_t n)
{
    UcvChar *end = target + ucs2_strlen(target);
    size_t i = 0;
    for (; i < n && source[i]; i++)
        end[i] = source[i];
    end[i] = 0;
    return target;
}

int ucs2_strncmp(const UcvChar *a, const UcvChar *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0)
            break;
    }
    return 0;
}

UcvChar *ucs2_strchr(const UcvChar *s, UcvChar c)
{
    for (;; s++) {
        if (*s == c)
            return const_cast<UcvChar *>(s);
        if (*s == 0)
            return nullptr;
    }
}

UcvChar *ucs2_strrchr(const UcvChar *s, UcvChar c)
{
    const UcvChar *found = nullptr;
    for (;; s++) {
        if (*s == c)
            found = s;
        if (*s == 0)
            return const_cast<UcvChar *>(found);
    }
}

size_t ucs2_strspn(const UcvChar *s, const UcvChar *accept)
{
    UnitSet set(accept);
    size_t n = 0;
    while (s[n] && set.contains(s[n]))
        n++;
    return n;
}

size_t ucs2_strcspn(const UcvChar *s, const UcvChar *reject)
{
    UnitSet set(reject);
    size_t n = 0;
    while (s[n] && !set.contains(s[n]))
        n++;
    return n;
}

UcvChar *ucs2_strpbrk(const UcvChar *s, const UcvChar *accept)
{
    s += ucs2_strcspn(s, accept);
    return *s ? const_cast<UcvChar *>(s) : nullptr;
}

UcvChar *ucs2_strstr(const UcvChar *haystack, const UcvChar *needle)
{
    size_t m = ucs2_strlen(needle);
    if (m == 0)
        return const_cast<UcvChar *>(haystack);
    // The failure function of the needle: border[i] is the length of the
    // longest proper border of needle[0..i].
    size_t small[64];
    std::unique_ptr<size_t[]> large;
    size_t *border = small;
    if (m > 64) {
        large.reset(new (std::nothrow) size_t[m]);
        border = large.get();
    }
    if (!border) {
        // Out of memory: the plain search, which needs no table.
        for (const UcvChar *h = haystack; *h; h++)
            if (ucs2_strncmp(h, needle, m) == 0)
                return const_cast<UcvChar *>(h);
        return nullptr;
    }
    border[0] = 0;
    for (size_t i = 1, k = 0; i < m; i++) {
        while (k > 0 && needle[i] != needle[k])
            k = border[k - 1];
        if (needle[i] == needle[k])
            k++;
        border[i] = k;
    }
    for (size_t i = 0, k = 0; haystack[i]; i++) {
        while (k > 0 && haystack[i] != needle[k])
            k = border[k - 1];
        if (haystack[i] == needle[k])
            k++;
        if (k == m)
            return const_cast<UcvChar *>(haystack + i + 1 - m);
    }
    return nullptr;
}

UcvChar *ucs2_strtok_r(UcvChar *s, const UcvChar *delimiters, UcvChar **position)
{
    if (!s)
        s = *position;
    if (!s)
        return nullptr;
    s += ucs2_strspn(s, delimiters);
    if (*s == 0) {
        *position = s;
        return nullptr;
    }
    UcvChar *end = s + ucs2_strcspn(s, delimiters);
    if (*end) {
        *end = 0;
        *position = end + 1;
    } else {
        *position = end;
    }
    return s;
}

} // extern "C"
