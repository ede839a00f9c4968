// Arbitrary text as LDIF for quvldap's reader. Every record read is written
// back as LDIF and read again; a content record must come back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ldif.h"

using namespace quvldap::ldif;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Reader reader(text);
    // Every record or error consumes at least one line.
    for (size_t guard = 0; guard <= size + 1; ++guard) {
        Record record;
        Error error;
        const ReadStatus status = reader.next(record, error);
        if (status == ReadStatus::end) {
            break;
        }
        if (status != ReadStatus::record || record.kind != RecordKind::content) {
            continue;
        }
        std::string written;
        appendLine(written, "dn", record.dn, 76);
        for (const Attribute& attribute : record.attributes) {
            for (const std::string& value : attribute.values) {
                appendLine(written, attribute.type, value, 76);
            }
        }
        Reader again(written);
        Record back;
        if (again.next(back, error) != ReadStatus::record || back.dn != record.dn ||
            back.attributes.size() != record.attributes.size()) {
            std::abort();
        }
        for (size_t i = 0; i < back.attributes.size(); ++i) {
            if (back.attributes[i].values != record.attributes[i].values) {
                std::abort();
            }
        }
    }
    return 0;
}
