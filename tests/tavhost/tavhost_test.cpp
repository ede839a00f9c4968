// Tests of the host toolkit stand-in: texts, buffers, hex, DER objects,
// names, containers, the library manager, the loader and the trace.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pki.h"
#include "tavasn.h"
#include "tavbuffer.h"
#include "tavcms.h"
#include "tavdir.h"
#include "tavexception.h"
#include "tavlib.h"
#include "tavstring.h"
#include "tavtrace.h"
#include "tavutility.h"
#include "trace_capture.h"

// Checks the toolkit through its public calls, mostly by running tables of inputs against expected
// results, with try blocks where the error code of a TAVException matters and not just its type.
// The DER cases share one certificate hierarchy that is built once for their suite. The loader
// cases compare the program's own tavtest_whoami, which returns 1, with the definition in a loaded
// library, which returns 2. The trace cases work on the process-wide default trace object and read
// back what it wrote through a capture made at the start of the case.
extern "C" int tavtest_whoami();

namespace {

using tavtest::Bytes;

// Results are positions in the whole text, not counted from the start of the search. In the first
// text "DC=" stands at 15, and a search from 16 goes on to "dc=" at 26. An empty needle is found
// even at the end of the text (3 in "abc"), but a start beyond the end (4) gives npos.
TEST(TAVString, FindIgnoringCase) {
    struct Case {
        const char* text;
        const char* needle;
        std::size_t from;
        std::size_t expected;
    } cases[] = {
        {"ldap:///cn=CA1,DC=example,dc=com", "dc=", 0, 15},
        {"ldap:///cn=CA1,DC=example,dc=com", "dc=", 16, 26},
        {"abc", "ABC", 0, 0},
        {"abc", "abcd", 0, TAVString::npos},
        {"abc", "", 3, 3},
        {"abc", "a", 4, TAVString::npos},
        {"", "x", 0, TAVString::npos},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TAVString(c.text).find_ignorecase(c.needle, c.from), c.expected) << c.text << " / " << c.needle;
    }
}

// A position beyond the end is not an error: an insert there appends, and an erase there changes
// nothing. The steps build on one string, so a changed step alters what the later ones expect.
TEST(TAVString, EditsClampPositions) {
    TAVString s("ldap:///x");
    s.insert(7, "host");
    EXPECT_STREQ(s.c_str(), "ldap://host/x");
    s.insert(100, "!");
    EXPECT_STREQ(s.c_str(), "ldap://host/x!");
    s.erase(100, 3);
    EXPECT_STREQ(s.c_str(), "ldap://host/x!");
    s.erase(0, 7);
    EXPECT_STREQ(s.c_str(), "host/x!");
    // The third argument is a length and not an end position: three characters from index 2 of
    // "host/x!" are "st/".
    EXPECT_STREQ(TAVString(s, 2, 3).c_str(), "st/");
    // A start beyond the end, like a null pointer on the next line, gives an empty string.
    EXPECT_STREQ(TAVString(s, 50).c_str(), "");
    EXPECT_STREQ(TAVString(static_cast<const char*>(nullptr)).c_str(), "");
}

// The size given counts the terminator, so five bytes hold "dire" and one byte holds just the
// empty string. The optional last argument is the offset to copy from: 6 leaves "ory", and 20,
// past the nine characters, leaves nothing.
TEST(TAVConstString, AsCStringCopiesWithinBounds) {
    const TAVConstString text("directory");
    char buffer[5];
    EXPECT_STREQ(text.asCString(buffer, sizeof buffer), "dire");
    EXPECT_STREQ(text.asCString(buffer, sizeof buffer, 6), "ory");
    EXPECT_STREQ(text.asCString(buffer, sizeof buffer, 20), "");
    EXPECT_STREQ(text.asCString(buffer, 1), "");
    EXPECT_EQ(text.compare("directory"), 0);
    EXPECT_NE(text.compare("Directory"), 0);
    EXPECT_EQ(TAVConstString(nullptr).length(), 0u);
}

