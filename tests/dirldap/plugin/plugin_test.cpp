// The plug-in as the toolkit sees it: a module that exports nothing but its
// two texts, registers its factory while it is loaded, and hands out
// directory managers that work against a real server.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "directory.h"
#include "tavdir.h"
#include "tavlib.h"
#include "trace_capture.h"

namespace {

using tavtest::DirectoryEnvironment;

// Examines the built plug-in from outside: first its ELF symbol table as a file, then its
// registration while loaded through TAVLibraryManager, and last the managers its factory makes.
// The loading tests hold the module with a LoadedPlugin, so scope decides when it is unloaded, and
// whatever comes from the plug-in has to be gone before that. DirectoryEnvironment is registered
// before main runs and provides the certificate data the server test compares with.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new DirectoryEnvironment);
// Writing to a connection the peer has closed then fails with an error instead of ending the whole
// test process.
const bool g_ignoreSigpipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

struct ExportedSymbol {
    std::string name;
    unsigned char type;
    bool writable;
};

// The defined global and weak symbols of an ELF file's dynamic symbol
// table, read with bounds checks on every offset.
std::vector<ExportedSymbol> exportedSymbols(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    struct stat st{};
    fstat(fd, &st);
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (map == MAP_FAILED) {
        ADD_FAILURE() << "cannot map " << path;
        return {};
    }
    // Unmaps on every later return. The symbol names are copied into strings, so the result does
    // not depend on the mapping.
    std::unique_ptr<void, std::function<void(void*)>> unmap(map, [size](void* p) { munmap(p, size); });
    const auto* bytes = static_cast<const unsigned char*>(map);
    // Subtracts instead of adding, because offset + length could wrap around for hostile or
    // damaged values. With size 100, offset 90 and length 20 the test is 20 <= 10, which fails.
    // The offset is checked first so that size - offset cannot go below zero.
    auto within = [size](std::uint64_t offset, std::uint64_t length) {
        return offset <= size && length <= size - offset;
    };
    // The length check has to come first, as the other two conditions already read header bytes.
    if (!within(0, sizeof(Elf64_Ehdr)) || std::memcmp(bytes, ELFMAG, SELFMAG) != 0 ||
        bytes[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << path << " is not a 64-bit ELF file";
        return {};
    }
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes);
    if (!within(header->e_shoff, std::uint64_t(header->e_shnum) * sizeof(Elf64_Shdr))) {
        ADD_FAILURE() << "section headers out of bounds";
        return {};
    }
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + header->e_shoff);
    std::vector<ExportedSymbol> result;
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        const Elf64_Shdr& table = sections[i];
        // For a symbol table sh_link is the index of its string table, so it is checked before it
        // is used as an index.
        if (table.sh_type != SHT_DYNSYM || table.sh_link >= header->e_shnum) {
            continue;
        }
        const Elf64_Shdr& strings = sections[table.sh_link];
        if (!within(table.sh_offset, table.sh_size) || !within(strings.sh_offset, strings.sh_size)) {
            ADD_FAILURE() << "symbol table out of bounds";
            return {};
        }
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes + table.sh_offset);
        for (std::size_t k = 0; k < table.sh_size / sizeof(Elf64_Sym); ++k) {
            const Elf64_Sym& s = symbols[k];
            const auto binding = static_cast<unsigned char>(ELF64_ST_BIND(s.st_info));
            // Undefined symbols are imports and local ones are not visible to others, so neither
            // counts as exported. A name offset beyond the string table is skipped as well.
            if (s.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK) ||
                s.st_name >= strings.sh_size) {
                continue;
            }
            const char* name = reinterpret_cast<const char*>(bytes + strings.sh_offset + s.st_name);
            // Reserved section indexes, such as the one for absolute symbols, lie outside the
            // section table. The comparison keeps them from being used as an index and reports
            // them as not writable.
            const bool writable = s.st_shndx < header->e_shnum && (sections[s.st_shndx].sh_flags & SHF_WRITE) != 0;
            // strnlen stops at the end of the string table, even if the last name lacks its
            // terminator.
            result.push_back(ExportedSymbol{std::string(name, strnlen(name, strings.sh_size - s.st_name)),
                                            static_cast<unsigned char>(ELF64_ST_TYPE(s.st_info)), writable});
        }
    }
    return result;
}

TEST(Plugin, ExportsOnlyItsTwoReadOnlyTexts) {
    const auto symbols = exportedSymbols(TAVTEST_PLUGIN);
    std::set<std::string> names;
    for (const ExportedSymbol& s : symbols) {
        names.insert(s.name);
        EXPECT_EQ(s.type, STT_OBJECT) << s.name;
        EXPECT_FALSE(s.writable) << s.name << " is in a writable section";
    }
    // Compares the whole set, so an additional export fails as surely as a missing one, and so
    // does the empty list returned for an unreadable file.
    EXPECT_EQ(names, (std::set<std::string>{"tav7kemo_legal_notice", "tav7kemo_source_ids"}));
}

// Loads the plug-in for the rest of the scope, as the toolkit does.
class LoadedPlugin {
public:
    LoadedPlugin() : m_handle(TAVLibraryManager::loadLibrary(TAVTEST_PLUGIN)) {}
    ~LoadedPlugin() { TAVLibraryManager::unloadLibrary(m_handle); }
    // A copy would unload the same handle a second time.
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

private:
    void* m_handle;
};

