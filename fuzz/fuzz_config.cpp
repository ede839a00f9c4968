// Arbitrary bytes as a configuration file: the reader splits them into
// entries, and every entry must keep what the reader promises: at least four
// words, tokens inside the entry's own 512-byte copy of its line and
// terminated there, words without separators, an argument text only after a
// fifth word and without tabs or line ends, no comment lines, and no more
// entries than lines. The entries are then looked up as a bind would.
#include <libldap/plugin_internal.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// The token's length when it ends inside the line buffer.
size_t token_length(const LDAPConfEntry *entry, const char *token)
{
    const char *begin = entry->ce_line;
    const char *end = begin + sizeof(entry->ce_line);
    check(token >= begin && token < end);
    const void *terminator = std::memchr(token, '\0', static_cast<size_t>(end - token));
    check(terminator != nullptr);
    return static_cast<size_t>(static_cast<const char *>(terminator) - token);
}

void check_entry(const LDAPConfEntry *entry)
{
    check(entry->ce_node.ln_data == entry->ce_tokens);
    check(entry->ce_line[0] != '#');
    for (int i = 0; i < LDAP_CONF_TOKENS; i++) {
        const char *token = entry->ce_tokens[i];
        if (i < 4)
            check(token != nullptr);
        if (token == nullptr) {
            for (int j = i + 1; j < LDAP_CONF_TOKENS; j++)
                check(entry->ce_tokens[j] == nullptr);
            break;
        }
        size_t length = token_length(entry, token);
        check(length > 0);
        const char *forbidden = i < LDAP_CONF_ARGS ? " \t\r\n" : "\t\r\n";
        for (size_t k = 0; k < length; k++)
            check(std::strchr(forbidden, token[k]) == nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (data == nullptr || size == 0)
        return 0;
    FILE *stream = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (stream == nullptr)
        return 0;
    LDAPLinkList list = {};
    int rc = ldap_process_conf_data(stream, &list);
    std::fclose(stream);
    check(rc == LDAP_SUCCESS || rc == LDAP_NO_MEMORY);

    size_t lines = 1;
    for (size_t i = 0; i < size; i++)
        lines += data[i] == '\n';
    size_t entries = 0;
    for (LDAPLinkNode *node = list.ll_first; node != nullptr; node = node->ln_next) {
        check_entry(reinterpret_cast<const LDAPConfEntry *>(node));
        check(node->ln_next == nullptr || node->ln_next->ln_prev == node);
        entries++;
    }
    check(entries <= lines);
    check(static_cast<size_t>(ldap_link_count(&list)) == entries);

    if (list.ll_first != nullptr) {
        auto *first = reinterpret_cast<LDAPConfEntry *>(list.ll_first);
        check(ldap_find_conf_entry(&list, first->ce_tokens) == first);
        char plugin[] = "plugin";
        char sasl[] = "sasl";
        char *key[] = {plugin, sasl, first->ce_tokens[LDAP_CONF_SUBTYPE]};
        LDAPConfEntry *found = ldap_find_conf_entry(&list, key);
        check(found == nullptr || std::strcmp(found->ce_tokens[LDAP_CONF_KEYWORD], "plugin") == 0);
    }
    ldap_link_free(&list);
    return 0;
}
