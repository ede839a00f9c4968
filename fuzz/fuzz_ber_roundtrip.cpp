// Values derived from the input are written with ber_printf (an ordinary
// element, with and without LBER_USE_DER) and with ber_printf_w (a fixed-
// buffer element), flattened, read back with ber_scanf, and must come back
// unchanged, with every tag, every sequence length and the end of the data
// where they belong.
#include <liblber/internal.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Hands out the input's bytes as values; zeros once it is used up.
class Input {
public:
    // The bytes are borrowed, not copied, so the buffer must outlive this object.
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return size_ == 0; }

    // The zeros after the end let an item begun on the last bytes be completed without checks at
    // each read; make_items asks empty() before it starts another item.
    uint8_t byte()
    {
        if (size_ == 0)
            return 0;
        size_--;
        return *data_++;
    }

    // The first byte ends up highest, so the bytes 01 2C give 0x012C = 300. With eight bytes the
    // value fills all 64 bits, which is why the result is unsigned and make_items casts it where a
    // sign is wanted.
    uint64_t number(int bytes)
    {
        uint64_t value = 0;
        for (int i = 0; i < bytes; i++)
            value = (value << 8) | byte();
        return value;
    }

    std::string bytes(size_t count, bool allow_nul)
    {
        std::string out;
        for (size_t i = 0; i < count; i++) {
            char c = static_cast<char>(byte());
            // A zero byte is replaced rather than dropped, so the string keeps the requested
            // length and is not cut short when it is written as a C string.
            out.push_back(allow_nul || c != '\0' ? c : 'z');
        }
        return out;
    }

private:
    const uint8_t *data_;
    size_t size_;
};

// One value to encode and later compare. The kind decides which fields count: number for i, e, b
// and I, bytes for o, s and B (with bits), strings for v and V, children for { and [, and none for
// n. When tagged is set, tag takes the place of the default tag of the outermost element.
struct Item {
    char kind; // i e b n o s B v V { [ I (ber_put_int of 64 bits)
    bool tagged = false;
    ber_tag_t tag = 0;
    int64_t number = 0;
    std::string bytes;
    unsigned bits = 0;
    std::vector<std::string> strings;
    std::vector<Item> children;
};

// A tag in valid BER form of one to seven bytes (so that it reads back):
// one byte whose low five bits are not all ones, or such a first byte with
// all ones followed by continuation bytes.
ber_tag_t make_tag(Input &in, bool constructed)
{
    // The top two bits of the first byte are kept as the tag class and bit 0x10 picks the form. A
    // first byte of 0x85 with constructed set gives flags 0xA0 and number 5, thus the one-byte tag
    // 0xA5.
    uint8_t first = in.byte();
    uint8_t flags = static_cast<uint8_t>((first & 0xC0) | (constructed ? 0x20 : 0x00));
    if ((first & 0x10) == 0) {
        uint8_t number = first & 0x1F;
        if (number == 0x1F)
            number = 0x1E;
        return flags | number;
    }
    // In the long form every continuation byte but the last has its high bit set, which is how a
    // reader finds the end of the tag. The bytes 9F 01 03 04 give flags 0x80 and two continuation
    // bytes, 0x83 and 0x04, so the tag is 0x9F8304.
    ber_tag_t tag = flags | 0x1F;
    int extra = 1 + in.byte() % 6;
    for (int i = 0; i < extra; i++) {
        uint8_t b = in.byte() & 0x7F;
        if (i + 1 < extra)
            b |= 0x80;
        tag = (tag << 8) | b;
    }
    return tag;
}

