// DNS messages without a network: the query bytes, the checks of an answer
// header, names with compression pointers (and hostile ones), the records
// that become servers, and the host information of one server.
#include "discovery_test_util.h"

#include <gtest/gtest.h>

#include <string>

using namespace discovery_test;
using quv::discovery::ByteReader;
using quv::discovery::DNSQueryContext;

namespace {

// A context that has just sent a query with id 0x1234.
void prepare(DNSQueryContext &context, const Bytes &answer, int transport = LDAP_DNS_UDP_THEN_TCP)
{
    // Set to the sent id plus one, because build_query writes next_id and then raises it.
    // check_answer therefore has to compare the answer's id with next_id - 1, here 0x1234.
    context.next_id = 0x1235;
    context.dns_transport = transport;
    // The domain and service must match what expect_candidates looks for in each server. The
    // domain also completes relative host names in TXT lines. Other fields, such as candidates and
    // truncated, are left as they were, so a context used twice keeps them.
    context.cur_domain = "example.com";
    context.service = "_ldap";
    context.msg = answer;
}

TEST(DnsQuery, BuildsTheQueryBytes)
{
    DNSQueryContext context;
    context.next_id = 0xBEEF;
    ASSERT_EQ(quv::discovery::build_query(context, "_ldap._tcp.ex.com", 255), 0);
    // The header: the id with its high byte first, flags 0x0100 (recursion desired), one question,
    // and zero for the three other record counts.
    Bytes expected = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    Bytes name = encode_name("_ldap._tcp.ex.com");
    expected.insert(expected.end(), name.begin(), name.end());
    // Type 255 (any record) and class 1 (Internet), each as two bytes with the high byte first.
    expected.insert(expected.end(), {0, 255, 0, 1});
    EXPECT_EQ(context.msg, expected);
    // An encoded name is two bytes longer than its text: each dot gives way to the length byte of
    // the label after it, which leaves one extra length byte in front and the zero byte at the
    // end. Here 12 + (17 + 2) + 4 = 35.
    EXPECT_EQ(context.msg.size(), 12 + (std::string("_ldap._tcp.ex.com").size() + 2) + 4);
    EXPECT_EQ(context.next_id, 0xBEF0);

    // The same context is used again to show that msg is replaced and not appended to: after an
    // append, the second byte would still be 0xEF from the first query.
    ASSERT_EQ(quv::discovery::build_query(context, "host.ex.com", 16), 0);
    EXPECT_EQ(context.msg[0], 0xBE);
    EXPECT_EQ(context.msg[1], 0xF0);
    // The last four bytes are type and class, so the third from the end is the low byte of the
    // type, 16 for TXT.
    EXPECT_EQ(context.msg[context.msg.size() - 3], 16);
}

TEST(DnsQuery, RefusesOtherTypesAndBadNames)
{
    // Only types 255 and 16 are accepted by these tests; SRV and A are refused although they are
    // valid DNS types. In the last case each label is within 63 bytes, so just the total can fail:
    // four labels of 60, one of 20 and four dots make 264 bytes of text.
    struct Case {
        const char *what;
        std::string name;
        uint16_t type;
    } cases[] = {
        {"SRV type", "a.b", 33},
        {"A type", "a.b", 1},
        {"empty label", "a..b", 255},
        {"leading dot", ".a.b", 255},
        {"label of 64 bytes", std::string(64, 'x') + ".b", 255},
        {"name over 255 bytes", std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') +
                                    "." + std::string(60, 'd') + "." + std::string(20, 'e'),
         255},
    };
    for (const Case &c : cases) {
        DNSQueryContext context;
        EXPECT_EQ(quv::discovery::build_query(context, c.name, c.type), LDAP_DNS_INVALID_DATA) << c.what;
    }
    DNSQueryContext context;
    EXPECT_EQ(quv::discovery::build_query(context, "a.b.", 255), 0) << "a trailing dot is allowed";
    // 63 is the longest label a length byte can hold, since its two top bits are reserved for
    // pointers. Together with the 64-byte case above, this pins both sides of the limit.
    EXPECT_EQ(quv::discovery::build_query(context, std::string(63, 'x') + ".b", 255), 0);
}

TEST(DnsAnswer, ChecksTheHeader)
{
    // The results fall into groups a caller must tell apart: 0 for a usable answer,
    // DNS_WRONG_PACKET for a foreign id, -1 for a response code other than zero,
    // LDAP_DNS_TRUNCATED for a retry over TCP, and LDAP_DNS_INVALID_DATA for bytes that end too
    // early. The flag 0x0200 is the DNS truncation bit.
    struct Case {
        const char *what;
        Bytes answer;
        int transport;
        int expected;
        // Set to 1 just when a cut answer is going to be used. When LDAP_DNS_TRUNCATED is returned
        // it stays 0, as that answer is given up for one over TCP.
        int truncated;
    } cases[] = {
        {"good", Message(0x1234, response_flags(), "q.example.com").bytes(), 0, 0, 0},
        {"wrong id", Message(0x1233, response_flags(), "q.example.com").bytes(), 0, quv::discovery::DNS_WRONG_PACKET,
         0},
        {"name error", Message(0x1234, response_flags(3), "q.example.com").bytes(), 0, -1, 0},
        {"refused", Message(0x1234, response_flags(5), "q.example.com").bytes(), 0, -1, 0},
        {"truncated, UDP then TCP", Message(0x1234, response_flags(0x0200), "q.example.com").bytes(), 0,
         LDAP_DNS_TRUNCATED, 0},
        {"truncated, UDP only", Message(0x1234, response_flags(0x0200), "q.example.com").bytes(), 1, 0, 1},
        {"one byte", Bytes{0x12}, 0, LDAP_DNS_INVALID_DATA, 0},
        {"header cut", Bytes{0x12, 0x34, 0x81, 0x80, 0, 1}, 0, LDAP_DNS_INVALID_DATA, 0},
        {"question cut", [] {
             Bytes b = Message(0x1234, response_flags(), "q.example.com").bytes();
             // Without records the message ends with the question's type and class, four bytes.
             // Taking three away leaves the name whole and cuts inside the type, so the check has
             // to cover more than the name.
             b.resize(b.size() - 3);
             return b;
         }(),
         0, LDAP_DNS_INVALID_DATA, 0},
    };
    for (const Case &c : cases) {
        DNSQueryContext context;
        // The false below means that the answer came over UDP. With transport 0 a truncated answer
        // then asks for TCP, with transport 1 there is no second way and it is accepted as it is.
        prepare(context, c.answer, c.transport);
        EXPECT_EQ(quv::discovery::check_answer(context, false), c.expected) << c.what;
        EXPECT_EQ(context.truncated, c.truncated) << c.what;
    }

    // Over TCP a cut answer is used even when TCP was the fall-back.
    DNSQueryContext context;
    prepare(context, Message(0x1234, response_flags(0x0200), "q.example.com").bytes(), 0);
    EXPECT_EQ(quv::discovery::check_answer(context, true), 0);
    EXPECT_EQ(context.truncated, 1);
    EXPECT_EQ(context.rcode, 0);
    // Records start right after the question: 12 bytes of header, 15 for the encoded name, 4 for
    // type and class, so 31. collect_candidates depends on this position, which is why
    // check_answer must run first.
    EXPECT_EQ(context.answer_pos, 12 + encode_name("q.example.com").size() + 4);
}

TEST(DnsAnswer, ReadsNames)
{
    // 12 bytes of padding stand for a header, so that offsets look real.
    Bytes message(12, 0);
    Bytes first = encode_name("ldap.example.com"); // at 12
    message.insert(message.end(), first.begin(), first.end());
    size_t second_at = message.size(); // "a" + pointer to "example.com" (offset 17)
    // A length byte with both top bits set starts a two-byte pointer, whose other 14 bits are an
    // offset from the message start. "ldap" takes bytes 12 to 16, so 17 is the length byte of
    // "example".
    message.insert(message.end(), {1, 'a', 0xC0, 17});
    size_t after_second = message.size();
    size_t loop_at = message.size(); // a pointer to itself
    // The offsets here stay below 256 (the whole message has 51 bytes), so the low pointer byte
    // holds them and the high byte can be a plain 0xC0.
    message.insert(message.end(), {0xC0, static_cast<unsigned char>(loop_at)});
    size_t outside_at = message.size(); // a pointer past the end
    // 0xC3FF without its two top bits is offset 1023, far beyond the 51 bytes of the message.
    message.insert(message.end(), {0xC3, 0xFF});
    size_t chain_at = message.size(); // pointer to the pointer at second_at
    message.insert(message.end(), {0xC0, static_cast<unsigned char>(second_at)});
    size_t two_hop_at = message.size(); // a -> b -> a loop through two pointers
    // With two_hop_at = 40, the bytes at 40 are "x" and a pointer to 44, and those at 44 are "y"
    // and a pointer back to 40. Neither pointer names its own position, so a check for
    // self-reference alone would not end this loop.
    message.insert(message.end(), {1, 'x', 0xC0, static_cast<unsigned char>(two_hop_at + 4), 1, 'y', 0xC0,
                                   static_cast<unsigned char>(two_hop_at)});
    size_t cut_at = message.size(); // a label running past the end
    // The length byte promises nine bytes, but two are left.
    message.insert(message.end(), {9, 'a', 'b'});

    struct Case {
        const char *what;
        size_t at;
        bool ok;
        std::string name;
        // Where the reader must stand afterwards: behind the first pointer met, not where the
        // name's last label was found. For the chain that is chain_at + 2, though its text was
        // read from offsets 30 and 17. A wrong position would make the caller read the next record
        // field from the wrong place.
        size_t end;
    } cases[] = {
        {"plain", 12, true, "ldap.example.com", 12 + first.size()},
        {"compressed", second_at, true, "a.example.com", after_second},
        {"pointer chain", chain_at, true, "a.example.com", chain_at + 2},
        {"pointer to itself", loop_at, false, "", 0},
        {"pointer outside", outside_at, false, "", 0},
        {"loop of two pointers", two_hop_at, false, "", 0},
        {"cut label", cut_at, false, "", 0},
    };
    for (const Case &c : cases) {
        ByteReader reader(message.data(), message.size());
        ASSERT_TRUE(reader.seek(c.at));
        std::string name;
        EXPECT_EQ(quv::discovery::read_name(reader, &name), c.ok) << c.what;
        // Name and position are compared on success only; after a refusal the test asks nothing of
        // either.
        if (c.ok) {
            EXPECT_EQ(name, c.name) << c.what;
            EXPECT_EQ(reader.offset(), c.end) << c.what;
        }
    }

    // A name of more than 255 bytes, made of labels reached through
    // pointers, is refused although no pointer loops.
    Bytes longname(12, 0);
    std::vector<size_t> starts;
    for (int i = 0; i < 6; i++) {
        starts.push_back(longname.size());
        longname.push_back(49);
        longname.insert(longname.end(), 49, static_cast<unsigned char>('a' + i));
        // The first label ends with the zero byte, so each chain finishes there. Each later label
        // ends with a pointer to the one before it, so pointers lead backwards only and starts[i]
        // yields a name of i + 1 labels.
        if (i == 0) {
            longname.push_back(0);
        } else {
            longname.push_back(static_cast<unsigned char>(0xC0 | (starts[i - 1] >> 8)));
            longname.push_back(static_cast<unsigned char>(starts[i - 1]));
        }
    }
    ByteReader reader(longname.data(), longname.size());
    // Each label costs 50 bytes with its length byte, and the final zero adds one: 5 * 50 + 1 =
    // 251 against 6 * 50 + 1 = 301. The limit applies to the name put together, as the bytes
    // stored at either start are just 52.
    ASSERT_TRUE(reader.seek(starts[4]));
    std::string name;
    EXPECT_TRUE(quv::discovery::read_name(reader, &name)) << "five labels of 49 fit (251 bytes)";
    ASSERT_TRUE(reader.seek(starts[5]));
    EXPECT_FALSE(quv::discovery::read_name(reader, &name)) << "six do not (301 bytes)";
}

// One server as it should stand in candidates. The position in the vector matters too, because the
// lists are compared index by index.
struct Expected {
    std::string host;
    int port;
    int priority;
    int weight;
};

void expect_candidates(const DNSQueryContext &context, const std::vector<Expected> &expected, const char *what)
{
    // ASSERT leaves this helper at once, so the loop can't index past a shorter candidates list.
    // It does not end the calling test, which goes on with its next case.
    ASSERT_EQ(context.candidates.size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); i++) {
        const LDAPServerInfo &s = *context.candidates[i];
        EXPECT_EQ(text_or_null(s.host), expected[i].host) << what << " #" << i;
        EXPECT_EQ(s.port, expected[i].port) << what << " #" << i;
        EXPECT_EQ(s.priority, expected[i].priority) << what << " #" << i;
        EXPECT_EQ(s.weight, expected[i].weight) << what << " #" << i;
        EXPECT_EQ(text_or_null(s.domain), "example.com") << what;
        EXPECT_EQ(text_or_null(s.service), "_ldap") << what;
    }
}

