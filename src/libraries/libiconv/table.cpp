// Loading ucv tables: reading a file whole, telling a table from a link, and
// turning a table into a code set object.
//
// A table file is outside input. Every offset and row position read from it is
// checked against the size of the file before it is used: a row that does not
// lie wholly inside the file counts as no row, so that its characters are
// substituted, and a table whose main mapping area begins beyond its end is
// refused. The converters then read only what was checked here (or, for the
// nodes of family 3, check as they walk).
#include "internal.h"

#include "libdebug/files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace quv::ucv {

namespace {

using namespace ucv_layout;

// The size of a row towards the code set, by family; 0 for the families that
// read no rows.
size_t from_ucs2_row_size(uint16_t family)
{
    switch (family) {
    case kFamilyAsciiSingle:
    case kFamilyEbcdicSingle:
        return kSingleByteRowSize;
    case kFamilyAsciiDouble:
    case kFamilyEbcdicMixed:
    case kFamilyFourByte:
        return kWideRowSize;
    case kFamilyAsciiMulti:
        return kMultiRowSize;
    default:
        return 0;
    }
}

UcvCodeset make_builtin(uint16_t family, const char *name)
{
    UcvCodeset codeset;
    codeset.family = family;
    std::strncpy(codeset.name, name, kNameSize);
    codeset.builtin = true;
    codeset.in_use = 1;
    codeset.ascii_in = true;
    codeset.ascii_out = true;
    for (unsigned i = 0; i < 256; i++) {
        codeset.classes[i] = kClassSingle;
        codeset.single[i] = static_cast<uint16_t>(i);
    }
    return codeset;
}

// Whether the family is one whose converters read the table's rows.
bool reads_rows(uint16_t family)
{
    return from_ucs2_row_size(family) != 0;
}

// The address of a row of the given size at a position of the main area, or
// none for kNoRow or a row that does not fit.
const unsigned char *row_at(const UcvCodeset &codeset, uint16_t position, size_t row_size)
{
    if (position == kNoRow)
        return nullptr;
    return TableView(codeset.main, codeset.main_size).at(size_t{position} * 4, row_size);
}

// A family 3 node at a position of the main area, when its header and all
// its entries lie inside the file and its range fits the byte values.
UcvCodeset::FirstNode node_at(const UcvCodeset &codeset, uint32_t position, size_t entry_size)
{
    UcvCodeset::FirstNode node;
    TableView main(codeset.main, codeset.main_size);
    size_t offset = size_t{position} * 4;
    const unsigned char *header = main.at(offset, kNodeHeaderSize);
    if (!header)
        return node;
    uint16_t lowest = load16(header);
    uint16_t count = load16(header + 2);
    const unsigned char *entries = main.at(offset + kNodeHeaderSize, size_t{count} * entry_size);
    if (!entries || lowest > 255 || count > 256 - lowest)
        return node;
    node.entries = entries;
    node.lowest = lowest;
    node.count = count;
    return node;
}

// Whether every code below 0x80 encodes to the same byte without counting a
// substitution, so that ASCII runs may be copied.
bool ascii_encodes_to_itself(const UcvCodeset &codeset)
{
    const unsigned char *row = codeset.from_ucs2_rows[0];
    if (!row)
        return false;
    for (unsigned code = 0; code < 0x80; code++) {
        uint32_t value;
        switch (codeset.family) {
        case kFamilyAsciiSingle:
            value = row[code];
            if (value == codeset.substitute_byte && code != codeset.substitute_source)
                return false;
            break;
        case kFamilyAsciiDouble:
        case kFamilyFourByte:
            value = load16(row + 2 * code);
            break;
        case kFamilyAsciiMulti:
            value = load32(row + 4 * code);
            break;
        default:
            return false;
        }
        if (value != code)
            return false;
    }
    return true;
}

bool ascii_decodes_to_itself(const UcvCodeset &codeset)
{
    switch (codeset.family) {
    case kFamilyAsciiSingle:
    case kFamilyFourByte:
        return true;
    case kFamilyAsciiDouble:
    case kFamilyAsciiMulti:
        for (unsigned byte = 0; byte < 0x80; byte++)
            if (codeset.classes[byte] != kClassSingle || codeset.single[byte] != byte)
                return false;
        return true;
    case kFamilyEbcdicMixed:
    case kFamilyEbcdicSingle:
        return false;
    default:
        return true;
    }
}

// Family 10: the range area named by the header, when it lies inside the file.
void find_ranges(UcvCodeset &codeset, const TableView &file)
{
    size_t offset = file.u16(kRangeAreaOffset);
    if (offset == 0 || !file.fits(offset, kRangeAreaHeaderSize))
        return;
    uint16_t decoding = file.u16(offset);
    uint16_t encoding = file.u16(offset + 2);
    size_t first = offset + kRangeAreaHeaderSize;
    size_t length = (size_t{decoding} + encoding) * kRangeSize;
    if (!file.fits(first, length))
        return;
    codeset.decode_ranges = file.at(first, decoding * kRangeSize);
    codeset.decode_range_count = decoding;
    codeset.encode_ranges = file.at(first + decoding * kRangeSize, encoding * kRangeSize);
    codeset.encode_range_count = encoding;
}

} // namespace

UcvCodeset *builtin_utf8()
{
    static UcvCodeset codeset = make_builtin(kFamilyUtf8, "UTF8");
    return &codeset;
}

UcvCodeset *builtin_os()
{
    static UcvCodeset codeset = make_builtin(kFamilyOneByte, "OS");
    return &codeset;
}