std::vector<Item> make_items(Input &in, int depth, int &budget)
{
    static const char kinds[] = "iebnosBvV{[I";
    std::vector<Item> items;
    int count = in.byte() % 6;
    // The budget is shared by all levels of the recursion and charged after an item is complete,
    // children before their parent. A parent finished after its children used up the budget takes
    // it below zero, so the test must be for greater than zero.
    for (int n = 0; n < count && budget > 0 && !in.empty(); n++, budget--) {
        Item item;
        item.kind = kinds[in.byte() % (sizeof kinds - 1)];
        // Containers are made at depths 0 to 7 and become nulls at depth 8, which bounds the
        // recursion here and in Writer and Reader.
        if ((item.kind == '{' || item.kind == '[') && depth >= 8)
            item.kind = 'n';
        item.tagged = (in.byte() & 3) == 0;
        // These four kinds hold other elements, so their tags need the constructed bit. The v and
        // V kinds count among them because the tag goes to the sequence or set around their
        // strings.
        if (item.tagged)
            item.tag = make_tag(in, item.kind == '{' || item.kind == '[' || item.kind == 'v' || item.kind == 'V');
        switch (item.kind) {
        case 'i':
        case 'e':
        case 'b':
            item.number = static_cast<int32_t>(in.number(4));
            break;
        case 'I':
            item.number = static_cast<int64_t>(in.number(8));
            break;
        case 'o': {
            // Lengths up to 250 are taken as they are. A byte of 251 to 255 asks for two more: 01
            // 2C is 300, giving 100 + 300 = 400 bytes and the length octets 82 01 90.
            size_t length = in.byte();
            if (length > 250)
                length = 100 + in.number(2) % 1200; // long lengths: 81 xx, 82 xx xx
            item.bytes = in.bytes(length, true);
            break;
        }
        case 's':
            // At most 39 bytes without a zero: the value is written as a C string, and Reader's
            // buffer of 48 must hold it with its terminator.
            item.bytes = in.bytes(in.byte() % 40, false);
            break;
        case 'B':
            // The bit count is rounded up to whole bytes: 13 bits take (13 + 7) / 8 = 2 bytes, and
            // 0 bits take none.
            item.bits = in.byte() % 80;
            item.bytes = in.bytes((item.bits + 7) / 8, true);
            break;
        case 'v':
        case 'V': {
            // Strings for v go out as C strings and must be free of zero bytes; those for V carry
            // a length, so zero bytes are allowed in them.
            int strings = in.byte() % 5;
            for (int i = 0; i < strings; i++)
                item.strings.push_back(in.bytes(in.byte() % 20, item.kind == 'V'));
            break;
        }
        case '{':
        case '[':
            item.children = make_items(in, depth + 1, budget);
            break;
        default:
            break;
        }
        items.push_back(std::move(item));
    }
    return items;
}

// ---- Writing ------------------------------------------------------------

struct Writer {
    BerElement *ber;
    bool wide; // ber_printf_w

    template <typename... Args>
    bool put(const char *fmt, const Item &item, Args... args)
    {
        // The prefix t makes the given tag replace the default one of the element that follows, so
        // the tag must be the first argument after the format. It is cast to unsigned long because
        // a variadic call does not convert arguments to the type the format expects.
        std::string format = item.tagged ? std::string("t") + fmt : std::string(fmt);
        int rc;
        if (item.tagged)
            rc = wide ? ber_printf_w(ber, format.c_str(), static_cast<unsigned long>(item.tag), args...)
                      : ber_printf(ber, format.c_str(), static_cast<unsigned long>(item.tag), args...);
        else
            rc = wide ? ber_printf_w(ber, format.c_str(), args...) : ber_printf(ber, format.c_str(), args...);
        return rc != -1;
    }

    bool write(const std::vector<Item> &items)
    {
        for (const Item &item : items)
            if (!write(item))
                return false;
        return true;
    }

