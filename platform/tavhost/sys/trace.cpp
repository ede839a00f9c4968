// The toolkit's trace: one process-wide object configured from the
// environment, writing one line per record.
#include "tavtrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// The trace object lives in static storage and has no destructor, so that
// modules unloaded during process exit can still write their last records.
TAVTrace g_defaultTrace = {0, 0xFFFFFFFFu, 0xFFFFFFFFu, STDERR_FILENO};

// Serialises records and reconfiguration; never destroyed for the same reason.
std::mutex& traceLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::uint32_t maskFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return 0xFFFFFFFFu;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long mask = std::strtoull(value, &end, 0);
    if (errno != 0 || end == value || *end != '\0' || mask > 0xFFFFFFFFull) {
        return 0xFFFFFFFFu;
    }
    return static_cast<std::uint32_t>(mask);
}

// Writes the whole record with as few write calls as the descriptor allows;
// a record is appended in one piece when the file is opened for appending.
void writeRecord(int fd, const std::string& record) {
    const char* p = record.data();
    std::size_t left = record.size();
    for (int attempts = 0; left > 0 && attempts < 64; ++attempts) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string formatRecord(const char* header, const char* file, int line, const char* text, std::size_t length) {
    std::string record;
    record.reserve(length + 64);
    record += header;
    record += ' ';
    record += (file != nullptr && *file != '\0') ? file : "-";
    record += ':';
    record += std::to_string(line);
    record += ": ";
    if (text != nullptr) {
        record.append(text, length);
    }
    record += '\n';
    return record;
}

struct EnvironmentConfiguration {
    EnvironmentConfiguration() { g_defaultTrace.configureFromEnvironment(); }
};
EnvironmentConfiguration g_configureAtLoad;

}  // namespace

TAVTrace* TAVTrace::s_defaultTracePtr = &g_defaultTrace;

int TAVTrace::write(const char* file, int line, std::uint32_t level, const char* text, std::size_t length) {
    if (enabled == 0 || (levelMask & level) == 0) {
        return 0;
    }
    char header[32];
    std::snprintf(header, sizeof header, "tav: [%08X]", static_cast<unsigned>(level));
    const std::string record = formatRecord(header, file, line, text, length);
    std::lock_guard<std::mutex> guard(traceLock());
    writeRecord(outputDescriptor, record);
    return 1;
}

int TAVTrace::write(const char* file, int line, const std::uint32_t& component, const std::uint32_t& level,
                    const std::ostringstream& text) {
    if (!isOn(component, level)) {
        return 0;
    }
    char header[40];
    std::snprintf(header, sizeof header, "tav: [%08X/%08X]", static_cast<unsigned>(component),
                  static_cast<unsigned>(level));
    const std::string body = text.str();
    const std::string record = formatRecord(header, file, line, body.data(), body.size());
    std::lock_guard<std::mutex> guard(traceLock());
    writeRecord(outputDescriptor, record);
    return 1;
}

void TAVTrace::configureFromEnvironment() {
    std::lock_guard<std::mutex> guard(traceLock());
    const char* on = std::getenv("TAV_TRACE");
    enabled = (on != nullptr && *on != '\0' && std::strcmp(on, "0") != 0) ? 1 : 0;
    componentMask = maskFromEnvironment("TAV_TRACE_COMPONENTS");
    levelMask = maskFromEnvironment("TAV_TRACE_LEVELS");

    int descriptor = STDERR_FILENO;
    const char* path = std::getenv("TAV_TRACE_FILE");
    if (path != nullptr && *path != '\0') {
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            descriptor = fd;
        }
    }
    if (outputDescriptor != STDERR_FILENO && outputDescriptor != descriptor) {
        ::close(outputDescriptor);
    }
    outputDescriptor = descriptor;
}