bool looks_like_table(const unsigned char *bytes, size_t size)
{
    return size >= kHeaderSize && std::memcmp(bytes + kMagic, kMagicText, sizeof kMagicText) == 0;
}

void release_storage(TableStorage *storage)
{
    if (storage && storage->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::free(storage->bytes);
        delete storage;
    }
}

TableStorage *read_file(const char *path)
{
    int fd = quv::open_regular_file(path);
    if (fd < 0)
        return nullptr;
    struct stat status;
    TableStorage *storage = nullptr;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0 &&
        static_cast<uint64_t>(status.st_size) <= kMaxTableSize) {
        size_t size = static_cast<size_t>(status.st_size);
        unsigned char *bytes = static_cast<unsigned char *>(std::malloc(size ? size : 1));
        size_t done = 0;
        while (bytes && done < size) {
            ssize_t got = read(fd, bytes + done, size - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<size_t>(got);
        }
        if (bytes && done == size)
            storage = new (std::nothrow) TableStorage;
        if (storage) {
            storage->bytes = bytes;
            storage->size = size;
        } else {
            std::free(bytes);
        }
    }
    close(fd);
    return storage;
}

UcvCodeset *make_codeset(TableStorage *storage)
{
    const unsigned char *bytes = storage->bytes;
    size_t size = storage->size;
    TableView file(bytes, size);
    uint32_t main_offset = file.u32(kMainOffset);
    if (!looks_like_table(bytes, size) || main_offset > size || size > UINT32_MAX) {
        release_storage(storage);
        return nullptr;
    }
    UcvCodeset *codeset = new (std::nothrow) UcvCodeset;
    if (!codeset) {
        release_storage(storage);
        return nullptr;
    }
    codeset->table = bytes;
    codeset->table_size = static_cast<uint32_t>(size);
    codeset->storage = storage;
    codeset->in_use = 1;
    codeset->family = file.u16(kFamily);
    if (file.u16(kFamilyOverride) == kEbcdicOverride)
        codeset->family = kFamilyEbcdicSingle;
    for (size_t i = 0; i < kNameSize && bytes[kName + i] != 0; i++)
        codeset->name[i] = static_cast<char>(bytes[kName + i]);
    codeset->hdr56 = file.u16(kHeader56);
    codeset->hdr62 = file.u16(kHeader62);
    std::memcpy(codeset->hdr64, bytes + kHeader64, kHeader64Size);
    codeset->substitute_source = file.u16(kSubstituteSource);
    codeset->substitute_byte = file.u8(kSubstituteByte);
    codeset->main = bytes + main_offset;
    codeset->main_size = size - main_offset;

    uint16_t entry[256];
    for (unsigned i = 0; i < 256; i++) {
        entry[i] = file.u16(kFirstByteEntries + 2 * i);
        codeset->classes[i] = file.u8(kByteClasses + i);
    }
    size_t row_size = from_ucs2_row_size(codeset->family);
    if (row_size != 0)
        for (unsigned high = 0; high < 256; high++)
            codeset->from_ucs2_rows[high] = row_at(*codeset, file.u16(kFromUcs2Rows + 2 * high), row_size);

    switch (codeset->family) {
    case kFamilyAsciiSingle:
        for (unsigned i = 0; i < 256; i++)
            codeset->single[i] = i < 0x80 ? static_cast<uint16_t>(i) : entry[i];
        break;
    case kFamilyEbcdicSingle:
        for (unsigned i = 0; i < 256; i++)
            codeset->single[i] = entry[i];
        break;
    case kFamilyAsciiDouble:
    case kFamilyEbcdicMixed:
    case kFamilyFourByte: {
        // Single bytes map through the row of entry 0 (families 2 and 4).
        const unsigned char *single_row = row_at(*codeset, entry[0], kWideRowSize);
        for (unsigned i = 0; i < 256; i++) {
            if (codeset->family == kFamilyFourByte)
                codeset->single[i] = i < 0x80 ? static_cast<uint16_t>(i) : kUnmapped;
            else
                codeset->single[i] = single_row ? load16(single_row + 2 * i) : kUnmapped;
            codeset->lead_rows[i] = i == 0 ? nullptr : row_at(*codeset, entry[i], kWideRowSize);
        }
        if (codeset->family == kFamilyFourByte)
            find_ranges(*codeset, file);
        break;
    }
    case kFamilyAsciiMulti:
        for (unsigned i = 0; i < 256; i++) {
            unsigned length = codeset->classes[i];
            bool lead = length >= 2 && length <= kMaxSequence;
            codeset->single[i] = lead ? kUnmapped : entry[i];
            if (lead && entry[i] != kNoRow)
                codeset->first_node[i] = node_at(*codeset, entry[i], length == 2 ? 2 : 4);
        }
        break;
    default:
        for (unsigned i = 0; i < 256; i++)
            codeset->single[i] = static_cast<uint16_t>(i);
        break;
    }
    codeset->ascii_in = ascii_decodes_to_itself(*codeset);
    codeset->ascii_out = !reads_rows(codeset->family) || ascii_encodes_to_itself(*codeset);
    return codeset;
}

} // namespace quv::ucv

extern "C" UcvCodeset *ucv_open_buffer(const void *bytes, size_t size)
{
    using namespace quv::ucv;
    if (!bytes || size > kMaxTableSize)
        return nullptr;
    TableStorage *storage = new (std::nothrow) TableStorage;
    if (!storage)
        return nullptr;
    storage->bytes = static_cast<unsigned char *>(std::malloc(size ? size : 1));
    if (!storage->bytes) {
        delete storage;
        return nullptr;
    }
    std::memcpy(storage->bytes, bytes, size);
    storage->size = size;
    return make_codeset(storage);
}