    bool write(const Item &item)
    {
        switch (item.kind) {
        case 'i':
            // The number is held in 64 bits but the format takes an int, hence the cast here and
            // in the next two cases. make_items kept the value within 32 bits, so nothing is lost.
            return put("i", item, static_cast<int>(item.number));
        case 'e':
            return put("e", item, static_cast<int>(item.number));
        case 'b':
            return put("b", item, static_cast<int>(item.number));
        case 'n':
            return put("n", item);
        case 'o':
            return put("o", item, item.bytes.data(), static_cast<int>(item.bytes.size()));
        case 's':
            return put("s", item, item.bytes.c_str());
        case 'B':
            return put("B", item, item.bytes.data(), static_cast<int>(item.bits));
        case 'v': {
            // The array borrows the item's strings and ends with a null pointer, by which the
            // writer finds the end of the list; an empty list is the null pointer alone.
            std::vector<char *> strings;
            for (const std::string &s : item.strings)
                strings.push_back(const_cast<char *>(s.c_str()));
            strings.push_back(nullptr);
            return put("{v}", item, strings.data());
        }
        case 'V': {
            // The vector gets its full size at once because pointers to its elements are collected
            // below, and growing it would leave them dangling.
            std::vector<struct berval> values(item.strings.size());
            std::vector<struct berval *> pointers;
            for (size_t i = 0; i < item.strings.size(); i++) {
                values[i].bv_len = item.strings[i].size();
                values[i].bv_val = const_cast<char *>(item.strings[i].data());
                pointers.push_back(&values[i]);
            }
            pointers.push_back(nullptr);
            return put("[V]", item, pointers.data());
        }
        case '{':
        case '[':
            // The opening, the children and the closing must all succeed, in this order. Sequence
            // and set are both closed with }, as the opening alone settled the tag.
            return put(item.kind == '{' ? "{" : "[", item) && write(item.children) &&
                   (wide ? ber_printf_w(ber, "}") : ber_printf(ber, "}")) != -1;
        // What is left out here must be left out by Reader as well, which is told so by its fixed
        // flag. Nothing is written, so the length of a surrounding sequence stays right.
        case 'I':
            if (ber_is_fixed(ber))
                return true; // the fixed-buffer element is written with ber_printf_w only
            return ber_put_int(ber, item.number, item.tagged ? item.tag : LBER_DEFAULT) != -1;
        }
        return false;
    }
};

// ---- Reading ------------------------------------------------------------

#define REQUIRE(...)                                                                                              \
    do {                                                                                                          \
        if (!(__VA_ARGS__))                                                                                       \
            __builtin_trap();                                                                                     \
    } while (0)

// Walks the same items in the same order as Writer and traps at the first difference. REQUIRE
// evaluates its argument in every build, so the ber_scanf calls inside it do take place.
struct Reader {
    BerElement *ber;
    bool fixed;

    // The tag in front must be the item's (or the default) and its contents
    // must lie inside the data.
    ber_len_t expect_tag(const Item &item, ber_tag_t default_tag)
    {
        // Peeking leaves the position in front of the element, so the caller can still read it
        // whole. The returned length is compared by the cases for octet strings and sequences.
        ber_len_t length = 0;
        REQUIRE(ber_peek_tag(ber, &length) == (item.tagged ? item.tag : default_tag));
        return length;
    }

    void read(const std::vector<Item> &items)
    {
        for (const Item &item : items)
            read(item);
    }