TEST(DnsAnswer, TurnsRecordsIntoServers)
{
    // The record owner is a compressed name that points back to the name in the question, as real
    // servers commonly send it.
    const Bytes owner = pointer_to(Message::question_offset);
    const char *question = "_ldap._tcp.example.com";
    // A TXT server line holds priority, weight, port and host, as one string of four words or as
    // four strings. A host without a final dot gets the domain: "ldap1" becomes
    // "ldap1.example.com", while "ldap2.other.org." just loses its dot. Records with two strings,
    // or with a word where a number belongs, are passed over. One string of three words fails the
    // whole answer. A CNAME counts only if no server came from SRV or TXT, and leaves port,
    // priority and weight at 0.
    struct Case {
        const char *what;
        Bytes answer;
        int rc;
        std::vector<Expected> servers;
    } cases[] = {
        {"SRV, sorted by priority, arrival order within one",
         Message(0x1234, response_flags(), question)
             .record(owner, 33, srv_data(20, 1, 1389, encode_name("b.example.com")))
             .record(owner, 33, srv_data(10, 5, 389, encode_name("a.example.com")))
             .record(owner, 33, srv_data(20, 2, 2389, encode_name("c.example.com")))
             .bytes(),
         0,
         {{"a.example.com", 389, 10, 5}, {"b.example.com", 1389, 20, 1}, {"c.example.com", 2389, 20, 2}}},
        {"SRV wins over TXT and CNAME",
         Message(0x1234, response_flags(), question)
             .record(owner, 16, txt_data({"10 5 389 t1"}))
             .record(owner, 5, encode_name("alias.example.com"))
             .record(owner, 33, srv_data(1, 0, 636, encode_name("s.example.com")))
             .bytes(),
         0,
         {{"s.example.com", 636, 1, 0}}},
        {"TXT server lines, relative and absolute",
         Message(0x1234, response_flags(), question)
             .record(owner, 16, txt_data({"10 5 389 ldap1"}))
             .record(owner, 16, txt_data({"20", "0", "1389", "ldap2.other.org."}))
             .record(owner, 16, txt_data({"5\t1  3389 ldap0.", "ignored"}))
             .record(owner, 16, txt_data({"two", "strings"}))
             .record(owner, 16, txt_data({"x 1 389 bad-number"}))
             .bytes(),
         0,
         {{"ldap1.example.com", 389, 10, 5}, {"ldap2.other.org", 1389, 20, 0}}},
        {"TXT line of one string with fewer than four words",
         Message(0x1234, response_flags(), question).record(owner, 16, txt_data({"10 5 389"})).bytes(),
         LDAP_DNS_INVALID_DATA,
         {}},
        {"CNAME when nothing else",
         Message(0x1234, response_flags(), question)
             .record(owner, 16, txt_data({"service:ldap://x", "ldaptype:master"}))
             .record(owner, 5, encode_name("canonical.example.com"))
             .bytes(),
         0,
         {{"canonical.example.com", 0, 0, 0}}},
        {"records of other types only",
         Message(0x1234, response_flags(), question).record(owner, 1, Bytes{127, 0, 0, 1}).bytes(),
         LDAP_DNS_NO_SERVERS,
         {}},
        {"no answers", Message(0x1234, response_flags(), question).bytes(), LDAP_DNS_NO_SERVERS, {}},
        {"more answers announced than sent",
         Message(0x1234, response_flags(), question)
             .record(owner, 33, srv_data(1, 0, 636, encode_name("s.example.com")))
             .answer_count(2)
             .bytes(),
         LDAP_DNS_INVALID_DATA,
         {}},
        {"SRV data shorter than its fields",
         Message(0x1234, response_flags(), question).record(owner, 33, Bytes{0, 1, 0, 2}).bytes(),
         LDAP_DNS_INVALID_DATA,
         {}},
        {"SRV target whose pointer loops",
         [&] {
             Message m(0x1234, response_flags(), question);
             // The data of the coming record starts after its two-byte owner pointer and ten bytes
             // of type, class, time to live and length. The question ends at 12 + 24 + 4 = 40, so
             // data_at is 52. Priority, weight and port take six bytes, which puts the target at
             // 58, and the pointer written there names 58.
             uint16_t data_at = static_cast<uint16_t>(m.next_offset() + 2 + 10);
             // The target is a pointer to the SRV data's own target field.
             return m.record(owner, 33, srv_data(1, 0, 389, pointer_to(static_cast<uint16_t>(data_at + 6)))).bytes();
         }(),
         LDAP_DNS_INVALID_DATA,
         {}},
        // Names are host names: a line end, a blank, a control character or
        // a NUL byte in a label is invalid data, never copied into a server.
        {"SRV target with a line end",
         Message(0x1234, response_flags(), question)
             .record(owner, 33, srv_data(1, 0, 389, encode_name("evil\nldap other.org attacker.example.com")))
             .bytes(),
         LDAP_DNS_INVALID_DATA,
         {}},
        {"SRV target with a blank",
         Message(0x1234, response_flags(), question)
             .record(owner, 33, srv_data(1, 0, 389, encode_name("a b.example.com")))
             .bytes(),
         LDAP_DNS_INVALID_DATA,
         {}},
        {"SRV target with a NUL byte",
         Message(0x1234, response_flags(), question)
             .record(owner, 33, srv_data(1, 0, 389, encode_name(std::string_view("s\0evil.example.com", 18))))
             .bytes(),
         LDAP_DNS_INVALID_DATA,
         {}},
        {"SRV target with a control character",
         Message(0x1234, response_flags(), question)
             .record(owner, 33, srv_data(1, 0, 389, encode_name("s\x7f.example.com")))
             .bytes(),
         LDAP_DNS_INVALID_DATA,
         {}},
        {"SRV target \".\": the service is not there, the record is dropped",
         Message(0x1234, response_flags(), question)
             .record(owner, 33, srv_data(1, 0, 389, Bytes{0}))
             .record(owner, 33, srv_data(2, 0, 389, encode_name("s.example.com")))
             .bytes(),
         0,
         {{"s.example.com", 389, 2, 0}}},
        {"TXT server line whose host holds a control character",
         Message(0x1234, response_flags(), question).record(owner, 16, txt_data({"10 5 389 a\x01b"})).bytes(),
         LDAP_DNS_INVALID_DATA,
         {}},
        {"CNAME with a line end",
         Message(0x1234, response_flags(), question).record(owner, 5, encode_name("a\nb.example.com")).bytes(),
         LDAP_DNS_INVALID_DATA,
         {}},
        {"record owner pointing outside",
         Message(0x1234, response_flags(), question)
             .record(pointer_to(0x3FFF), 33, srv_data(1, 0, 636, encode_name("s.example.com")))
             .bytes(),
         LDAP_DNS_INVALID_DATA,
         {}},
    };
    for (const Case &c : cases) {
        DNSQueryContext context;
        prepare(context, c.answer);
        ASSERT_EQ(quv::discovery::check_answer(context, false), 0) << c.what;
        EXPECT_EQ(quv::discovery::collect_candidates(context), c.rc) << c.what;
        // Run after failures as well, where the expected list is empty. The case that announces
        // two answers but sends one holds a good SRV record first, so this shows that servers
        // already read are not left behind when a later step fails.
        expect_candidates(context, c.servers, c.what);
    }
}

