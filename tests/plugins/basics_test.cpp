// The building blocks of the plug-in modules: the linked list, the
// parameter block, the loader wrapper and the process-wide locks.
#include <gtest/gtest.h>

#include <libldap/dl.h>
#include <libldap/plugin_internal.h>

#include <ldap.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Match callback for the list functions: non-zero means a match, the reverse of strcmp. Both the
// node's data and the key must be non-null, terminated strings.
int same_text(const LDAPLinkNode *node, const void *key)
{
    return std::strcmp(static_cast<const char *>(node->ln_data), static_cast<const char *>(key)) == 0;
}

// A node whose data is a copy of text.
LDAPLinkNode *text_node(const char *text)
{
    // calloc leaves both links null. Node and text come from the malloc family because they are
    // later released with free.
    auto *node = static_cast<LDAPLinkNode *>(std::calloc(1, sizeof(LDAPLinkNode)));
    node->ln_data = strdup(text);
    return node;
}

std::vector<std::string> texts(const LDAPLinkList &list)
{
    std::vector<std::string> result;
    for (LDAPLinkNode *n = list.ll_first; n != nullptr; n = n->ln_next)
        result.emplace_back(static_cast<const char *>(n->ln_data));
    return result;
}

// The data goes first: ldap_link_free releases the nodes but not what they point to, and
// afterwards there would be no list left to walk.
void free_texts(LDAPLinkList *list)
{
    for (LDAPLinkNode *n = list->ll_first; n != nullptr; n = n->ln_next)
        std::free(n->ln_data);
    ldap_link_free(list);
}

