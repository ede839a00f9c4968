// The UCS-2 string functions.
#include "support.h"

#include <cstring>

namespace {

// Widens an ASCII text to UCS-2.
std::vector<UcvChar> u(const char *text)
{
    std::vector<UcvChar> units;
    for (const char *p = text; *p; p++)
        units.push_back(static_cast<unsigned char>(*p));
    // The terminator is part of the vector, so size() is one more than the string's length.
    units.push_back(0);
    return units;
}

// Keeps only the low byte of each unit, so it suits ASCII results; 0x0141 would come back as 'A'.
// The input must end in a zero unit.
std::string narrow(const UcvChar *units)
{
    std::string text;
    for (; *units; units++)
        text.push_back(static_cast<char>(*units));
    return text;
}

TEST(Ucs2String, LengthCopyAppend)
{
    auto hello = u("hello");
    EXPECT_EQ(ucs2_strlen(hello.data()), 5u);
    EXPECT_EQ(ucs2_strnlen(hello.data(), 3), 3u);
    EXPECT_EQ(ucs2_strnlen(hello.data(), 9), 5u);
    UcvChar buffer[16];
    EXPECT_EQ(ucs2_strcpy(buffer, hello.data()), buffer);
    EXPECT_EQ(narrow(buffer), "hello");
    UcvChar padded[8];
    // The filler tells units that were padded with zero from units that were never written.
    std::fill(std::begin(padded), std::end(padded), UcvChar{0xAAAA});
    // Two characters are copied and units 2 to 5 are zeroed; unit 6 lies past the count and keeps
    // its filler.
    ucs2_strncpy(padded, u("ab").data(), 6);
    EXPECT_EQ(padded[0], 'a');
    EXPECT_EQ(padded[2], 0);
    EXPECT_EQ(padded[5], 0);
    EXPECT_EQ(padded[6], 0xAAAA);
    ucs2_strncpy(padded, hello.data(), 3); // no terminator when cut
    EXPECT_EQ(padded[2], 'l');
    // This zero is padding left by the previous call; the three-unit copy did not write it.
    EXPECT_EQ(padded[3], 0);
    ucs2_strcat(buffer, u(" world").data());
    EXPECT_EQ(narrow(buffer), "hello world");
    ucs2_strcpy(buffer, hello.data());
    ucs2_strncat(buffer, u("XYZ").data(), 2);
    EXPECT_EQ(narrow(buffer), "helloXY");
}

TEST(Ucs2String, CompareAndSearch)
{
    const UcvChar wide[] = {0x65E5, 0x672C, 0x8A9E, 0};
    const UcvChar other[] = {0x65E5, 0x672D, 0};
    // The limit decides: the first units are equal, and the second pair, 0x672C against 0x672D, is
    // reached only with a count of 2.
    EXPECT_EQ(ucs2_strncmp(wide, other, 1), 0);
    EXPECT_LT(ucs2_strncmp(wide, other, 2), 0);
    EXPECT_GT(ucs2_strncmp(other, wide, 5), 0);
    EXPECT_EQ(ucs2_strncmp(u("ab").data(), u("ab").data(), 10), 0);
    auto text = u("abcabc");
    EXPECT_EQ(ucs2_strchr(text.data(), 'b'), text.data() + 1);
    EXPECT_EQ(ucs2_strrchr(text.data(), 'b'), text.data() + 4);
    // The terminator can be searched for like any other unit and is found at index 6.
    EXPECT_EQ(ucs2_strchr(text.data(), 0), text.data() + 6);
    EXPECT_EQ(ucs2_strchr(text.data(), 'z'), nullptr);
    EXPECT_EQ(ucs2_strchr(wide, 0x672C), wide + 1);
    EXPECT_EQ(ucs2_strspn(text.data(), u("ab").data()), 2u);
    EXPECT_EQ(ucs2_strcspn(text.data(), u("c").data()), 2u);
    EXPECT_EQ(ucs2_strpbrk(text.data(), u("xc").data()), text.data() + 2);
    EXPECT_EQ(ucs2_strpbrk(text.data(), u("xyz").data()), nullptr);
    // A long set is looked up in a bitmap.
    auto alphabet = u("abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(ucs2_strspn(u("hello, world").data(), alphabet.data()), 5u);
    EXPECT_EQ(ucs2_strstr(text.data(), u("cab").data()), text.data() + 2);
    EXPECT_EQ(ucs2_strstr(text.data(), u("").data()), text.data());
    EXPECT_EQ(ucs2_strstr(text.data(), u("cc").data()), nullptr);
    auto tricky = u("aaaaaaaaab");
    // Nine letters 'a' come before the 'b', so the match starts at 9 - 3 = 6, after several
    // partial matches.
    EXPECT_EQ(ucs2_strstr(tricky.data(), u("aaab").data()), tricky.data() + 6);
}

TEST(Ucs2String, SubstringSearchIsLinear)
{
    // Needle and haystack of the classic worst case for a plain search.
    std::vector<UcvChar> haystack(200000, 'a');
    haystack.push_back(0);
    std::vector<UcvChar> needle(10000, 'a');
    needle.back() = 'b';
    needle.push_back(0);
    // A plain search would try 190001 starts with up to 10000 comparisons each, about 1.9 billion.
    // No time is measured, so a slow search shows only in how long the test runs.
    EXPECT_EQ(ucs2_strstr(haystack.data(), needle.data()), nullptr);
    haystack[150000] = 'b';
    // The needle has 9999 letters before its 'b', so the match starts at 140001.
    EXPECT_EQ(ucs2_strstr(haystack.data(), needle.data()), haystack.data() + 150000 - 9999);
}

TEST(Ucs2String, Tokenizer)
{
    // The tokenizer writes terminators into the text, so it needs a writable copy.
    auto text = u("  one, two,,three  ");
    auto delimiters = u(" ,");
    UcvChar *position = nullptr;
    std::vector<std::string> tokens;
    for (UcvChar *token = ucs2_strtok_r(text.data(), delimiters.data(), &position); token;
         token = ucs2_strtok_r(nullptr, delimiters.data(), &position))
        tokens.push_back(narrow(token));
    EXPECT_EQ(tokens, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(ucs2_strtok_r(nullptr, delimiters.data(), &position), nullptr);
    auto blank = u(" , ");
    // Passing a text starts over, whatever position held; one made only of delimiters has no
    // token.
    EXPECT_EQ(ucs2_strtok_r(blank.data(), delimiters.data(), &position), nullptr);
}

} // namespace