TEST(DnsAnswer, TracesTheRecordsFound)
{
    // Created before the first call, since it has to be in place when the messages are written. It
    // gathers the text of all the calls below, which lets the loop at the end check four of them
    // together.
    TraceCapture trace;
    const Bytes owner = pointer_to(Message::question_offset);
    DNSQueryContext context;
    prepare(context, Message(0x1234, response_flags(), "_ldap._tcp.example.com")
                         .record(owner, 33, srv_data(10, 5, 0, encode_name("a.example.com")))
                         .bytes());
    ASSERT_EQ(quv::discovery::check_answer(context, false), 0);
    ASSERT_EQ(quv::discovery::collect_candidates(context), 0);
    // The numbers appear in the order priority, weight, port, and a port of 0 is traced as it
    // came.
    EXPECT_TRUE(trace.contains("ldapdns: SRV record found: 10 5 0 a.example.com\n")) << trace.text();

    prepare(context, Message(0x1233, response_flags(), "x").bytes());
    EXPECT_EQ(quv::discovery::check_answer(context, false), quv::discovery::DNS_WRONG_PACKET);
    prepare(context, Message(0x1234, response_flags(3), "x").bytes());
    EXPECT_EQ(quv::discovery::check_answer(context, false), -1);
    prepare(context, Message(0x1234, response_flags(0x0200), "x").bytes());
    EXPECT_EQ(quv::discovery::check_answer(context, false), LDAP_DNS_TRUNCATED);
    prepare(context, Message(0x1234, response_flags(), "x").bytes());
    ASSERT_EQ(quv::discovery::check_answer(context, false), 0);
    // The context is the one that produced a server above, and prepare does not clear candidates.
    // The result must depend on the last answer alone.
    EXPECT_EQ(quv::discovery::collect_candidates(context), LDAP_DNS_NO_SERVERS);
    for (const char *text : {"ldapdns: Oops, wrong packet\n", "ldapdns: DNS response code = 3\n",
                             "ldapdns: message has been truncated\n", "ldapdns: no LDAP servers found\n"})
        EXPECT_TRUE(trace.contains(text)) << text << trace.text();
}

