// Asynchronous adds with this library: COUNT AddRequests on one connection,
// at most WINDOW of them outstanding, every result collected and checked.
// bench_ops_peer.cpp does the same with Debian's OpenLDAP.
#include <ldap.h>

#include "workload.h"

#include <cstring>

namespace {

// The LDAPMod array of one entry (pointing into the entry's strings).
struct Mods {
    // The entry is taken by non-const reference because LDAPMod wants char pointers. It must
    // outlive this object and stay unchanged, since nothing is copied from it.
    explicit Mods(bench_ops::Entry &entry)
    {
        for (auto &[type, values] : entry.attributes) {
            std::vector<char *> list;
            for (auto &v : values)
                list.push_back(v.data());
            list.push_back(nullptr);
            strings.push_back(std::move(list));
        }
        // Second pass in the same order, so i pairs each attribute with the value list built for
        // it above.
        size_t i = 0;
        for (auto &[type, values] : entry.attributes) {
            LDAPMod mod{};
            mod.mod_op = LDAP_MOD_ADD;
            mod.mod_type = type.data();
            mod.mod_values = strings[i++].data();
            records.push_back(mod);
        }
        // Addresses are taken only once records is complete, because push_back may reallocate and
        // leave earlier pointers dangling.
        for (auto &r : records)
            pointers.push_back(&r);
        pointers.push_back(nullptr);
    }
    std::vector<std::vector<char *>> strings;
    std::vector<LDAPMod> records;
    std::vector<LDAPMod *> pointers;
};

// Collects one result; false when it is missing or not a success.
bool collect_one(LDAP *ld)
{
    LDAPMessage *res = nullptr;
    // With no timeout this blocks until some outstanding add, not necessarily the oldest, is
    // answered.
    if (ldap_result(ld, LDAP_RES_ANY, 1, nullptr, &res) <= 0)
        return false;
    // The last argument frees res, so no separate ldap_msgfree is needed.
    return ldap_result2error(ld, res, 1) == LDAP_SUCCESS;
}

} // namespace

int main(int argc, char **argv)
{
    bench_ops::Options options;
    if (!bench_ops::parse_options(argc, argv, &options))
        return 2;
    LDAP *ld = ldap_init(options.host_port.c_str(), 0);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (ld == nullptr || ldap_simple_bind_s(ld, options.bind_dn.c_str(), options.password.c_str()) != 0) {
        std::fprintf(stderr, "quvldap: bind failed\n");
        return 1;
    }
    // The entries' parent must exist first, hence the synchronous add. A second run with the same
    // NAME and PARENT stops here while the old container remains.
    bench_ops::Entry container{bench_ops::container_dn(options),
                               {{"objectClass", {"organizationalUnit"}}, {"ou", {options.name}}}};
    Mods container_mods(container);
    if (ldap_add_s(ld, container.dn.c_str(), container_mods.pointers.data()) != 0) {
        std::fprintf(stderr, "quvldap: cannot add %s\n", container.dn.c_str());
        return 1;
    }
    // Built before the clocks start, so making the strings is not measured; building each Mods is.
    std::vector<bench_ops::Entry> entries;
    for (int i = 0; i < options.count; i++)
        entries.push_back(bench_ops::entry(options, i));

    int failures = 0;
    int outstanding = 0;
    double cpu0 = bench_ops::cpu_ms();
    double wall0 = bench_ops::wall_ms();
    for (auto &e : entries) {
        Mods mods(e);
        int msgid = -1;
        // A failed send brings no result, so it must not raise outstanding.
        if (ldap_add_ext(ld, e.dn.c_str(), mods.pointers.data(), nullptr, nullptr, &msgid) != 0) {
            failures++;
            continue;
        }
        // With COUNT 10000 and WINDOW 1000, if all sends succeed, the first 999 do not wait; each
        // later one collects one result, 9001 here, leaving 999 to the loop below.
        if (++outstanding == options.window) {
            failures += !collect_one(ld);
            outstanding--;
        }
    }
    for (; outstanding > 0; outstanding--)
        failures += !collect_one(ld);
    double cpu = bench_ops::cpu_ms() - cpu0;
    double wall = bench_ops::wall_ms() - wall0;
    bench_ops::report("quvldap", options, cpu, wall, failures);
    ldap_unbind(ld);
    return failures == 0 ? 0 : 1;
}
