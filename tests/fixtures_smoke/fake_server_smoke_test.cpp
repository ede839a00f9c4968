// The fake LDAP server against a raw socket client: scripted bytes arrive
// as given, silence stays silent, a close in the middle of a message ends the
// stream there, and everything the client sends is recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_server.h"
#include "ldap_pdu.h"
#include "raw_client.h"

namespace {

using quv::test::FakeLdapServer;
using quv::test::RawLdapClient;
using Step = FakeLdapServer::Step;
using Bytes = quv::test::pdu::Bytes;
namespace pdu = quv::test::pdu;
using namespace std::chrono_literals;

// count must not exceed bytes.size(): the range is built from raw iterators with no check. The
// test below takes 5 octets of a search entry, which cuts it inside the message.
Bytes first_bytes(const Bytes& bytes, std::size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

TEST(FakeServerTest, ScriptedResponseReachesTheClientAndTheRequestIsRecorded) {
  const Bytes request = pdu::bind_request(1, "cn=someone", "secret");
  const Bytes response = pdu::bind_response(1, 49, "wrong password");
  // The receive step comes first, so the response cannot go out before the request has been read
  // in full.
  FakeLdapServer server({Step::receive_pdu(), Step::send(response)});
  RawLdapClient client(server.port());
  client.send(request);
  const auto answer = client.receive_pdu(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(pdu::to_hex(*answer), pdu::to_hex(response));
  // Connections and messages both count from 0. The wait guards the [0] below, which would index
  // an empty vector had nothing been recorded.
  ASSERT_TRUE(server.wait_for_pdus(0, 1, 5s));
  EXPECT_EQ(pdu::to_hex(server.received_pdus(0)[0]), pdu::to_hex(request));
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(server.failure(0), "");
}

// How a connection ends after the client's first request, seen from the client.
TEST(FakeServerTest, EndingsSeenByTheClient) {
  const Bytes entry = pdu::search_entry(2, "uid=alice,o=example", {{"cn", {"Alice Archer"}}});
  struct Case {
    const char* name;
    FakeLdapServer::Script script;
    Bytes expected;
    bool expect_closed;
  } cases[] = {
      {"silence sends nothing and keeps the connection", {Step::receive_pdu(), Step::silence(2000ms)}, {}, false},
      {"read without answering sends nothing", {Step::receive_pdu(), Step::read_for(2000ms)}, {}, false},
      {"close in the middle of a message", {Step::receive_pdu(), Step::send(first_bytes(entry, 5)), Step::close()},
       first_bytes(entry, 5), true},
      {"reset right after the request", {Step::receive_pdu(), Step::reset()}, {}, true},
      {"whole message in pieces with pauses", {Step::receive_pdu(), Step::send_in_pieces(entry, 4, 5ms), Step::close()},
       entry, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeLdapServer server(test.script);
    RawLdapClient client(server.port());
    client.send(pdu::search_request(2, "o=example"));
    // The two quiet cases listen for 300 ms, well inside the server's 2000 ms step, so the
    // connection should still be open when it is checked. Closing cases return at the close, and
    // 5000 ms is only their upper bound.
    const Bytes got = client.receive_until_closed(test.expect_closed ? 5000ms : 300ms);
    EXPECT_EQ(pdu::to_hex(got), pdu::to_hex(test.expected));
    // Silence and reset both expect no bytes, so this check is what tells them apart.
    EXPECT_EQ(client.server_closed(), test.expect_closed);
    EXPECT_EQ(server.failure(0), "");
  }
}

TEST(FakeServerTest, RecordsTheUnbindSentAfterTheScriptEnds) {
  FakeLdapServer server({Step::receive_pdu(), Step::send(pdu::bind_response(1))});
  {
    // The inner scope ends the client's life before the server is asked whether its peer has
    // closed.
    RawLdapClient client(server.port());
    client.send(pdu::bind_request(1));
    ASSERT_TRUE(client.receive_pdu(5s));
    client.send(pdu::unbind_request(2));
  }
  ASSERT_TRUE(server.wait_until_finished(0, 5s));
  EXPECT_TRUE(server.client_closed(0));
  // The script reads one message, yet two are expected: recording has to go on after the last
  // step, until the client closes.
  const std::vector<Bytes> messages = server.received_pdus(0);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(pdu::operation_tag(messages[1]), pdu::kUnbindRequest);
  EXPECT_EQ(pdu::message_id(messages[1]), 2);
  // received() holds the raw stream rather than split messages. An unbind is an empty element, tag
  // 42 with length 00.
  EXPECT_NE(pdu::to_hex(server.received(0)).find("42 00"), std::string::npos);
}

TEST(FakeServerTest, AnswersEachRequestUnderItsOwnMessageId) {
  // Entry, bind response and done are built with id 0 as templates; the checks below expect ids 1
  // and 300, taken from the requests.
  const Bytes entry = pdu::search_entry(0, "uid=bob,o=example", {{"uid", {"bob"}}});
  // Each pair maps a request's operation tag to the messages sent back for it, in order. A tag
  // that is not listed, such as the abandon below, is read and gets no answer.
  FakeLdapServer server({Step::answer({{pdu::kBindRequest, {pdu::bind_response(0)}},
                                       {pdu::kSearchRequest, {entry, pdu::search_done(0)}}})});
  RawLdapClient client(server.port());
  client.send(pdu::bind_request(1));
  const auto bound = client.receive_pdu(5s);
  ASSERT_TRUE(bound);
  EXPECT_EQ(pdu::message_id(*bound), 1);
  EXPECT_EQ(pdu::operation_tag(*bound), pdu::kBindResponse);
  // An abandon gets no answer; the search after it gets both its messages.
  client.send(pdu::join({pdu::message(2, pdu::integer(1, pdu::kAbandonRequest)), pdu::search_request(300, "o=example")}));
  // An answer to the abandon would show up here as a first message with the wrong id.
  for (std::uint8_t tag : {pdu::kSearchResultEntry, pdu::kSearchResultDone}) {
    const auto message = client.receive_pdu(5s);
    ASSERT_TRUE(message);
    EXPECT_EQ(pdu::message_id(*message), 300);
    EXPECT_EQ(pdu::operation_tag(*message), tag);
  }
  client.send(pdu::unbind_request(301));
  client.close();
  ASSERT_TRUE(server.wait_until_finished(0, 5s));
  // Bind, abandon, search and unbind: requests without an answer are recorded too.
  EXPECT_EQ(server.received_pdus(0).size(), 4u);
}

TEST(FakeServerTest, ReplaysARecordedStream) {
  // 200 entries and one done make the 201 messages expected below, all under id 9.
  Bytes stream;
  for (int i = 0; i < 200; ++i) {
    const Bytes entry = pdu::search_entry(9, "uid=user" + std::to_string(i) + ",o=example", {{"cn", {"User"}}});
    stream.insert(stream.end(), entry.begin(), entry.end());
  }
  const Bytes done = pdu::search_done(9);
  stream.insert(stream.end(), done.begin(), done.end());
  for (bool substitute : {false, true}) {
    SCOPED_TRACE(substitute ? "with the request's message id" : "as recorded");
    // No receive step stands before the replay. With substitution the id 1234 can only come from
    // the client's request, so the replay step has to read that itself.
    FakeLdapServer server({Step::replay(stream, substitute), Step::close()});
    RawLdapClient client(server.port());
    client.send(pdu::search_request(1234, "o=example"));
    const std::vector<Bytes> messages = pdu::split(client.receive_until_closed(5000ms));
    ASSERT_EQ(messages.size(), 201u);
    // Going from 9 to 1234 (04 d2) lengthens every id by one octet, so a replay that patched ids
    // in place would break the framing.
    for (const Bytes& message : messages) EXPECT_EQ(pdu::message_id(message), substitute ? 1234 : 9);
    EXPECT_EQ(pdu::operation_tag(messages.back()), pdu::kSearchResultDone);
  }
}

TEST(FakeServerTest, ChoosesAScriptPerConnectionAndReportsAFailedStep) {
  // The callable gets the connection's index and returns its script. Connection 0 must fail after
  // 100 ms without a message, and connection 1 must still be served after that.
  FakeLdapServer server([](std::size_t connection) {
    if (connection == 0) return FakeLdapServer::Script{Step::receive_pdu(100ms)};
    // receive_bytes counts octets without framing them, which suits input that is no LDAP message.
    return FakeLdapServer::Script{Step::receive_bytes(3), Step::send(pdu::from_hex("0a 0b")), Step::close()};
  });
  RawLdapClient first(server.port());
  EXPECT_EQ(first.receive_until_closed(5000ms), Bytes{});  // Nothing sent: the server gives up and closes.
  EXPECT_TRUE(first.server_closed());
  EXPECT_NE(server.failure(0).find("no whole message"), std::string::npos) << server.failure(0);

  RawLdapClient second(server.port());
  second.send(pdu::from_hex("01 02 03"));
  EXPECT_EQ(pdu::to_hex(second.receive_until_closed(5000ms)), "0a 0b");
  ASSERT_TRUE(server.wait_for_connections(2, 5s));
  EXPECT_EQ(pdu::to_hex(server.received(1)), "01 02 03");
}

TEST(FakeServerTest, StopEndsConnectionsThatWouldWaitLong) {
  FakeLdapServer server({Step::silence(60000ms)});
  RawLdapClient client(server.port());
  // A connect can succeed in the kernel before the server accepts it. Waiting here makes stop()
  // meet a connection the server already knows.
  ASSERT_TRUE(server.wait_for_connections(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  server.stop();
  // Far below the scripted 60 s, so the test passes only if stop() interrupts the silence instead
  // of sitting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  client.receive_until_closed(2000ms);
  EXPECT_TRUE(client.server_closed());
}

TEST(LdapPduTest, FramesMessages) {
  struct Case {
    const char* name;
    const char* hex;
    pdu::Frame::Status status;
    // Octets of the whole first message, header included, and 0 unless complete. "30 03" plus
    // three content octets gives 5, and the trailing ff belongs to the next message.
    std::size_t size;
  } cases[] = {
      {"short form", "30 03 02 01 05 ff", pdu::Frame::Status::complete, 5},
      {"long form", "30 81 03 02 01 05", pdu::Frame::Status::complete, 6},
      {"content cut short", "30 05 02 01", pdu::Frame::Status::incomplete, 0},
      {"length octets cut short", "30 82 01", pdu::Frame::Status::incomplete, 0},
      {"nothing yet", "", pdu::Frame::Status::incomplete, 0},
      {"indefinite length", "30 80 02 01 05 00 00", pdu::Frame::Status::malformed, 0},
      {"nine length octets", "30 89 00 00 00 00 00 00 00 00 01 00", pdu::Frame::Status::malformed, 0},
      {"announced length past 1 GiB", "30 84 7f ff ff ff", pdu::Frame::Status::malformed, 0},
  };
  // Incomplete input can still become a message when more arrives; malformed input cannot. So 7f
  // ff ff ff, about 2 GiB, is refused from the header alone, and nine length octets are refused
  // although their value is just 1.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const pdu::Frame frame = pdu::frame(pdu::from_hex(test.hex));
    EXPECT_EQ(frame.status, test.status);
    EXPECT_EQ(frame.size, test.size);
  }
}

TEST(LdapPduTest, RenumbersMessages) {
  // The 120-octet name makes the operation's content 2 + 120 + 2 = 124 octets (7c). Id 70000 takes
  // three octets (01 11 70), so the message content is 5 + 2 + 124 = 131, written 81 83.
  const Bytes big = pdu::search_entry(1, std::string(120, 'x'), {});
  struct Case {
    const char* name;
    Bytes message;
    int id;
    // Ids are signed integers: 128 needs a leading zero octet (00 80), since 80 alone would read
    // as -128, and the outer length grows from 0c to 0d. -1 fits in ff, so 0c stays.
    const char* expected_prefix;
  } cases[] = {
      {"one-octet id to two octets", pdu::bind_response(5), 128, "30 0d 02 02 00 80 61 07"},
      {"to a negative id", pdu::bind_response(5), -1, "30 0c 02 01 ff 61 07"},
      {"length grows into the long form", big, 70000, "30 81 83 02 03 01 11 70 64 7c"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto renumbered = pdu::with_message_id(test.message, test.id);
    ASSERT_TRUE(renumbered);
    // rfind with position 0 is a starts-with test: it can match at the very beginning only.
    EXPECT_EQ(pdu::to_hex(*renumbered).rfind(test.expected_prefix, 0), 0u) << pdu::to_hex(*renumbered);
    EXPECT_EQ(pdu::message_id(*renumbered), test.id);
    EXPECT_EQ(pdu::operation_tag(*renumbered), pdu::operation_tag(test.message));
  }
  EXPECT_FALSE(pdu::message_id(pdu::from_hex("04 01 00")));  // Not a SEQUENCE.
}

}  // namespace