// The server's fields after the host information strings, starting from a
// server found with the given port.
struct HostInfoCase {
    const char *what;
    // The outer vector has one entry for each TXT record, the inner one the strings inside that
    // record. A string is a key, a colon and a value.
    std::vector<std::vector<std::string>> records;
    int start_port;
    // "NULL" in this and the other text fields means that the server's pointer is null, which is
    // how text_or_null shows it.
    std::string host;
    int port;
    // 0 when no URL was applied, 1 after an ldap URL, 2 after an ldaps URL.
    int sec_flag;
    std::string suffix;
    // 0 when not known, 1 for a master, 2 for a replica.
    int replica;
    std::string vendor;
    std::string info;
};

TEST(DnsHostInformation, FillsTheServer)
{
    // Keys must match exactly, but the URL scheme and the ldaptype value may be in any case.
    // Blanks after the first colon are skipped, later colons belong to the value. A URL without a
    // port fills in 389 or 636 only where the port is still 0. In the last case the first URL sets
    // 389, so the ldaps URL after it finds a port and keeps it, while the suffix "o=a" is cleared
    // because the second URL has no DN.
    const HostInfoCase cases[] = {
        {"ldaps URL with port 0", {{"service: ldaps://h2"}}, 0, "h2", 636, 2, "NULL", 0, "NULL", "NULL"},
        {"ldaps URL keeps a port from SRV", {{"service:ldaps://h2"}}, 1636, "h2", 1636, 2, "NULL", 0, "NULL", "NULL"},
        {"ldap URL with port and DN", {{"service:LDAP://h3:1389/o=example?x"}}, 0, "h3", 1389, 1, "o=example", 0,
         "NULL", "NULL"},
        {"ldap URL with DN only", {{"service:ldap://h4/ou=a, o=b"}}, 0, "h4", 389, 1, "ou=a, o=b", 0, "NULL", "NULL"},
        {"all keys, two records",
         {{"ldaptype:Master", "ldapvendor:  Vendor X"}, {"ldapinfo:free text: with colon", "no colon here"}},
         0, "orig", 0, 0, "NULL", 1, "Vendor X", "free text: with colon"},
        {"replica", {{"ldaptype:REPLICA"}}, 0, "orig", 0, 0, "NULL", 2, "NULL", "NULL"},
        {"other type and empty texts leave the server",
         {{"ldaptype:slave", "ldapvendor:", "ldapinfo:   "}}, 0, "orig", 0, 0, "NULL", 0, "NULL", "NULL"},
        {"keys compare exactly", {{"Service:ldap://h5", "ldapType:master", " ldapvendor:x"}}, 0, "orig", 0, 0,
         "NULL", 0, "NULL", "NULL"},
        {"last URL wins", {{"service:ldap://h6/o=a", "service:ldaps://h7"}}, 0, "h7", 389, 2, "NULL", 0, "NULL",
         "NULL"},
    };
    for (const HostInfoCase &c : cases) {
        Message m(0x1234, response_flags(), "orig", 16);
        for (const auto &strings : c.records)
            m.record(pointer_to(Message::question_offset), 16, txt_data(strings));
        // An address record at the end of each answer shows that records other than TXT are
        // stepped over without an error.
        m.record(pointer_to(Message::question_offset), 1, Bytes{127, 0, 0, 1});
        DNSQueryContext context;
        prepare(context, m.bytes());
        ASSERT_EQ(quv::discovery::check_answer(context, false), 0) << c.what;
        quv::discovery::ServerPtr server = quv::discovery::new_server();
        // A host that no URL in the table contains, so a server left alone can be told from one
        // that was changed.
        ASSERT_TRUE(quv::discovery::set_text(&server->host, "orig"));
        server->port = static_cast<unsigned short>(c.start_port);
        ASSERT_EQ(quv::discovery::apply_host_information(context, *server), 0) << c.what;
        EXPECT_EQ(text_or_null(server->host), c.host) << c.what;
        EXPECT_EQ(server->port, c.port) << c.what;
        EXPECT_EQ(server->sec_flag, c.sec_flag) << c.what;
        EXPECT_EQ(text_or_null(server->suffix), c.suffix) << c.what;
        EXPECT_EQ(server->replica, c.replica) << c.what;
        EXPECT_EQ(text_or_null(server->vendor), c.vendor) << c.what;
        EXPECT_EQ(text_or_null(server->info), c.info) << c.what;
    }
}