TEST(TAVBuffer, CopiesBytesAndReportsLength) {
    const unsigned char bytes[] = {0, 1, 2, 0xff};
    TAVBuffer buffer(sizeof bytes, bytes);
    const TAVBuffer copy(buffer);
    EXPECT_EQ(copy.getLength(), 4u);
    EXPECT_EQ(std::memcmp(copy.getValue(), bytes, 4), 0);
    // The buffer holds bytes of its own, so the caller's array may change or go away afterwards.
    EXPECT_NE(copy.getValue(), bytes);
    const TAVASNCBuffer view = copy.get();
    EXPECT_EQ(view.length, 4u);
    // The view points into the buffer and copies nothing, so it must not be used after the buffer
    // is gone.
    EXPECT_EQ(view.data, copy.getValue());
    // A null pointer is refused when the length promises bytes to read, and accepted for a length
    // of zero.
    EXPECT_THROW(TAVBuffer(3, nullptr), TAVException);
    EXPECT_EQ(TAVBuffer(0, nullptr).getLength(), 0u);
}

// Digits of either case are taken in pairs. An odd number of digits, a character that is no digit
// and a space between pairs are refused with TAV_ERR_HEX, and an empty text is an empty buffer.
TEST(TAVUtility, HexStringToBinary) {
    struct Case {
        const char* hex;
        Bytes expected;
        bool throws;
    } cases[] = {
        {"", {}, false},
        {"00ff", {0x00, 0xff}, false},
        {"0A0b", {0x0a, 0x0b}, false},
        {"abc", {}, true},
        {"zz", {}, true},
        {"00 ff", {}, true},
    };
    for (const Case& c : cases) {
        if (c.throws) {
            try {
                TAVUtility::hexStringToBinary(c.hex);
                // Reached when the call returned normally; without it a missing exception would
                // pass unnoticed.
                ADD_FAILURE() << c.hex << " did not throw";
            } catch (const TAVException& e) {
                EXPECT_EQ(e.getError(), TAV_ERR_HEX) << c.hex;
            }
            continue;
        }
        const TAVBuffer b = TAVUtility::hexStringToBinary(c.hex);
        EXPECT_EQ(Bytes(b.getValue(), b.getValue() + b.getLength()), c.expected) << c.hex;
    }
}

// The hierarchy is static because GoogleTest makes a new fixture object for each test. The cases
// share it and must only read it; those that need damaged bytes work on copies.
class DERObjects : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        hierarchy = new tavtest::Hierarchy(tavtest::makeHierarchy({"O", "Example"}, "Root CA", "Sub CA", "Alice"));
    }
    static void TearDownTestSuite() {
        delete hierarchy;
        hierarchy = nullptr;
    }
    static tavtest::Hierarchy* hierarchy;
};
tavtest::Hierarchy* DERObjects::hierarchy = nullptr;

TEST_F(DERObjects, CertificateDecodesAndRendersItsNames) {
    TAVASNx509Certificate certificate(TAV_ASN_SECURITY_DEFAULT);
    const Bytes& der = hierarchy->user.der;
    TAVASNUtility::setDEREncoding(TAVASNCBuffer{der.data(), static_cast<std::uint32_t>(der.size())}, certificate);
    // The encoding must come back byte for byte as it was given, not merely as an equivalent one.
    EXPECT_EQ(Bytes(certificate.getDEREncoding().getValue(),
                    certificate.getDEREncoding().getValue() + certificate.getDEREncoding().getLength()),
              der);
    EXPECT_STREQ(TAVASNUtility::getRFC2253String(certificate.getSubject(), false, TAV_STRREP_RFC2253_UTF8).c_str(),
                 "CN=Alice,O=Example");
    EXPECT_STREQ(TAVASNUtility::getRFC2253String(certificate.getIssuer(), false, TAV_STRREP_RFC2253_UTF8).c_str(),
                 "CN=Sub CA,O=Example");
    // With the second argument true the parts come in the order of the encoding, O before CN; with
    // false they are reversed, as RFC 2253 writes them.
    EXPECT_STREQ(TAVASNUtility::getRFC2253String(certificate.getIssuer(), true, TAV_STRREP_RFC2253_UTF8).c_str(),
                 "O=Example,CN=Sub CA");
}