// ldap_link_find returns 0 for a match and 1 for none, so its result must not be read as a boolean
// "found".
TEST(LinkList, KeepsInsertionOrderAndFindsTheFirstMatch)
{
    LDAPLinkList list = {};
    EXPECT_EQ(ldap_link_count(&list), 0);
    // A non-null dummy, so the null seen after the failed search must have been written by it.
    LDAPLinkNode *found = reinterpret_cast<LDAPLinkNode *>(1);
    EXPECT_EQ(ldap_link_find(same_text, &list, "a", &found), 1) << "an empty list";
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(ldap_link_find(same_text, nullptr, "a", &found), 1) << "a missing list";

    // The repeated "a" shows that appending does not merge equal data, and gives the search two
    // candidates, of which it must return the earlier.
    for (const char *text : {"a", "b", "a"})
        ldap_link_append(&list, text_node(text));
    EXPECT_EQ(texts(list), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(ldap_link_count(&list), 3);
    ASSERT_EQ(ldap_link_find(same_text, &list, "a", &found), 0);
    EXPECT_EQ(found, list.ll_first);
    ASSERT_EQ(ldap_link_find(same_text, &list, "b", &found), 0);
    // "b" is the middle of three nodes, so its two links must lead to the first and last ones.
    EXPECT_EQ(found->ln_prev, list.ll_first);
    EXPECT_EQ(found->ln_next, list.ll_last);
    EXPECT_EQ(ldap_link_find(same_text, &list, "c", &found), 1);

    free_texts(&list);
    EXPECT_EQ(list.ll_first, nullptr);
    EXPECT_EQ(list.ll_last, nullptr);
}

TEST(LinkList, PutReplacesTheDataOfAMatchOrAppends)
{
    LDAPLinkList list = {};
    ldap_link_append(&list, text_node("a"));
    ldap_link_append(&list, text_node("b"));
    // Remembered to show that a replacement keeps the node in place: only its data changes, so
    // pointers to the node stay valid.
    LDAPLinkNode *first = list.ll_first;

    // A match takes the new node's data (the old data freed) and the new
    // node goes.
    EXPECT_EQ(ldap_link_put(same_text, &list, 1, "a", text_node("z")), 0);
    EXPECT_EQ(texts(list), (std::vector<std::string>{"z", "b"}));
    EXPECT_EQ(list.ll_first, first);
    // No match: appended.
    EXPECT_EQ(ldap_link_put(same_text, &list, 1, "q", text_node("c")), 0);
    EXPECT_EQ(texts(list), (std::vector<std::string>{"z", "b", "c"}));
    // A missing node is refused and the list keeps its three nodes, which is why the count is 4
    // after the next addition.
    EXPECT_EQ(ldap_link_put(same_text, &list, 1, "q", nullptr), LDAP_PARAM_ERROR);

    // ldap_link_add wraps data it does not own.
    char shared[] = "shared";
    // A heap copy is passed because free_texts later frees the data of each node; the array itself
    // must not end up in the list.
    EXPECT_EQ(ldap_link_add(&list, strdup(shared)), 0);
    EXPECT_EQ(ldap_link_count(&list), 4);
    EXPECT_EQ(ldap_link_add(nullptr, shared), LDAP_PARAM_ERROR);
    free_texts(&list);
}

TEST(ParameterBlock, SetGetReplaceAndAbsentKeys)
{
    LDAPPBlock *pb = ldap_pblock_new();
    ASSERT_NE(pb, nullptr);
    int a = 1;
    int b = 2;
    // Points at a so that the null seen after looking up an absent key must have been stored by
    // the call.
    void *value = &a;
    EXPECT_EQ(ldap_pblock_get(pb, LDAP_PB_LD, &value), 1) << "absent";
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(ldap_pblock_set(pb, LDAP_PB_LD, &a), 0);
    EXPECT_EQ(ldap_pblock_set(pb, LDAP_PB_HOST, &b), 0);
    EXPECT_EQ(ldap_pblock_get(pb, LDAP_PB_LD, &value), 0);
    EXPECT_EQ(value, &a);
    EXPECT_EQ(ldap_pblock_set(pb, LDAP_PB_LD, &b), 0) << "replaces";
    EXPECT_EQ(ldap_pblock_get(pb, LDAP_PB_LD, &value), 0);
    EXPECT_EQ(value, &b);
    EXPECT_EQ(ldap_pblock_set(pb, LDAP_PB_BIND_DN, nullptr), 0) << "a null value is a value";
    // Only the return code tells a stored null from an absent key: value is null in both cases,
    // but the call returns 0 here and 1 for an absent key.
    EXPECT_EQ(ldap_pblock_get(pb, LDAP_PB_BIND_DN, &value), 0);
    EXPECT_EQ(value, nullptr);

    EXPECT_EQ(ldap_pblock_get(pb, LDAP_PB_LD, nullptr), 1);
    EXPECT_EQ(ldap_pblock_get(nullptr, LDAP_PB_LD, &value), 1);
    // A null block is reported differently by the two calls: LDAP_LOCAL_ERROR from the setter, 1
    // from the getter.
    EXPECT_EQ(ldap_pblock_set(nullptr, LDAP_PB_LD, &a), LDAP_LOCAL_ERROR);
    ldap_pblock_free(pb); // the values are not the block's
    ldap_pblock_free(nullptr);
    EXPECT_EQ(a, 1);
}

// The stored pointers are plain numbers that are never dereferenced. Key 499 holds 1497, for
// example, so a value returned for the wrong key shows up; key 0 holds null and must still be
// found.
TEST(ParameterBlock, ManyKeysStayDistinct)
{
    LDAPPBlock *pb = ldap_pblock_new();
    ASSERT_NE(pb, nullptr);
    for (intptr_t key = 0; key < 500; key++)
        ASSERT_EQ(ldap_pblock_set(pb, static_cast<int>(key), reinterpret_cast<void *>(key * 3)), 0);
    for (intptr_t key = 0; key < 500; key++) {
        void *value = nullptr;
        ASSERT_EQ(ldap_pblock_get(pb, static_cast<int>(key), &value), 0);
        EXPECT_EQ(reinterpret_cast<intptr_t>(value), key * 3);
    }
    ldap_pblock_free(pb);
}

TEST(Loader, OpensResolvesAndCloses)
{
    // A missing library, and a file that is not one.
    EXPECT_EQ(ldap_dlopen("/nonexistent/libnothing.so", 0), nullptr);
    EXPECT_EQ(ldap_dlopen(nullptr, 0), nullptr);
    // mkstemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char garbage[] = "/tmp/quv-plugins-garbage-XXXXXX";
    int fd = mkstemp(garbage);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not a library\n", 14), 14);
    close(fd);
    EXPECT_EQ(ldap_dlopen(garbage, 0), nullptr);
    unlink(garbage);

    // QUV_TEST_PLUGIN must name a loadable library that exports ldap_plugin_init.
    LDAPDlHandle *holder = ldap_dlopen(QUV_TEST_PLUGIN, 0);
    ASSERT_NE(holder, nullptr);
    EXPECT_NE(ldap_dlsym(holder, "ldap_plugin_init"), nullptr);
    EXPECT_EQ(ldap_dlsym(holder, "no_such_function"), nullptr);
    EXPECT_EQ(ldap_dlsym(holder, nullptr), nullptr);
    EXPECT_EQ(ldap_dlsym(nullptr, "ldap_plugin_init"), nullptr);
    EXPECT_EQ(ldap_dlclose(holder), 0);
    EXPECT_EQ(ldap_dlclose(nullptr), LDAP_OTHER);
}

// A second initialisation must succeed as well, and the two locks must be different mutexes, so
// that holding one does not block users of the other.
TEST(Locks, AreCreatedOnceAndWork)
{
    EXPECT_EQ(ldap_init_locks(), 0);
    EXPECT_EQ(ldap_init_locks(), 0);
    pthread_mutex_t *plugin = ldap_plugin_lock();
    pthread_mutex_t *ssl = ldap_ssl_lock();
    ASSERT_NE(plugin, nullptr);
    ASSERT_NE(ssl, nullptr);
    EXPECT_NE(plugin, ssl);
    EXPECT_EQ(ldap_mutex_lock(plugin), 0);
    EXPECT_EQ(ldap_mutex_unlock(plugin), 0);
    EXPECT_EQ(ldap_mutex_lock(static_cast<pthread_mutex_t *>(nullptr)), LDAP_LOCAL_ERROR);
    {
        // The guard is given the function that returns the lock, not the mutex. While it is in
        // scope, trylock must fail; it is used because it returns at once where a normal lock
        // would wait.
        LDAPProcessLock lock(ldap_ssl_lock);
        EXPECT_TRUE(lock.locked());
        EXPECT_NE(pthread_mutex_trylock(ssl), 0);
    }
    // Success shows that the guard released the mutex at the closing brace. The assertion is fatal
    // so that the unlock below runs only when this thread holds it.
    ASSERT_EQ(pthread_mutex_trylock(ssl), 0);
    pthread_mutex_unlock(ssl);
    // The id is the low 32 bits of pthread_self() taken as an int, so it can be negative, and
    // where pthread_t is wider it need not be unique.
    EXPECT_EQ(ldap_thread_id(), static_cast<int>(static_cast<uint32_t>(pthread_self())));
}

} // namespace