    void read(const Item &item)
    {
        switch (item.kind) {
        case 'i':
        case 'e': {
            ber_tag_t expected = item.tagged ? item.tag : (item.kind == 'i' ? 0x02 : 0x0A);
            expect_tag(item, expected);
            int value = 0;
            REQUIRE(ber_scanf(ber, item.kind == 'i' ? "i" : "e", &value) == expected);
            REQUIRE(value == item.number);
            break;
        }
        case 'b': {
            expect_tag(item, 0x01);
            // The starting value 7 is neither of the two accepted results, so an output left unset
            // is noticed.
            int value = 7;
            REQUIRE(ber_scanf(ber, "b", &value) != LBER_DEFAULT);
            // A boolean does not keep its number: whatever nonzero value was written, such as 5,
            // must come back as -1.
            REQUIRE(value == (item.number != 0 ? -1 : 0));
            break;
        }
        case 'n':
            expect_tag(item, 0x05);
            REQUIRE(ber_scanf(ber, "n") != LBER_DEFAULT);
            break;
        case 'o': {
            REQUIRE(expect_tag(item, 0x04) == item.bytes.size());
            struct berval value = {0, nullptr};
            REQUIRE(ber_scanf(ber, "o", &value) != LBER_DEFAULT);
            // The comparison goes by length, since these bytes may contain zeros.
            REQUIRE(std::string(value.bv_val, value.bv_len) == item.bytes);
            std::free(value.bv_val);
            break;
        }
        case 's': {
            expect_tag(item, 0x04);
            // Even lengths go through the format that allocates the string, odd ones through the
            // format that fills a caller's buffer, so both readers of text are exercised.
            if (item.bytes.size() % 2 == 0) {
                char *value = nullptr;
                REQUIRE(ber_scanf(ber, "a", &value) != LBER_DEFAULT);
                REQUIRE(value != nullptr && item.bytes == value);
                std::free(value);
            } else {
                char buffer[48];
                // Holds the capacity on entry and the string's length, without the terminator, on
                // return.
                unsigned long length = sizeof buffer;
                REQUIRE(ber_scanf(ber, "s", buffer, &length) != LBER_DEFAULT);
                REQUIRE(std::string(buffer, length) == item.bytes && buffer[length] == '\0');
            }
            break;
        }
        case 'B': {
            expect_tag(item, 0x03);
            char *bytes = nullptr;
            unsigned long bits = 0;
            REQUIRE(ber_scanf(ber, "B", &bytes, &bits) != LBER_DEFAULT);
            REQUIRE(bits == item.bits);
            // Whole bytes are compared, so the padding bits must survive too: for 13 bits, the 3
            // spare bits of the second byte are checked as well.
            REQUIRE(std::memcmp(bytes, item.bytes.data(), item.bytes.size()) == 0);
            std::free(bytes);
            break;
        }
        case 'v': {
            expect_tag(item, 0x30);
            // An invalid non-null pointer to start with: for an empty list the output must become
            // null, which a null start could not show.
            char **strings = reinterpret_cast<char **>(1);
            ber_tag_t rc = ber_scanf(ber, "{v}", &strings);
            // A tag of the item applies to the outer sequence, so the strings inside keep 0x04,
            // and that is the tag expected back. An empty list has no string and must give 0, not
            // LBER_DEFAULT.
            REQUIRE(rc == (item.strings.empty() ? 0 : 0x04));
            REQUIRE((strings == nullptr) == item.strings.empty());
            for (size_t i = 0; i < item.strings.size(); i++) {
                REQUIRE(strings[i] != nullptr && item.strings[i] == strings[i]);
                std::free(strings[i]);
            }
            if (strings != nullptr)
                REQUIRE(strings[item.strings.size()] == nullptr);
            std::free(strings);
            break;
        }
        case 'V': {
            expect_tag(item, 0x31);
            struct berval **values = reinterpret_cast<struct berval **>(1);
            REQUIRE(ber_scanf(ber, "[V]", &values) == (item.strings.empty() ? 0 : 0x04));
            REQUIRE((values == nullptr) == item.strings.empty());
            for (size_t i = 0; i < item.strings.size(); i++)
                REQUIRE(values[i] != nullptr && std::string(values[i]->bv_val, values[i]->bv_len) == item.strings[i]);
            if (values != nullptr)
                REQUIRE(values[item.strings.size()] == nullptr);
            ber_bvecfree(values);
            break;
        }
        case '{':
        case '[': {
            ber_tag_t expected = item.tagged ? item.tag : (item.kind == '{' ? 0x30 : 0x31);
            ber_len_t length = expect_tag(item, expected);
            REQUIRE(ber_scanf(ber, item.kind == '{' ? "{" : "[") == expected);
            // Taken after the header was read, so that start is the first byte of the contents and
            // distances from it can be compared with the length from the header.
            const char *start = ber->ber_ptr;
            REQUIRE(length <= static_cast<size_t>(ber->ber_end - start));
            read(item.children);
            // The children must use up the contents exactly; a wrong sequence length shows here
            // even if each child was read correctly.
            REQUIRE(static_cast<size_t>(ber->ber_ptr - start) == length);
            REQUIRE(ber_scanf(ber, item.kind == '{' ? "}" : "]") == 0);
            break;
        }
        case 'I': {
            if (fixed)
                break;
            expect_tag(item, 0x02);
            ber_int64_t value = 0;
            REQUIRE(ber_get_int(ber, &value) == (item.tagged ? item.tag : 0x02));
            REQUIRE(value == item.number);
            break;
        }
        }
    }
};