TEST_F(DERObjects, RevocationListDecodes) {
    TAVASNCertificateList list(TAV_ASN_SECURITY_DEFAULT);
    const Bytes& der = hierarchy->intermediateCRL;
    // Decodes through the object's own method, where the certificate case goes through
    // TAVASNUtility::setDEREncoding.
    list.decodeDER(der.data(), der.size());
    EXPECT_STREQ(TAVASNUtility::getRFC2253String(list.getIssuer(), false, TAV_STRREP_RFC2253_UTF8).c_str(),
                 "CN=Sub CA,O=Example");
}

TEST_F(DERObjects, BadEncodingsThrowAndLeaveTheObjectUnchanged) {
    const Bytes& good = hierarchy->root.der;
    // Each input fails in its own way: one byte short, one byte too many after a complete object,
    // bytes that are no certificate at all, well-formed DER of another type, and nothing.
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes trailing = good;
    trailing.push_back(0);
    const Bytes garbage = {0x01, 0x02, 0x03};
    const Bytes crlAsCertificate = hierarchy->rootCRL;
    const std::vector<Bytes> cases = {truncated, trailing, garbage, crlAsCertificate, Bytes{}};

    TAVASNx509Certificate certificate(TAV_ASN_SECURITY_DEFAULT);
    // The object first holds a good certificate, so that the loop can tell whether a failed decode
    // disturbed it.
    certificate.decodeDER(good.data(), good.size());
    for (const Bytes& bad : cases) {
        try {
            TAVASNUtility::setDEREncoding(TAVASNCBuffer{bad.data(), static_cast<std::uint32_t>(bad.size())},
                                          certificate);
            ADD_FAILURE() << "no exception for " << bad.size() << " bytes";
        } catch (const TAVException& e) {
            EXPECT_EQ(e.getError(), TAV_ERR_DER);
        }
        // The truncated and the trailing input differ from the good one by a single byte in
        // length, so even those would show here if they had replaced it.
        EXPECT_EQ(certificate.getDEREncoding().getLength(), good.size());
    }
    TAVASNCertificateList list(TAV_ASN_SECURITY_DEFAULT);
    // The reverse mix-up, a certificate given to a revocation list. The list has then never
    // decoded anything, so asking for its issuer throws as well.
    EXPECT_THROW(list.decodeDER(good.data(), good.size()), TAVException);
    EXPECT_THROW(list.getIssuer(), TAVException);
}

