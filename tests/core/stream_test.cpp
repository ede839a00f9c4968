// BER stream I/O on socket pairs: PDUs split over many reads, resumed reads,
// refused and oversized lengths, the direct and non-blocking readers, and
// writes to a peer that has gone away.
#include <gtest/gtest.h>

#include <liblber/internal.h>
#include <liblber/io.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Pairs up hexadecimal digits, with high = -1 meaning that no first digit is pending. Spaces are
// skipped wherever they stand. OR-ing 0x20 folds upper case into lower case: in "2c" the c gives
// 0x63 - 0x61 + 10 = 12, and the byte is 2 * 16 + 12 = 44. The text is not validated, so callers
// must pass hexadecimal digits and spaces in whole pairs.
Bytes hex(const std::string &text)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (c == ' ')
            continue;
        int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<unsigned char>(high * 16 + digit));
            high = -1;
        }
    }
    return out;
}

// A socket pair: the library reads from sb (non-blocking, as the session's
// sockets are), the test writes to peer.
struct Pair {
    Pair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Without this, a reader that runs out of bytes would wait in the read instead of
        // reporting would_block, and the single-threaded tests would hang.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        sb.sb_sd = fds[0];
        peer = fds[1];
    }
    // The buffers go first, while the Sockbuf is still whole. A peer of -1 marks an end that
    // close_peer has already closed, so the descriptor is not closed twice.
    ~Pair()
    {
        quv::sockbuf_free_buffers(&sb);
        if (sb.sb_sd >= 0)
            close(sb.sb_sd);
        if (peer >= 0)
            close(peer);
    }
    // The peer end stays blocking, so this suits blocks that fit the socket buffer; larger ones
    // need a second thread that writes while the test reads.
    void send(const Bytes &bytes) { ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    void close_peer()
    {
        close(peer);
        peer = -1;
    }
    Sockbuf sb{};
    int peer = -1;
};

struct BerFree {
    void operator()(BerElement *ber) const { ber_free(ber, 1); }
};
using Ber = std::unique_ptr<BerElement, BerFree>;

TEST(Stream, PduSplitIntoSingleBytesIsAssembled)
{
    Pair pair;
    Ber ber(ber_alloc_t(0));
    // Tag 30, length 0c = 12, then 12 bytes of contents, 14 bytes in all.
    Bytes pdu = hex("30 0c 02 01 05 61 07 0a 01 00 04 00 04 00");
    quv::ReadEnd end;
    ber_len_t len = 0;
    for (size_t i = 0; i < pdu.size(); i++) {
        // The reader is called before every byte, so it is interrupted at each possible place:
        // before the tag, between tag and length, and 12 times within the contents. The same ber
        // and len are passed each time because the partial PDU is carried from call to call.
        EXPECT_EQ(quv::ber_get_next_ex(&pair.sb, &len, ber.get(), &end), LBER_DEFAULT);
        EXPECT_EQ(end, quv::ReadEnd::would_block) << i;
        pair.send(Bytes{pdu[i]});
    }
    EXPECT_EQ(quv::ber_get_next_ex(&pair.sb, &len, ber.get(), &end), 0x30u);
    EXPECT_EQ(end, quv::ReadEnd::complete);
    EXPECT_EQ(len, 12u);
    EXPECT_EQ(std::memcmp(ber->ber_buf, pdu.data() + 2, 12), 0);
    EXPECT_EQ(ber->ber_rwptr, nullptr);
}

TEST(Stream, SeveralPdusInOneReadAndALongLength)
{
    Pair pair;
    Bytes content(300, 'x');
    // 82 announces two length bytes, and 01 2c is 1 * 256 + 44 = 300. With the two small PDUs
    // around it, 5 + 304 + 5 = 314 bytes are sent in one write.
    Bytes big = hex("30 82 01 2c");
    big.insert(big.end(), content.begin(), content.end());
    Bytes small = hex("30 03 02 01 07");
    Bytes both = small;
    both.insert(both.end(), big.begin(), big.end());
    both.insert(both.end(), small.begin(), small.end());
    pair.send(both);
    // Bytes read beyond the end of one PDU have to wait in the Sockbuf for the next call, which
    // uses a new BerElement. After the third PDU nothing may be left there.
    for (ber_len_t expected : {3u, 300u, 3u}) {
        Ber ber(ber_alloc_t(0));
        ber_len_t len = 0;
        EXPECT_EQ(ber_get_next(&pair.sb, &len, ber.get()), 0x30u);
        EXPECT_EQ(len, expected);
    }
    EXPECT_FALSE(quv::sockbuf_has_buffered(&pair.sb));
}

