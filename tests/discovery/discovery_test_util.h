// Helpers shared by the server discovery tests: DNS messages built byte by
// byte, a trace captured in a file, temporary directories, server lists.
#ifndef QUV_TESTS_DISCOVERY_TEST_UTIL_H
#define QUV_TESTS_DISCOVERY_TEST_UTIL_H

#include <ldap.h>

#include <libldap/discovery.h>

#include <gtest/gtest.h>

#include "files.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace discovery_test {

using Bytes = std::vector<unsigned char>;

inline void put_u16(Bytes &out, uint16_t value)
{
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

// The labels of a dotted name and the terminating zero byte.
inline Bytes encode_name(std::string_view name)
{
    Bytes out;
    while (!name.empty()) {
        size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        out.push_back(static_cast<unsigned char>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        if (dot == std::string_view::npos)
            break;
        name.remove_prefix(dot + 1);
    }
    out.push_back(0);
    return out;
}

inline Bytes pointer_to(uint16_t offset)
{
    return {static_cast<unsigned char>(0xC0 | (offset >> 8)), static_cast<unsigned char>(offset)};
}

inline Bytes srv_data(uint16_t priority, uint16_t weight, uint16_t port, const Bytes &target)
{
    Bytes out;
    put_u16(out, priority);
    put_u16(out, weight);
    put_u16(out, port);
    out.insert(out.end(), target.begin(), target.end());
    return out;
}

inline Bytes txt_data(const std::vector<std::string> &strings)
{
    Bytes out;
    for (const std::string &text : strings) {
        out.push_back(static_cast<unsigned char>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

// A DNS answer: header, one question, answer records.
class Message {
public:
    Message(uint16_t id, uint16_t flags, std::string_view question, uint16_t type = 255) : id_(id), flags_(flags)
    {
        question_ = encode_name(question);
        put_u16(question_, type);
        put_u16(question_, 1);
    }

    // The offset of the question's name, for compression pointers.
    static constexpr uint16_t question_offset = 12;

    Message &record(const Bytes &owner, uint16_t type, const Bytes &data)
    {
        answers_.insert(answers_.end(), owner.begin(), owner.end());
        put_u16(answers_, type);
        put_u16(answers_, 1);
        put_u16(answers_, 0);
        put_u16(answers_, 300);
        put_u16(answers_, static_cast<uint16_t>(data.size()));
        answers_.insert(answers_.end(), data.begin(), data.end());
        count_++;
        return *this;
    }

    Message &answer_count(uint16_t count)
    {
        forced_count_ = count;
        return *this;
    }

    Bytes bytes() const
    {
        Bytes out;
        put_u16(out, id_);
        put_u16(out, flags_);
        put_u16(out, 1);
        put_u16(out, forced_count_ >= 0 ? static_cast<uint16_t>(forced_count_) : count_);
        put_u16(out, 0);
        put_u16(out, 0);
        out.insert(out.end(), question_.begin(), question_.end());
        out.insert(out.end(), answers_.begin(), answers_.end());
        return out;
    }

    // The offset at which the next record will start.
    uint16_t next_offset() const { return static_cast<uint16_t>(12 + question_.size() + answers_.size()); }

private:
    uint16_t id_;
    uint16_t flags_;
    Bytes question_;
    Bytes answers_;
    uint16_t count_ = 0;
    int forced_count_ = -1;
};

// A response flag word: QR, RD, RA and the given extra bits.
inline constexpr uint16_t response_flags(uint16_t extra = 0)
{
    return static_cast<uint16_t>(0x8180 | extra);
}

// A temporary directory, removed with its files at the end of the test.
class TempDir : public quv::test::TemporaryDirectory {
public:
    TempDir() : TemporaryDirectory("quv-disc-") {}
};

inline void write_file(const std::string &path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Captures the library's trace in a file while it lives.
class TraceCapture {
public:
    TraceCapture() : path_(directory_.file("trace.log"))
    {
        EXPECT_EQ(ldap_set_debug_file(path_.c_str()), 0);
        ldap_set_debug_level(0xFFFF);
    }
    ~TraceCapture()
    {
        ldap_set_debug_level(0);
        ldap_set_debug_file("stderr");
    }
    std::string text() const { return read_file(path_); }
    bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

private:
    TempDir directory_;
    std::string path_;
};

// A list returned by the library, freed at the end of the scope.
struct ServerList {
    LDAPServerInfo *head = nullptr;
    ~ServerList() { ldap_server_free_list(head); }
    std::vector<LDAPServerInfo *> records() const
    {
        std::vector<LDAPServerInfo *> out;
        for (LDAPServerInfo *s = head; s != nullptr; s = s->next)
            out.push_back(s);
        return out;
    }
    std::vector<std::string> hosts() const
    {
        std::vector<std::string> out;
        for (LDAPServerInfo *s = head; s != nullptr; s = s->next)
            out.emplace_back(s->host != nullptr ? s->host : "NULL");
        return out;
    }
};

inline std::string text_or_null(const char *text)
{
    return text != nullptr ? text : "NULL";
}

} // namespace discovery_test

#endif