// Takes over the element and frees it. The session array, if given, is attached to both elements
// by pointer and must outlive them; it has to be set before writing and before reading, so that
// strings pass the hooks both ways.
void round_trip(const std::vector<Item> &items, BerElement *out, bool wide, int *session)
{
    REQUIRE(out != nullptr);
    bool fixed = ber_is_fixed(out);
    if (session != nullptr) {
        out->ber_utf8 = &session[0];
        out->ber_version = &session[1];
    }
    REQUIRE(Writer{out, wide}.write(items));
    // Every sequence opened must have been closed. A fixed-buffer element counts its open
    // sequences in a stack object, while an ordinary one has a null ber_sos when none is open.
    if (fixed)
        REQUIRE(static_cast<BerFixedStack *>(out->ber_sos)->count == 0);
    else
        REQUIRE(out->ber_sos == nullptr);

    struct berval *flat = nullptr;
    REQUIRE(ber_flatten(out, &flat) == 0);
    BerElement *in = ber_init(flat);
    REQUIRE(in != nullptr);
    if (session != nullptr) {
        in->ber_utf8 = &session[0];
        in->ber_version = &session[1];
    }
    Reader{in, fixed}.read(items);
    // Bytes left over after the last item would mean that more was written than the items hold.
    REQUIRE(in->ber_ptr == in->ber_end);
    ber_free(in, 1);
    ber_bvfree(flat);
    if (fixed)
        ber_free_fixed(out);
    else
        ber_free(out, 1);
}

} // namespace

// The codec is checked here, not the code-page layer: strings a session asks
// to translate are handed back unchanged, so that every value must come back
// exactly as written. These definitions take the place of the library's hooks
// at link time.
static int hand_back(char **buf, ber_len_t *len, int freeit)
{
    // One byte more than the length leaves room for the terminator and keeps the request above
    // zero for an empty string. On failure the caller's buffer and length are untouched.
    char *copy = static_cast<char *>(std::malloc(*len + 1));
    if (copy == nullptr)
        return 1;
    if (*len != 0)
        std::memcpy(copy, *buf, *len);
    copy[*len] = '\0';
    // The old buffer may go only after its bytes were copied.
    if (freeit)
        std::free(*buf);
    *buf = copy;
    return 0;
}

int xlate_local_to_utf8(char **buf, ber_len_t *len, int freeit)
{
    return hand_back(buf, len, freeit);
}

int xlate_utf8_to_local(char **buf, ber_len_t *len, int freeit)
{
    return hand_back(buf, len, freeit);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    // Sessions whose strings are translated (the hooks hand back the same
    // bytes), or none.
    int session[2] = {0, 3};
    // The first input byte is spent on this choice, and the items are made from the rest. Empty
    // input gives no session and no items, so the round trips then run on empty data.
    int *attached = (in.byte() & 1) ? session : nullptr;
    int budget = 200;
    std::vector<Item> items = make_items(in, 0, budget);

    // The same items go through all four writers, so each must reproduce the same values. Every
    // call gets a new element, which round_trip frees.
    round_trip(items, ber_alloc_t(0), false, attached);
    round_trip(items, ber_alloc_t(LBER_USE_DER), false, attached);
    round_trip(items, ber_alloc_t(LBER_USE_DER), true, attached);
    round_trip(items, ber_alloc_fixed(), true, attached);
    return 0;
}
