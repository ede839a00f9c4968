// Fuzzes the host toolkit's decoding of what a directory hands over: the
// first byte chooses what the rest is read as (a DER certificate, a DER
// CRL, the DER encoding of a name, or the RFC 2253 text of a name), and
// every name that comes out is rendered as RFC 2253 text in both orders.
//
// Besides running clean: failures are TAVExceptions and nothing else; a
// failed decode leaves the object as it was; a rendering that parses again
// renders the same text once more, up to the order of the values of a
// relative name with several values. (A rendering need not parse again: the
// parser takes for each attribute only the string types the toolkit
// accepts for it, and for "#" values only encodings of strings, while a
// decoded name may hold any type.)
#include "tavasn.h"
#include "tavexception.h"

#include <cstdint>
#include <string>

namespace {

// The rendering of a name parsed from a rendering.
bool render_again(const TAVString &text, std::string *out)
{
    try {
        TAVASNx500Name again = TAVASNx500Name::fromRFC2253(text);
        *out = TAVASNUtility::getRFC2253String(again, false, TAV_STRREP_RFC2253_UTF8).c_str();
        return true;
    } catch (const TAVException &) {
        return false;
    }
}

// A rendering that parses again renders the same text again. Where a
// relative name has several values, their order may change once: the
// parser stores strings as UTF-8, and the values of a set are sorted by
// their encoding; from then on the text is stable.
void render(const TAVASNx500Name &name)
{
    for (bool reverse : {false, true}) {
        TAVString text = TAVASNUtility::getRFC2253String(name, reverse, TAV_STRREP_RFC2253_UTF8);
        if (reverse)
            continue;
        std::string twice;
        if (!render_again(text, &twice))
            continue;
        std::string first(text.c_str());
        if (twice != first) {
            std::string thrice;
            if (first.find('+') == std::string::npos || !render_again(TAVString(twice), &thrice) || thrice != twice)
                __builtin_trap();
        }
    }
}

template <typename Object> void decode(const uint8_t *data, size_t size)
{
    Object object(TAV_ASN_SECURITY_DEFAULT);
    try {
        object.decodeDER(data, size);
    } catch (const TAVException &) {
        if (object.getDEREncoding().getLength() != 0)
            __builtin_trap();
        return;
    }
    if (object.getDEREncoding().getLength() != size)
        __builtin_trap();
    render(object.getIssuer());
    if constexpr (requires { object.getSubject(); })
        render(object.getSubject());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t *rest = data + 1;
    size_t length = size - 1;
    try {
        switch (data[0] % 4) {
        case 0:
            decode<TAVASNx509Certificate>(rest, length);
            break;
        case 1:
            decode<TAVASNCertificateList>(rest, length);
            break;
        case 2: {
            TAVASNx500Name name;
            try {
                name = TAVASNx500Name::fromDER(rest, length);
            } catch (const TAVException &) {
                return 0;
            }
            render(name);
            break;
        }
        default: {
            TAVASNx500Name name;
            try {
                name = TAVASNx500Name::fromRFC2253(TAVString(reinterpret_cast<const char *>(rest), length));
            } catch (const TAVException &) {
                return 0;
            }
            render(name);
            break;
        }
        }
    } catch (const TAVException &) {
        // Rendering may refuse a name it cannot show; nothing else may fail.
    }
    return 0;
}
