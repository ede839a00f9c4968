// quvldap add, modify, delete and rename: LDIF records and DNs applied one
// operation at a time, every record checked before the first is sent.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>

#include "ldif.h"
#include "tool.h"

namespace quvldap {

namespace {

// Turns LDIF text, lists of DNs or a single rename into records and sends them to the server one
// after another. Each run function builds the complete list first and hands it to applyRecords,
// which opens the session, so wrong LDIF or usage is reported before any connection is made. For
// each record, apply starts the operation, with Mods building the value arrays for adds and
// modifies, and waits for its result before the next one goes out. An exit status starts in
// runLdif, passes through applyRecords as firstFailure and keeps the first error met.
constexpr std::size_t kMaxInputBytes = std::size_t{1} << 30;

// The whole of FILE, or of standard input for an empty name or "-".
std::string readInput(const std::string& file) {
    // Only a descriptor opened here is closed below; standard input is left open for the process.
    int fd = STDIN_FILENO;
    if (!file.empty() && file != "-") {
        fd = ::open(file.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            throw Failure{LDAP_PARAM_ERROR, "quvldap: cannot read " + file + ": " + std::strerror(errno)};
        }
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal other than Ctrl-C only restarts the read. After Ctrl-C the EINTR falls through
        // to the error below and ends the command instead of waiting for more input.
        if (got < 0 && errno == EINTR && !interrupted()) {
            continue;
        }
        if (got < 0) {
            // Saved first because close may overwrite errno before the message is composed.
            const int error = errno;
            if (fd != STDIN_FILENO) ::close(fd);
            throw Failure{LDAP_PARAM_ERROR, "quvldap: cannot read " + (file.empty() ? "standard input" : file) +
                                                ": " + std::strerror(error)};
        }
        if (got == 0) {
            break;
        }
        // Tested before the append, so the text never grows past the limit: exactly 1 GiB is
        // accepted, one byte more is refused.
        if (text.size() + static_cast<std::size_t>(got) > kMaxInputBytes) {
            if (fd != STDIN_FILENO) ::close(fd);
            throw Failure{LDAP_PARAM_ERROR, "quvldap: the input is larger than 1 GiB"};
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (fd != STDIN_FILENO) {
        ::close(fd);
    }
    return text;
}

// The LDAPMod array of a record, with the values it points into.
class Mods {
public:
    // Copies no text: the type and the values point into the attribute's strings, so the record
    // must stay alive and unchanged while the array is in use. The const_casts are there because
    // the LDAP structures have non-const members.
    void add(int operation, const ldif::Attribute& attribute) {
        Entry& entry = m_entries.emplace_back();
        for (const std::string& value : attribute.values) {
            entry.values.push_back(berval{value.size(), const_cast<char*>(value.data())});
        }
        // The flag tells the library to read modv_bvals, whose values carry a length and may
        // therefore contain zero bytes.
        entry.mod.mod_op = operation | LDAP_MOD_BVALUES;
        entry.mod.mod_type = const_cast<char*>(attribute.type.c_str());
    }

    // Builds the null-terminated lists the C calls expect. Pointers to the bervals are taken only
    // here, because entry.values may reallocate while add is filling it. Call it after the last
    // add, as a later entry would be absent from the array; calling it again rebuilds everything.
    // The result belongs to this object and dies with it.
    LDAPMod** array() {
        m_pointers.clear();
        for (Entry& entry : m_entries) {
            entry.valuePointers.clear();
            for (berval& value : entry.values) {
                entry.valuePointers.push_back(&value);
            }
            // An attribute without values gets a list holding just this null, not a null list.
            entry.valuePointers.push_back(nullptr);
            entry.mod.mod_vals.modv_bvals = entry.valuePointers.data();
            m_pointers.push_back(&entry.mod);
        }
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    struct Entry {
        LDAPMod mod {};
        std::vector<berval> values;
        std::vector<berval*> valuePointers;
    };
    // A deque does not move its elements when it grows at the end, so the &entry.mod pointers
    // handed out stay valid.
    std::deque<Entry> m_entries;
    std::vector<LDAPMod*> m_pointers;
};

// The progress text. A record without changetype is sent as an add, so both kinds share one
// wording, here and in operationName.
const char* verb(ldif::RecordKind kind) {
    switch (kind) {
    case ldif::RecordKind::content:
    case ldif::RecordKind::add: return "adding new entry";
    case ldif::RecordKind::remove: return "deleting entry";
    case ldif::RecordKind::modify: return "modifying entry";
    case ldif::RecordKind::rename: return "renaming entry";
    }
    return "";
}

const char* operationName(ldif::RecordKind kind) {
    switch (kind) {
    case ldif::RecordKind::content:
    case ldif::RecordKind::add: return "add";
    case ldif::RecordKind::remove: return "delete";
    case ldif::RecordKind::modify: return "modify";
    case ldif::RecordKind::rename: return "rename";
    }
    return "";
}

// Sends one record and waits for its result.
Result apply(Session& session, const ldif::Record& record) {
    LDAP* ld = session.handle();
    Mods mods;
    int msgid = -1;
    int rc = LDAP_SUCCESS;
    // Each branch only starts its operation and stores the message id; the wait at the end is
    // common to all.
    switch (record.kind) {
    case ldif::RecordKind::content:
    case ldif::RecordKind::add:
        for (const ldif::Attribute& attribute : record.attributes) {
            mods.add(LDAP_MOD_ADD, attribute);
        }
        rc = ldap_add_ext(ld, record.dn.c_str(), mods.array(), nullptr, nullptr, &msgid);
        break;
    case ldif::RecordKind::modify:
        for (const ldif::Modification& modification : record.modifications) {
            // Any kind other than add and remove is sent as a replace.
            const int operation = modification.kind == ldif::ModificationKind::add      ? LDAP_MOD_ADD
                                  : modification.kind == ldif::ModificationKind::remove ? LDAP_MOD_DELETE
                                                                                        : LDAP_MOD_REPLACE;
            mods.add(operation, modification.attribute);
        }
        rc = ldap_modify_ext(ld, record.dn.c_str(), mods.array(), nullptr, nullptr, &msgid);
        break;
    case ldif::RecordKind::remove:
        rc = ldap_delete_ext(ld, record.dn.c_str(), nullptr, nullptr, &msgid);
        break;
    case ldif::RecordKind::rename:
        rc = ldap_rename(ld, record.dn.c_str(), record.newRdn.c_str(),
                         record.newSuperior ? record.newSuperior->c_str() : nullptr, record.deleteOldRdn ? 1 : 0,
                         nullptr, nullptr, &msgid);
        break;
    }
    // The request could not be started, so there is no message id to wait for. The error is
    // returned as a Result, which applyRecords treats like a refusal by the server, so -c can go
    // on to the next record. A Failure thrown by wait, in contrast, ends the run.
    if (rc != LDAP_SUCCESS) {
        Result failed;
        failed.code = rc;
        char* matched = nullptr;
        char* message = nullptr;
        ldap_get_error_info(ld, &matched, &message);
        // Either text may be null, and a std::string must not be built from a null pointer.
        failed.matched = matched ? matched : "";
        failed.message = message ? message : "";
        ldap_memfree(matched);
        ldap_memfree(message);
        return failed;
    }
    return session.wait(msgid, operationName(record.kind));
}

// "line N: " for a record read from a file, nothing for one from the command line.
std::string where(const ldif::Record& record) {
    return record.line > 0 ? "line " + std::to_string(record.line) + ": " : std::string();
}

// Applies records in order. Every record has been checked; a refused one
// stops the run unless -c, and the report says what was and was not applied.
int applyRecords(const Options& options, const std::vector<ldif::Record>& records, int firstFailure) {
    // Comes before the Session, so a dry run neither connects nor binds.
    if (options.dryRun) {
        for (const ldif::Record& record : records) {
            std::cout << "!" << verb(record.kind) << " \"" << record.dn << "\"\n";
        }
        return firstFailure;
    }
    if (records.empty()) {
        return firstFailure;
    }
    // Stands outside the try below: a failed connect or bind leaves this function as a Failure,
    // without a report about records.
    Session session(options);
    std::size_t applied = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ldif::Record& record = records[i];
        std::cout << verb(record.kind) << " \"" << record.dn << "\"\n";
        // Flushed so that this line appears before any error text for the same record on standard
        // error.
        std::cout.flush();
        Result result;
        try {
            result = apply(session, record);
        } catch (const Failure& failure) {
            // A failed wait, an interrupt or a passed time limit stops the run even with -c. With
            // five records and a failure at the third, i is 2: two were applied if both earlier
            // ones succeeded, and 5 - 2 - 1 = 2 were not tried.
            std::cerr << failure.message << "\nquvldap: " << where(record) << "not applied; " << applied
                      << " of " << records.size() << " records applied before it, " << records.size() - i - 1
                      << " after it not tried\n";
            return failure.code;
        }
        if (result.code == LDAP_SUCCESS) {
            ++applied;
            continue;
        }
        // describe begins with "quvldap: ", which is nine characters; substr(9) cuts it off so
        // that the line number can stand between the program name and the operation.
        std::cerr << "quvldap: " << where(record)
                  << describe(std::string(operationName(record.kind)) + " \"" + record.dn + "\"", result.code,
                              result.matched, result.message)
                         .substr(9)
                  << "\n";
        // With -c later records may fail with other codes; the exit status stays that of the
        // first.
        if (firstFailure == LDAP_SUCCESS) {
            firstFailure = result.code;
        }
        if (!options.continueOnError) {
            std::cerr << "quvldap: stopped: " << applied << " of " << records.size()
                      << " records applied before it, " << records.size() - i - 1 << " after it not tried\n";
            return result.code;
        }
    }
    // Reached with a failure only under -c. The total leaves out records that were rejected while
    // reading: of six with one bad and one refused, this prints 4 of 5.
    if (firstFailure != LDAP_SUCCESS) {
        std::cerr << "quvldap: " << applied << " of " << records.size() << " good records applied\n";
    }
    return firstFailure;
}

// The flag says whether a record without changetype counts as an add; it is the one difference
// between add and modify, and records with a changetype are handled alike in both.
int runLdif(const Options& options, bool addsWithoutChangetype) {
    // Checked before reading, so a misplaced argument does not leave the command waiting on
    // standard input.
    if (!options.arguments.empty()) {
        throw UsageError{options.command + " reads LDIF from -f FILE or standard input and takes no arguments"};
    }
    const std::string text = readInput(options.file);
    ldif::ReaderOptions readerOptions;
    readerOptions.allowFileUrls = options.allowFileUrls;
    ldif::Reader reader(text, readerOptions);
    std::vector<ldif::Record> records;
    std::size_t bad = 0;
    for (;;) {
        // Fresh objects for each call, so nothing from the previous record carries over.
        ldif::Record record;
        ldif::Error error;
        const ldif::ReadStatus status = reader.next(record, error);
        if (status == ldif::ReadStatus::end) {
            break;
        }
        if (status == ldif::ReadStatus::record && record.kind == ldif::RecordKind::content && !addsWithoutChangetype) {
            error = {record.line, "a record without changetype (-a adds such entries)"};
            ++bad;
            std::cerr << "quvldap: line " << error.line << ": " << error.message << "\n";
            continue;
        }
        // Reading goes on after a bad record, so one run reports all of them.
        if (status == ldif::ReadStatus::error) {
            ++bad;
            std::cerr << "quvldap: line " << error.line << ": " << error.message << "\n";
            continue;
        }
        records.push_back(std::move(record));
    }
    // Without -c a single bad record keeps the whole input from being applied, in a dry run too.
    if (bad > 0 && !options.continueOnError) {
        std::cerr << "quvldap: " << bad << (bad == 1 ? " bad record" : " bad records")
                  << "; nothing applied (-c applies the good ones)\n";
        return LDAP_PARAM_ERROR;
    }
    // Passing the error on makes the exit status nonzero even when every good record is applied.
    return applyRecords(options, records, bad > 0 ? LDAP_PARAM_ERROR : LDAP_SUCCESS);
}

}  // namespace

int runAdd(const Options& options) { return runLdif(options, true); }

int runModify(const Options& options) { return runLdif(options, options.addWithoutChangetype); }

// Unlike add and modify, it does not fall back to standard input when no file is named; -f - asks
// for that. A file with only blank lines yields no records and succeeds without connecting.
int runDelete(const Options& options) {
    std::vector<ldif::Record> records;
    auto addDn = [&](std::string dn, std::size_t line) {
        ldif::Record record;
        record.kind = ldif::RecordKind::remove;
        record.dn = std::move(dn);
        record.line = line;
        records.push_back(std::move(record));
    };
    if (!options.file.empty()) {
        if (!options.arguments.empty()) {
            throw UsageError{"delete takes DNs either as arguments or from -f FILE"};
        }
        const std::string text = readInput(options.file);
        std::size_t line = 0;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string dn = text.substr(at, end - at);
            ++line;
            // Must precede the empty test, so that a blank line with a CRLF ending is skipped too.
            if (!dn.empty() && dn.back() == '\r') dn.pop_back();
            if (!dn.empty()) addDn(std::move(dn), line);
            // Without a final newline, end is the text size and this steps past it, which ends the
            // loop.
            at = end + 1;
        }
    } else {
        if (options.arguments.empty()) {
            throw UsageError{"delete needs a DN"};
        }
        for (const std::string& dn : options.arguments) {
            addDn(dn, 0);  // not from a file: no line to name
        }
    }
    return applyRecords(options, records, LDAP_SUCCESS);
}

int runRename(const Options& options) {
    if (options.arguments.size() != 2) {
        throw UsageError{"rename takes a DN and a new RDN"};
    }
    ldif::Record record;
    record.kind = ldif::RecordKind::rename;
    record.dn = options.arguments[0];
    record.newRdn = options.arguments[1];
    record.deleteOldRdn = options.deleteOldRdn;
    // When unset, apply passes a null pointer and the entry keeps its parent.
    record.newSuperior = options.newSuperior;
    record.line = 0;
    return applyRecords(options, {record}, LDAP_SUCCESS);
}

}  // namespace quvldap