// Parsing and rendering settle on one spelling: known types in capitals, a dotted number replaced
// by its name, unescaped spaces around values dropped. An escaped comma stays escaped, while
// escaped UTF-8 bytes come out as the bytes themselves. A value after # is DER in hexadecimal: 0c
// is the tag, 03 the length, and 616263 the text "abc".
TEST(TAVASNx500Name, TextRoundTrip) {
    struct Case {
        const char* text;
        const char* rendered;
    } cases[] = {
        {"CN=Alice,O=Example,C=DE", "CN=Alice,O=Example,C=DE"},
        {"cn=Alice, o=Example", "CN=Alice,O=Example"},
        {"CN=A+UID=b,O=x", "UID=b+CN=A,O=x"},  // values of one RDN come in encoding order, reversed
        {"CN=Smith\\, John,O=x", "CN=Smith\\, John,O=x"},
        {"CN=Jos\\C3\\A9,O=x", "CN=Jos\xC3\xA9,O=x"},
        {"CN=Jos\xC3\xA9", "CN=Jos\xC3\xA9"},
        {"cn=Root CA,dc=example,dc=com", "CN=Root CA,DC=example,DC=com"},
        {"CN=#0c03616263", "CN=abc"},
        {"2.5.4.3=Alice", "CN=Alice"},
        {"CN=trailing  ", "CN=trailing"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const TAVASNx500Name name = TAVASNx500Name::fromRFC2253(c.text);
        EXPECT_STREQ(TAVASNUtility::getRFC2253String(name, false, TAV_STRREP_RFC2253_UTF8).c_str(), c.rendered)
            << c.text;
    }
}

// A type given by a dotted number of more than 79 characters cannot be
// rendered whole (the renderer cut it, giving another name): it is refused.
TEST(TAVASNx500Name, TypesTooLongToRenderAreRefused) {
    // Starts with 3 characters and grows by 8 at a time, so the loop ends at 83, the first length
    // above 79.
    std::string oid = "1.2";
    while (oid.size() <= 79) oid += ".1234567";
    // Parsing accepts the long type; the refusal belongs to the rendering, so this line stays
    // outside the try block.
    const TAVASNx500Name name = TAVASNx500Name::fromRFC2253((oid + "=x,CN=a").c_str());
    try {
        const TAVString text = TAVASNUtility::getRFC2253String(name, false, TAV_STRREP_RFC2253_UTF8);
        ADD_FAILURE() << "rendered as " << text.c_str();
    } catch (const TAVException& e) {
        EXPECT_EQ(e.getError(), TAV_ERR_DER);
    }
    // The same steps stopped before they pass the limit: 3 + 9 * 8 = 75 characters, as another 8
    // would make 83.
    std::string fits = "1.2";
    while (fits.size() + 8 <= 79) fits += ".1234567";
    const TAVASNx500Name shorter = TAVASNx500Name::fromRFC2253((fits + "=x").c_str());
    // A type without a name has its value in hexadecimal: UTF8String "x".
    EXPECT_STREQ(TAVASNUtility::getRFC2253String(shorter, false, TAV_STRREP_RFC2253_UTF8).c_str(),
                 (fits + "=#0C0178").c_str());
}

// Among the refused texts are a type without "=", an empty type, a comma with no name after it, an
// unknown type, a backslash with nothing or half a hexadecimal pair after it, an odd number of
// digits after #, a DER tag without a length, and a bare quote.
TEST(TAVASNx500Name, BadTextThrows) {
    const char* cases[] = {"CN", "=x", "CN=a,", "NOSUCHTYPE=1", "CN=a\\", "CN=a\\4", "CN=#0c0", "CN=#30", "CN=a\"b",
                           "+CN=a"};
    for (const char* text : cases) {
        try {
            TAVASNx500Name::fromRFC2253(text);
            ADD_FAILURE() << text << " did not throw";
        } catch (const TAVException& e) {
            EXPECT_EQ(e.getError(), TAV_ERR_NAME) << text;
        }
    }
    // The name itself is good, so the exception comes from the representation value 4, which the
    // renderer does not accept.
    EXPECT_THROW(TAVASNUtility::getRFC2253String(TAVASNx500Name::fromRFC2253("CN=a"), false, TAVASNStrRepType(4)),
                 TAVException);
}

// An object that counts its destructions.
class CountedObject : public TAVASNObject {
public:
    // The counter belongs to the test and is held by reference, so it can still be read once the
    // objects are gone.
    explicit CountedObject(int& destroyed) : m_destroyed(destroyed) {}
    ~CountedObject() override { ++m_destroyed; }
    // Left empty because the container case never decodes anything.
    void decodeDER(const unsigned char*, std::size_t) override {}

private:
    int& m_destroyed;
};

TEST(TAVASNObjectContainer, OwningContainersDeleteTheirObjects) {
    int destroyed = 0;
    {
        TAVASNCertificateContainer owning(TAV_OWNING);
        owning.push_back(new CountedObject(destroyed));
        owning.push_back(new CountedObject(destroyed));
        EXPECT_EQ(owning.size(), 2u);
    }
    // Checked after the block, since it is the container's destructor that deletes the objects.
    EXPECT_EQ(destroyed, 2);
    // Lives on the stack, so a container that deleted it would be freeing memory that never came
    // from new. It is declared after the counter and therefore destroyed before it, which keeps
    // the reference valid in its destructor.
    CountedObject kept(destroyed);
    {
        TAVASNCRLContainer borrowing(TAV_NOT_OWNING);
        borrowing.push_back(&kept);
        EXPECT_EQ(borrowing[0], &kept);
    }
    EXPECT_EQ(destroyed, 2);
}

// The cases do not call the factories; they use their addresses to tell entries apart.
void* factoryA(void*) { return nullptr; }
void* factoryB(void*) { return nullptr; }

// Names are matched with regard to case, so "TEST.A" finds nothing. One factory may stand under
// several names, and removing it drops them all: "test.b" and "test.b2" go together while "test.a"
// stays.
TEST(TAVLibraryManager, RegistersByNameAndRemovesByFactory) {
    TAVLibraryManager::addLibEntry("test.a", factoryA);
    TAVLibraryManager::addLibEntry("test.b", factoryB);
    TAVLibraryManager::addLibEntry("test.b2", factoryB);
    EXPECT_EQ(TAVLibraryManager::getLibEntry("test.a"), &factoryA);
    EXPECT_EQ(TAVLibraryManager::getLibEntry("test.b2"), &factoryB);
    EXPECT_EQ(TAVLibraryManager::getLibEntry("TEST.A"), nullptr);
    EXPECT_EQ(TAVLibraryManager::countLibEntries("test.b"), 1u);
    TAVLibraryManager::removeLibEntries(factoryB);
    EXPECT_EQ(TAVLibraryManager::countLibEntries("test.b"), 0u);
    EXPECT_EQ(TAVLibraryManager::countLibEntries("test.b2"), 0u);
    EXPECT_EQ(TAVLibraryManager::countLibEntries("test.a"), 1u);
    // The registry is static and outlives the test, so the last entry is taken out again too.
    TAVLibraryManager::removeLibEntries(factoryA);
    EXPECT_EQ(TAVLibraryManager::getLibEntry("test.a"), nullptr);
}

TEST(TAVLibraryManager, LoadFailureThrowsWithTheReason) {
    try {
        TAVLibraryManager::loadLibrary("/nonexistent/libnothing.so");
        ADD_FAILURE() << "no exception";
    } catch (const TAVException& e) {
        EXPECT_EQ(e.getError(), TAV_ERR_LIBRARY);
        // The message must name the path, so that whoever reads it can tell which library failed
        // to load.
        EXPECT_NE(std::string(e.getMessage().c_str()).find("/nonexistent/libnothing.so"), std::string::npos);
    }
}

TEST(Loader, FailuresLeaveNullResults) {
    // Starts from a value that is not null, so the check below proves that the failed call itself
    // cleared the result.
    void* handle = reinterpret_cast<void*>(1);
    EXPECT_NE(tav_load_library("/nonexistent/libnothing.so", &handle), 0);
    EXPECT_EQ(handle, nullptr);
    handle = reinterpret_cast<void*>(1);
    EXPECT_NE(tav_load_library("", &handle), 0);
    EXPECT_EQ(handle, nullptr);

    ASSERT_EQ(tav_load_library(TAVTEST_DEEPBIND_CONTROL, &handle), 0);
    // Set to a non-null value for the same reason: a failed lookup must overwrite it with null.
    void* address = reinterpret_cast<void*>(1);
    EXPECT_NE(tav_get_func_address(handle, "no_such_function", &address), 0);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(tav_get_func_address(handle, "tavtest_call_whoami", &address), 0);
    EXPECT_NE(address, nullptr);
    EXPECT_EQ(tav_free_library(handle), 0);
    // Freeing a null handle counts as success, so a caller can clean up without checking whether
    // the load worked.
    EXPECT_EQ(tav_free_library(nullptr), 0);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros, while Clang answers through __has_feature. That
// query sits in a nested #if because a preprocessor without it could not parse the line.
#define TAVTEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVTEST_SANITIZED 1
#endif
#endif

// A library that defines a name the process already has must call its own
// definition when the toolkit loads it; plain local binding would reach the
// process's. The control shows that the process's definition is there to
// be reached.
TEST(Loader, LoadedLibrariesBindToTheirOwnDefinitions) {
    // The whole case rests on this: the program's definition returns 1 and the library's returns
    // 2, so the number tells which one was reached.
    ASSERT_EQ(tavtest_whoami(), 1);
    using Call = int (*)();

    // RTLD_LOCAL keeps the library's symbols from others, but its own references are still looked
    // up in the global scope first, where the program's definition stands.
    void* control = dlopen(TAVTEST_DEEPBIND_CONTROL, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(control, nullptr) << dlerror();
    auto callControl = reinterpret_cast<Call>(dlsym(control, "tavtest_call_whoami"));
    ASSERT_NE(callControl, nullptr);
    EXPECT_EQ(callControl(), 1) << "plain local binding reaches the program's definition";
    dlclose(control);

#ifdef TAVTEST_SANITIZED
    // The skip comes after the control, so that part is still checked in a sanitizer build.
    GTEST_SKIP() << "sanitizer runtimes do not support deep binding; the loader does without it";
#else
    void* handle = nullptr;
    ASSERT_EQ(tav_load_library(TAVTEST_DEEPBIND_LIBRARY, &handle), 0);
    void* address = nullptr;
    ASSERT_EQ(tav_get_func_address(handle, "tavtest_call_whoami", &address), 0);
    // A result of 1 here would mean that the library's call had gone to the program's definition.
    EXPECT_EQ(reinterpret_cast<Call>(address)(), 2);
    tav_free_library(handle);
#endif
}

TEST(Memory, StrdupCopiesAndFreeAcceptsNull) {
    char* copy = tav_strdup("LDAPClient::logout()", 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "LDAPClient::logout()");
    tav_free(copy, 0);
    // A null text gives a null copy, which tav_free in turn accepts.
    EXPECT_EQ(tav_strdup(nullptr, 0), nullptr);
    tav_free(nullptr, 0);
}

TEST(TAVTrace, RecordsHaveTheirLevelFileAndLine) {
    tavtest::TraceCapture capture;
    TAVTrace& trace = *TAVTrace::s_defaultTracePtr;
    EXPECT_EQ(trace.write("dir/file.cpp", 12, 0x80000000u, "entered", 7), 1);
    // The last argument is the number of characters to record, so 4 keeps "left" out of "left the
    // scope". A null file name is recorded as "-".
    EXPECT_EQ(trace.write(nullptr, 0, 0x40000000u, "left the scope", 4), 1);
    std::ostringstream text;
    text << "Error(" << 81 << ")";
    const std::uint32_t component = 0x100, level = 1;
    // This overload takes a component before the level and its text from a stream; the two records
    // above have no component, which hasComponent tells apart.
    EXPECT_EQ(trace.write("dir/other.cpp", 7, component, level, text), 1);

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, 0x80000000u);
    EXPECT_FALSE(records[0].hasComponent);
    EXPECT_EQ(records[0].file, "dir/file.cpp");
    EXPECT_EQ(records[0].line, 12);
    EXPECT_EQ(records[0].text, "entered");
    EXPECT_EQ(records[1].file, "-");
    EXPECT_EQ(records[1].line, 0);
    EXPECT_EQ(records[1].text, "left");
    EXPECT_TRUE(records[2].hasComponent);
    EXPECT_EQ(records[2].component, 0x100u);
    EXPECT_EQ(records[2].level, 1u);
    EXPECT_EQ(records[2].text, "Error(81)");
}

// Masks are read as decimal or hexadecimal, so "256" and "0x100" are the same. Text that is no
// number, a value wider than 32 bits such as 0x1ffffffff, and an empty setting all give a mask
// with every bit set, which filters nothing out.
TEST(TAVTrace, EnvironmentSetsTheMasks) {
    tavtest::TraceCapture capture;
    TAVTrace& trace = *TAVTrace::s_defaultTracePtr;
    struct Case {
        const char* components;
        const char* levels;
        std::uint32_t componentMask;
        std::uint32_t levelMask;
    } cases[] = {
        {"0x100", "1", 0x100, 1},
        {"256", "0x80000000", 0x100, 0x80000000u},
        {"junk", "0x1ffffffff", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"", "", 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        setenv("TAV_TRACE_COMPONENTS", c.components, 1);
        setenv("TAV_TRACE_LEVELS", c.levels, 1);
        // The variables take effect when they are read again here; setting them alone does not
        // change the masks.
        trace.configureFromEnvironment();
        EXPECT_EQ(trace.enabled, 1);
        EXPECT_EQ(trace.componentMask, c.componentMask) << c.components;
        EXPECT_EQ(trace.levelMask, c.levelMask) << c.levels;
    }

    setenv("TAV_TRACE_COMPONENTS", "0x100", 1);
    setenv("TAV_TRACE_LEVELS", "1", 1);
    trace.configureFromEnvironment();
    // Drops earlier records, so that the count below covers just the four writes that follow.
    capture.clear();
    std::ostringstream text;
    text << "x";
    const std::uint32_t plugin = 0x100, other = 0x200, error = 1, entry = 0x80000000u;
    // A record needs a bit in common with both masks. Here the component fails, 0x200 & 0x100
    // being 0; in the next write the level fails, 0x80000000 & 1 being 0.
    EXPECT_EQ(trace.write("f", 1, other, error, text), 0);
    EXPECT_EQ(trace.write("f", 1, plugin, entry, text), 0);
    // Without a component the level still has to pass, so this one is dropped too.
    EXPECT_EQ(trace.write("f", 1, entry, "x", 1), 0);
    EXPECT_EQ(trace.write("f", 1, plugin, error, text), 1);
    EXPECT_EQ(capture.records().size(), 1u);

    setenv("TAV_TRACE", "0", 1);
    trace.configureFromEnvironment();
    EXPECT_EQ(trace.enabled, 0);
    // The same record was written a moment ago; with tracing off the masks no longer matter.
    EXPECT_EQ(trace.write("f", 1, plugin, error, text), 0);
}

// A connect info of another directory kind.
class FileConnectInfo : public TAVDIRConnectInfo {
public:
    // Returns a new object that the caller owns. isKindOf is not overridden, so this class answers
    // with what it inherits.
    FileConnectInfo* clone() const override { return new FileConnectInfo(*this); }
};

TEST(TAVDIRConnectInfo, LDAPClonesAndKnowsItsKind) {
    // Has no terminator, so its length of 3 has to be passed along with it.
    const unsigned char secret[] = {'s', '3', 'c'};
    const TAVDIRConnectInfo::LDAP info(TAVConstString("ldap.example"), 1389, TAVConstString("cn=admin"),
                                       TAVBuffer(3, secret), 1, 2, TAVConstString("/lib/driver.so"));
    std::unique_ptr<TAVDIRConnectInfo> copy(info.clone());
    // The clone is held as the base type; the cast succeeds only if clone made a complete LDAP
    // object and not a copy of the base part.
    auto* ldap = dynamic_cast<TAVDIRConnectInfo::LDAP*>(copy.get());
    ASSERT_NE(ldap, nullptr);
    EXPECT_STREQ(ldap->host.data(), "ldap.example");
    EXPECT_EQ(ldap->port, 1389);
    EXPECT_EQ(ldap->password.getLength(), 3u);
    EXPECT_EQ(ldap->errorMode, 2);
    EXPECT_STREQ(ldap->driverPath.data(), "/lib/driver.so");
    // The answer is nonzero for the object's own class name and for its base's, and 0 for any
    // other kind, so one call covers the whole line of descent.
    EXPECT_NE(copy->isKindOf(TAVDIRConnectInfo::LDAP::getClassName()), 0);
    EXPECT_NE(copy->isKindOf("TAVDIRConnectInfo"), 0);
    EXPECT_EQ(copy->isKindOf("TAVDIRConnectInfo::File"), 0);
    FileConnectInfo other;
    EXPECT_EQ(other.isKindOf(TAVDIRConnectInfo::LDAP::getClassName()), 0);
}

}  // namespace