TEST(Stream, LargePduGrowsAsItsBytesArrive)
{
    Pair pair;
    const size_t size = 1 << 20;
    // 83 announces three length bytes: 10 00 00 is 0x100000 = 1048576, the same as 1 << 20.
    Bytes pdu = hex("30 83 10 00 00");
    pdu.resize(pdu.size() + size, 'y');
    // The peer end blocks once the socket buffer is full, so a megabyte can be written only while
    // the main thread keeps reading.
    std::thread writer([&] {
        size_t done = 0;
        while (done < pdu.size()) {
            ssize_t n = write(pair.peer, pdu.data() + done, std::min<size_t>(pdu.size() - done, 70000));
            if (n > 0)
                done += static_cast<size_t>(n);
        }
    });
    Ber ber(ber_alloc_t(0));
    ber_len_t len = 0;
    quv::ReadEnd end = quv::ReadEnd::would_block;
    ber_tag_t tag = LBER_DEFAULT;
    while (end == quv::ReadEnd::would_block)
        tag = quv::ber_get_next_ex(&pair.sb, &len, ber.get(), &end);
    writer.join();
    EXPECT_EQ(tag, 0x30u);
    EXPECT_EQ(len, size);
    EXPECT_EQ(ber->ber_end - ber->ber_buf, static_cast<long>(size));
    EXPECT_EQ(ber->ber_buf[size - 1], 'y');
}

