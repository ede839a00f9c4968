// Code set objects: opening by name, the table search path and link files,
// copies, and the process-wide default and OS objects.
//
// Start-up makes the default object (the code set of TIS_CODESET, else the
// locale's, else "DEFAULT") and the OS object (the locale's, else "OSDEFAULT");
// either stays the built-in one-byte object "OS" when nothing opens. It runs
// once, on the first call that needs the default object, under a lock so that
// threads meeting there make one pair of objects; later calls test a flag.
#include "internal.h"

#include "libdebug/trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

using namespace quv::ucv;
using namespace quv::ucv_layout;

namespace {

std::mutex startup_lock;
std::atomic<bool> started{false};
thread_local bool starting = false;

std::atomic<UcvCodeset *> default_slot{nullptr};
std::atomic<UcvCodeset *> os_slot{nullptr};
// The objects start-up made, which ucv_term frees.
UcvCodeset *made_default = nullptr;
UcvCodeset *made_os = nullptr;

UcvCodeset *slot_value(const std::atomic<UcvCodeset *> &slot)
{
    UcvCodeset *codeset = slot.load(std::memory_order_acquire);
    return codeset ? codeset : builtin_os();
}

void free_codeset(UcvCodeset *codeset)
{
    release_storage(codeset->storage);
    delete codeset;
}

// Turns the text of a link file into the name it holds: converted from UTF-8
// to the default code set into at most kNameSize bytes, control characters and
// blanks removed. The name must be that of a file in the link's directory.
bool link_target(const TableStorage &link, char (&name)[kNameSize + 1])
{
    UcvCodeset &codeset = *default_codeset();
    unsigned char converted[kNameSize];
    const unsigned char *s = link.bytes;
    unsigned char *d = converted;
    reset_shift(codeset);
    routine_for(codeset, kFromUtf8)(codeset, &s, link.bytes + link.size, &d, converted + sizeof converted);
    finish_shift(codeset, &d, converted + sizeof converted);
    size_t length = 0;
    for (const unsigned char *p = converted; p < d; p++)
        if (*p > ' ' && *p != 0x7F)
            name[length++] = static_cast<char>(*p);
    name[length] = 0;
    return length > 0 && !std::strchr(name, '/');
}

// Loads the file name of directory (empty for the current directory, else
// ending in '/'), following at most kMaxLinks links.
UcvCodeset *load(const char *directory, const char *name)
{
    char path[kMaxFilePath];
    char link_name[kNameSize + 1];
    for (size_t files = 0; files <= kMaxLinks; files++) {
        int written = std::snprintf(path, sizeof path, "%s%s", directory, name);
        if (written < 0 || static_cast<size_t>(written) > kMaxPathLength)
            return nullptr;
        TableStorage *storage = read_file(path);
        if (!storage) {
            LDAP_TRACE(LDAP_TRC_XLATE, "ucv_open: cannot read %s\n", path);
            return nullptr;
        }
        if (looks_like_table(storage->bytes, storage->size)) {
            UcvCodeset *codeset = make_codeset(storage);
            if (codeset)
                LDAP_TRACE(LDAP_TRC_XLATE, "ucv_open: loaded %s (%s, family %u)\n", path, codeset->name,
                           static_cast<unsigned>(codeset->family));
            else
                LDAP_TRACE(LDAP_TRC_ERROR, "Error - ucv_open: %s is not a usable table\n", path);
            return codeset;
        }
        bool named = link_target(*storage, link_name);
        release_storage(storage);
        if (!named || files == kMaxLinks) {
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - ucv_open: link %s leads nowhere\n", path);
            return nullptr;
        }
        name = link_name;
    }
    return nullptr;
}

// Searches the table of a normalised name: $TISDIR/codeset/, $TISDIR/,
// $BINDIR/../generic/codeset/, then the current directory. The first readable
// regular file of that name is the one loaded.
UcvCodeset *search(const char *name)
{
    const char *tisdir = table_directory();
    const char *bindir = std::getenv("BINDIR");
    size_t name_length = std::strlen(name);
    for (int candidate = 0; candidate < 4; candidate++) {
        char directory[kMaxFilePath];
        int written = 0;
        if (candidate == 0 && tisdir[0])
            written = std::snprintf(directory, sizeof directory, "%s%c%s%c", tisdir, '/', "codeset", '/');
        else if (candidate == 1 && tisdir[0])
            written = std::snprintf(directory, sizeof directory, "%s%c", tisdir, '/');
        else if (candidate == 2 && bindir && bindir[0])
            written = std::snprintf(directory, sizeof directory, "%s%c%s%c%s%c%s%c", bindir, '/', "..", '/',
                                    "generic", '/', "codeset", '/');
        else if (candidate == 3)
            directory[0] = 0;
        else
            continue;
        if (written < 0 || static_cast<size_t>(written) + name_length > kMaxPathLength)
            continue;
        char path[kMaxFilePath];
        std::snprintf(path, sizeof path, "%s%s", directory, name);
        struct stat status;
        if (stat(path, &status) != 0 || !S_ISREG(status.st_mode) || access(path, R_OK) != 0)
            continue;
        return load(directory, name);
    }
    LDAP_TRACE(LDAP_TRC_XLATE, "ucv_open: no table for %s\n", name);
    return nullptr;
}

// Opens a name given as a path: the file itself, its links in its directory.
UcvCodeset *open_path(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    if (!slash)
        return load("", path);
    size_t directory_length = static_cast<size_t>(slash - path) + 1;
    if (directory_length >= kMaxFilePath)
        return nullptr;
    char directory[kMaxFilePath];
    std::memcpy(directory, path, directory_length);
    directory[directory_length] = 0;
    return slash[1] ? load(directory, slash + 1) : nullptr;
}

} // namespace