TEST(DnsHostInformation, RefusesBadServiceUrls)
{
    // Refused are an empty host, an empty or non-numeric port, a port above 65535, a slash with no
    // DN behind it, another scheme, incomplete separators, and blanks or control characters in the
    // host. A blank inside the DN is fine, as "ou=a, o=b" in the test above shows.
    const char *urls[] = {"ldap://",          "ldap://:389/o=x", "ldap://h:",       "ldap://h:/o=x", "ldap://h:abc",
                          "ldap://h:70000",   "ldap://h/",       "ldap://h/?cn",    "http://h",      "ldap:/h",
                          "ldaps//h",         "ldap://a\rb",     "ldap://a b:389",  "ldap://a\tb/o=x"};
    for (const char *url : urls) {
        // A new capture for each URL, so a message left by an earlier one cannot satisfy the check
        // at the end.
        TraceCapture trace;
        Message m(0x1234, response_flags(), "orig", 16);
        m.record(pointer_to(Message::question_offset), 16, txt_data({std::string("service:") + url}));
        DNSQueryContext context;
        prepare(context, m.bytes());
        ASSERT_EQ(quv::discovery::check_answer(context, false), 0);
        quv::discovery::ServerPtr server = quv::discovery::new_server();
        ASSERT_TRUE(quv::discovery::set_text(&server->host, "orig"));
        // A URL that is applied replaces or clears the suffix, so a preset value reveals even a
        // partly applied URL, such as one whose DN was stored before its host was refused.
        ASSERT_TRUE(quv::discovery::set_text(&server->suffix, "o=kept"));
        // A bad URL is no error for the caller: the line is traced, the server keeps its values
        // and the result is still 0.
        EXPECT_EQ(quv::discovery::apply_host_information(context, *server), 0) << url;
        EXPECT_EQ(text_or_null(server->host), "orig") << url;
        EXPECT_EQ(text_or_null(server->suffix), "o=kept") << url;
        EXPECT_EQ(server->port, 0) << url;
        EXPECT_EQ(server->sec_flag, 0) << url;
        EXPECT_TRUE(trace.contains(std::string("ldapdns: Invalid URL line: ") + url + "\n")) << trace.text();
    }
}

TEST(DnsHostInformation, RefusesCutStrings)
{
    Message m(0x1234, response_flags(), "orig", 16);
    // The string's length byte says five, but the record data has two bytes left. Unlike a bad
    // URL, which is skipped, broken record data makes the whole call fail.
    m.record(pointer_to(Message::question_offset), 16, Bytes{5, 'a', 'b'});
    DNSQueryContext context;
    prepare(context, m.bytes());
    ASSERT_EQ(quv::discovery::check_answer(context, false), 0);
    quv::discovery::ServerPtr server = quv::discovery::new_server();
    EXPECT_EQ(quv::discovery::apply_host_information(context, *server), LDAP_DNS_INVALID_DATA);
}

} // namespace