TEST(Stream, RefusedHeaders)
{
    // The low seven bits of 89 ask for nine length bytes, and 80 asks for none, which is the
    // indefinite form. 84 80 00 00 00 is 2147483648, one more than a signed 32-bit integer holds.
    // In the tag case 3f has its five low bits set, so more tag bytes follow: seven 81 with the
    // continuation bit and a closing 01 make nine.
    struct Case {
        const char *name;
        const char *bytes;
    } cases[] = {
        {"nine length bytes", "30 89 00 00 00 00 00 00 00 00 05"},
        {"a length whose + 1 wraps", "30 88 ff ff ff ff ff ff ff ff"},
        {"a length above the maximum", "30 84 80 00 00 00"},
        {"the indefinite form", "30 80 00 00"},
        {"a tag of nine bytes", "3f 81 81 81 81 81 81 81 01 01 00"},
        {"a zero length", "30 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        pair.send(hex(c.bytes));
        Ber ber(ber_alloc_t(0));
        quv::ReadEnd end;
        ber_len_t len = 0;
        EXPECT_EQ(quv::ber_get_next_ex(&pair.sb, &len, ber.get(), &end), LBER_DEFAULT);
        // The outcome must be failed and not would_block, since waiting for more bytes could not
        // repair such a header. The null buffer shows that the refusal comes before any allocation
        // for the contents.
        EXPECT_EQ(end, quv::ReadEnd::failed);
        EXPECT_EQ(ber->ber_buf, nullptr);
    }
}

TEST(Stream, AnnouncedLengthFarAboveWhatIsSentAllocatesLittle)
{
    Pair pair;
    // 1 GiB announced, 10 bytes sent.
    pair.send(hex("30 84 40 00 00 00 01 02 03 04 05 06 07 08 09 0a"));
    Ber ber(ber_alloc_t(0));
    quv::ReadEnd end;
    ber_len_t len = 0;
    EXPECT_EQ(quv::ber_get_next_ex(&pair.sb, &len, ber.get(), &end), LBER_DEFAULT);
    EXPECT_EQ(end, quv::ReadEnd::would_block);
    // 40 00 00 00 is 1073741824 bytes, yet the buffer may hold at most 65536 at this point. The
    // read position stands 10 bytes in, so what did arrive is kept.
    EXPECT_LE(ber->ber_end - ber->ber_buf, 64 * 1024);
    EXPECT_EQ(ber->ber_rwptr - ber->ber_buf, 10);
    // The peer closes: the read fails and the partial PDU stays for the caller to free.
    pair.close_peer();
    EXPECT_EQ(quv::ber_get_next_ex(&pair.sb, &len, ber.get(), &end), LBER_DEFAULT);
    EXPECT_EQ(end, quv::ReadEnd::failed);
}

TEST(Stream, MaximumIncomingOption)
{
    Pair pair;
    // The contents are 5 bytes long and the limit is 4, so the PDU is refused although it has
    // arrived complete.
    pair.sb.sb_options = SB_OPT_MAX_INCOMING;
    pair.sb.sb_max_incoming = 4;
    pair.send(hex("30 05 02 01 01 05 00"));
    Ber ber(ber_alloc_t(0));
    ber_len_t len;
    EXPECT_EQ(ber_get_next(&pair.sb, &len, ber.get()), LBER_DEFAULT);
}

TEST(Stream, DirectReaders)
{
    {
        Pair pair;
        // 82 00 03 spells the length 3 in two bytes with a leading zero, and the reader accepts
        // it. The contents 02 01 09 then decode as the integer 9.
        pair.send(hex("30 82 00 03 02 01 09"));
        Ber ber(ber_alloc_t(0));
        EXPECT_EQ(fber_get_next(&pair.sb, ber.get()), 0x30u);
        EXPECT_EQ(ber->ber_len, 3u);
        ber_int64_t value = 0;
        EXPECT_EQ(ber_get_int(ber.get(), &value), 0x02u);
        EXPECT_EQ(value, 9);
    }
    for (const char *bad : {"3f 01 00", "30 89 00", "30 88 ff ff ff ff ff ff ff ff"}) {
        SCOPED_TRACE(bad);
        Pair pair;
        pair.send(hex(bad));
        // With the peer closed, a reader that asks for more than was sent meets the end of the
        // stream.
        pair.close_peer();
        Ber ber(ber_alloc_t(0));
        EXPECT_EQ(fber_get_next(&pair.sb, ber.get()), LBER_DEFAULT);
    }
    {
        // Cut short: the peer closes after part of the contents.
        Pair pair;
        pair.send(hex("30 05 02 01"));
        pair.close_peer();
        Ber ber(ber_alloc_t(0));
        EXPECT_EQ(fber_get_next(&pair.sb, ber.get()), LBER_DEFAULT);
    }
}

TEST(Stream, NonBlockingReaderOneByteAtATime)
{
    Pair pair;
    Bytes pdu = hex("30 05 02 01 03 05 00");
    Ber ber(ber_alloc_t(0));
    // Must start at 0 and be handed back unchanged to each call, since it carries the progress
    // through the PDU. It is 0 again once the PDU is complete, ready for the next one.
    long state = 0;
    for (size_t i = 0; i < pdu.size(); i++) {
        // 11 is returned as long as the PDU is unfinished: seven times here, once before each
        // byte. The eighth call returns the tag.
        EXPECT_EQ(fber_get_next_nb(&pair.sb, ber.get(), &state), 11u) << i;
        pair.send(Bytes{pdu[i]});
    }
    EXPECT_EQ(fber_get_next_nb(&pair.sb, ber.get(), &state), 0x30u);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(ber->ber_len, 5u);
    EXPECT_EQ(std::memcmp(ber->ber_buf, pdu.data() + 2, 5), 0);
}

TEST(Stream, WritingToAClosedPeerFailsWithoutSignal)
{
    // With the default disposition a SIGPIPE would end the test program.
    struct sigaction old_action;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    // The previous disposition is saved and put back at the end, as it applies to the whole
    // process and so to later tests.
    sigaction(SIGPIPE, &action, &old_action);
    Pair pair;
    pair.close_peer();
    Ber ber(ber_alloc_t(0));
    ASSERT_NE(ber_printf(ber.get(), "{is}", 1, "hello"), -1);
    EXPECT_EQ(ber_flush(&pair.sb, ber.get(), 0), -1);
    EXPECT_EQ(BerWrite_nb(&pair.sb, "x", 1), -1);
    sigaction(SIGPIPE, &old_action, nullptr);
}

TEST(Stream, FlushSendsEverythingAndResumesAfterPartialWrites)
{
    Pair pair;
    Ber ber(ber_alloc_t(0));
    // The reader thread drains the peer while ber_flush writes to the non-blocking socket, so the
    // flush has to carry on after a write that took only part of the 200000 bytes.
    std::string value(200000, 'v');
    ASSERT_NE(ber_printf(ber.get(), "{is}", 1, value.c_str()), -1);
    size_t total = static_cast<size_t>(ber->ber_ptr - ber->ber_buf);
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        while (received.size() < total) {
            ssize_t n = read(pair.peer, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    // The last argument 0 leaves the element alive after the flush; the smart pointer frees it,
    // and 1 would free it twice.
    EXPECT_EQ(ber_flush(&pair.sb, ber.get(), 0), 0);
    reader.join();
    EXPECT_EQ(received.size(), total);
    EXPECT_EQ(ber->ber_rwptr, ber->ber_ptr);
    // Nothing left: a second flush sends nothing.
    EXPECT_EQ(ber_flush(&pair.sb, ber.get(), 0), 0);

    Ber nb(ber_alloc_t(0));
    ASSERT_NE(ber_printf(nb.get(), "{is}", 2, "ok"), -1);
    // A few bytes fit the socket buffer, so one non-blocking flush finishes although nobody is
    // reading any more.
    EXPECT_EQ(ber_flush_nb(&pair.sb, nb.get()), 0);
}

} // namespace