namespace quv::ucv {

UcvCodeset *default_codeset()
{
    if (!started.load(std::memory_order_acquire) && !starting)
        ucv_init();
    return slot_value(default_slot);
}

} // namespace quv::ucv

extern "C" {

UcvCodeset *ucv_open(const char *name)
{
    if (!name || !name[0])
        return nullptr;
    if (std::strpbrk(name, "/\\"))
        return open_path(name);
    char normalized[kNormalizedNameSize];
    ucv_normalize_name(name, normalized, sizeof normalized);
    if (quv::trace_enabled())
        ldap_debug_print(LDAP_TRC_XLATE, "ucv_open: %s is %s\n", name, normalized);
    if (normalized[0] == 0)
        return nullptr;
    if (std::strcmp(normalized, "UTF8") == 0)
        return builtin_utf8();
    return search(normalized);
}

void ucv_close(UcvCodeset *codeset)
{
    if (!codeset || codeset->builtin)
        return;
    UcvCodeset *expected = codeset;
    default_slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    expected = codeset;
    os_slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> lock(startup_lock);
        if (made_default == codeset)
            made_default = nullptr;
        if (made_os == codeset)
            made_os = nullptr;
    }
    free_codeset(codeset);
}

UcvCodeset *ucv_copy(UcvCodeset *codeset)
{
    UcvCodeset *original = resolve(codeset);
    UcvCodeset *copy = new (std::nothrow) UcvCodeset(*original);
    if (!copy)
        return nullptr;
    copy->builtin = false;
    copy->subst_count = 0;
    copy->shift_in = 0;
    copy->shift_out = 0;
    if (copy->storage) {
        copy->storage->references.fetch_add(1, std::memory_order_relaxed);
        copy->shared = 1;
    }
    return copy;
}

const unsigned char *ucv_get_table(UcvCodeset *codeset, uint32_t *size)
{
    UcvCodeset *object = resolve(codeset);
    if (size)
        *size = object->table_size;
    return object->table;
}

const char *ucv_name(UcvCodeset *codeset)
{
    return resolve(codeset)->name;
}

UcvCodeset *ucv_default(void)
{
    return default_codeset();
}

void ucv_set_default(UcvCodeset *codeset)
{
    if (!started.load(std::memory_order_acquire) && !starting)
        ucv_init();
    default_slot.store(codeset, std::memory_order_release);
}

unsigned int ucv_subst_count(UcvCodeset *codeset)
{
    return resolve(codeset)->subst_count;
}

void ucv_init(void)
{
    if (started.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(startup_lock);
    if (started.load(std::memory_order_relaxed) || starting)
        return;
    starting = true;
    const char *wanted = std::getenv("TIS_CODESET");
    UcvCodeset *user = ucv_open(wanted && wanted[0] ? wanted : "OS");
    if (!user)
        user = ucv_open("DEFAULT");
    UcvCodeset *os = ucv_open("OS");
    if (!os)
        os = ucv_open("OSDEFAULT");
    made_default = user;
    made_os = os;
    default_slot.store(user, std::memory_order_release);
    os_slot.store(os, std::memory_order_release);
    starting = false;
    started.store(true, std::memory_order_release);
    if (quv::trace_enabled())
        ldap_debug_print(LDAP_TRC_XLATE, "ucv_init: default code set %s, OS code set %s\n",
                         slot_value(default_slot)->name, slot_value(os_slot)->name);
}

void ucv_term(void)
{
    UcvCodeset *user;
    UcvCodeset *os;
    {
        std::lock_guard<std::mutex> lock(startup_lock);
        user = made_default;
        os = made_os;
        made_default = nullptr;
        made_os = nullptr;
        default_slot.store(nullptr, std::memory_order_release);
        os_slot.store(nullptr, std::memory_order_release);
        started.store(false, std::memory_order_release);
    }
    if (user && !user->builtin)
        free_codeset(user);
    if (os && os != user && !os->builtin)
        free_codeset(os);
    quv::ucv::release_environment_strings();
}

} // extern "C"