TEST(Plugin, RegistersOnceWhileLoaded) {
    tavtest::TraceCapture trace;
    // Requires that no earlier test left the plug-in loaded.
    EXPECT_EQ(TAVLibraryManager::countLibEntries("tav7kemo"), 0u);
    {
        LoadedPlugin first;
        EXPECT_EQ(TAVLibraryManager::countLibEntries("tav7kemo"), 1u);
        {
            LoadedPlugin second;
            EXPECT_EQ(TAVLibraryManager::countLibEntries("tav7kemo"), 1u);
        }
        // Unloading the inner handle must not remove the entry while the outer one is still held.
        EXPECT_EQ(TAVLibraryManager::countLibEntries("tav7kemo"), 1u);
        // One pair of texts after two loads: the second load must not run the initialisation
        // again.
        EXPECT_EQ(trace.texts(0x80000000u), (std::vector<std::string>{"LDAPGlobal::ctor", "init"}));
    }
    EXPECT_EQ(TAVLibraryManager::countLibEntries("tav7kemo"), 0u);
    EXPECT_EQ(TAVLibraryManager::getLibEntry("tav7kemo"), nullptr);
    EXPECT_EQ(trace.texts(0x80000000u),
              (std::vector<std::string>{"LDAPGlobal::ctor", "init", "LDAPGlobal::dtor", "fini"}));
    // The same four texts, but with each pair reversed compared with the other level. That is the
    // pattern of nested calls: init comes first here and last there, with the constructor in
    // between.
    EXPECT_EQ(trace.texts(0x40000000u),
              (std::vector<std::string>{"init", "LDAPGlobal::ctor", "fini", "LDAPGlobal::dtor"}));
    for (const auto& r : trace.records()) {
        if (r.level == 0x80000000u) {
            EXPECT_EQ(r.file, "dirldap/src/ldapglobal.cpp");
        }
    }
}

TEST(Plugin, FactoryChecksItsArgumentsAcrossTheLibraryBoundary) {
    LoadedPlugin plugin;
    TAVLibraryManager::Factory factory = TAVLibraryManager::getLibEntry("tav7kemo");
    ASSERT_NE(factory, nullptr);
    try {
        factory(nullptr);
        // Reached only if the factory returned normally. The handler matches by type, so it also
        // shows that an exception thrown in the plug-in is recognised in the test program.
        ADD_FAILURE() << "no exception";
    } catch (const TAVDIRException& e) {
        EXPECT_EQ(e.getError(), 571002);
        EXPECT_STREQ(e.getMessage().c_str(), "args cannot be NULL");
    }
    // A valid TAVDIRConnectInfo that is not the LDAP kind, so the factory has to look at the
    // actual type and not just for null.
    struct Other : TAVDIRConnectInfo {
        Other* clone() const override { return new Other(*this); }
    } other;
    try {
        factory(static_cast<TAVDIRConnectInfo*>(&other));
        ADD_FAILURE() << "no exception";
    } catch (const TAVDIRException& e) {
        EXPECT_EQ(e.getError(), 571002);
        EXPECT_STREQ(e.getMessage().c_str(), "args is invalid");
    }
}

TEST(Plugin, ManagersWorkAgainstAServerAndOutliveNothing) {
    // Declared first and so destroyed last: the managers and containers below are gone before the
    // code behind them is unloaded.
    LoadedPlugin plugin;
    TAVLibraryManager::Factory factory = TAVLibraryManager::getLibEntry("tav7kemo");
    ASSERT_NE(factory, nullptr);
    TAVDIRConnectInfo::LDAP info = tavtest::connectInfo(TAVTEST_OPENLDAP_DRIVER);
    std::unique_ptr<TAVDIRManager> manager(static_cast<TAVDIRManager*>(factory(static_cast<TAVDIRConnectInfo*>(&info))));
    info.host = TAVConstString("changed.invalid");  // the manager has its own copy
    EXPECT_NE(manager->isKindOf("LDAPDIRManager"), 0);
    EXPECT_STREQ(manager->getClassName().c_str(), "LDAPDIRManager");
    EXPECT_EQ(manager->validateConnection(), 1);

    std::unique_ptr<TAVASNCRLContainer> arls(manager->getARLs(TAVASNx500Name::fromRFC2253("cn=Root CA,o=example")));
    ASSERT_EQ(arls->size(), 2u);
    const tavtest::Bytes& expected = DirectoryEnvironment::pki().rootARL;
    const TAVBuffer& first = (*arls)[0]->getDEREncoding();
    // Compares the full DER encoding, so the server's data must arrive unchanged and the root's
    // list must be the first of the two.
    EXPECT_EQ(tavtest::Bytes(first.getValue(), first.getValue() + first.getLength()), expected);

    std::unique_ptr<TAVDIRManager> copy(manager->duplicate());
    // The original goes away before the duplicate is used, so a duplicate that relied on the
    // original's session would fail in the next search.
    manager.reset();
    std::unique_ptr<TAVASNCertificateContainer> users(
        copy->getUserCertificates(TAVASNx500Name::fromRFC2253("o=example")));
    EXPECT_EQ(users->size(), 1u);
}

}  // namespace
