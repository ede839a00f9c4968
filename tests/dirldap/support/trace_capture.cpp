// The toolkit trace of the test process, captured in a file.
#include "trace_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tavtrace.h"

namespace tavtest {

// Sends the toolkit's trace to a temporary file and parses it back into records. The constructor
// creates the file, sets the trace's environment variables and has the default trace read them;
// the destructor undoes this and removes the file. The file is the only store: records() and
// texts() read it afresh on each call, and clear() empties it. Environment and default trace
// belong to the whole process, so two objects would disturb each other.
TraceCapture::TraceCapture() {
    const char* directory = std::getenv("TMPDIR");
    std::string pattern = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") +
                          "/tavtest-trace-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        throw std::runtime_error("cannot create the trace file");
    }
    close(fd);
    m_path = pattern;
    setenv("TAV_TRACE", "1", 1);
    setenv("TAV_TRACE_FILE", m_path.c_str(), 1);
    unsetenv("TAV_TRACE_COMPONENTS");
    unsetenv("TAV_TRACE_LEVELS");
    TAVTrace::s_defaultTracePtr->configureFromEnvironment();
}

TraceCapture::~TraceCapture() {
    unsetenv("TAV_TRACE");
    unsetenv("TAV_TRACE_FILE");
    // The trace is reconfigured before the file is removed, so that it no longer writes there.
    TAVTrace::s_defaultTracePtr->configureFromEnvironment();
    unlink(m_path.c_str());
}

std::vector<TraceRecord> TraceCapture::records() const {
    std::ifstream in(m_path);
    std::vector<TraceRecord> records;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("tav: [", 0) != 0) {
            // A continuation of a record whose text has several lines.
            if (!records.empty()) {
                // getline() dropped the line break, so it is put back. Lines before the first
                // record have nothing to join and are skipped.
                records.back().text += "\n" + line;
            }
            continue;
        }
        TraceRecord r;
        const std::size_t close = line.find(']');
        // The prefix "tav: [" is 6 characters long. In "tav: [1] -:0: text" the bracket closes at
        // 7, the file starts at 9, the colons are at 10 and 12, and the text starts at 14. With no
        // slash in the header, the number is the level alone.
        const std::string header = line.substr(6, close - 6);
        const std::size_t slash = header.find('/');
        if (slash != std::string::npos) {
            r.hasComponent = true;
            r.component = static_cast<std::uint32_t>(std::stoul(header.substr(0, slash), nullptr, 16));
            r.level = static_cast<std::uint32_t>(std::stoul(header.substr(slash + 1), nullptr, 16));
        } else {
            r.level = static_cast<std::uint32_t>(std::stoul(header, nullptr, 16));
        }
        // "] file:line: text"
        const std::size_t fileStart = close + 2;
        const std::size_t colon = line.find(':', fileStart);
        const std::size_t secondColon = line.find(": ", colon + 1);
        r.file = line.substr(fileStart, colon - fileStart);
        r.line = std::stoi(line.substr(colon + 1, secondColon - colon - 1));
        r.text = line.substr(secondColon + 2);
        records.push_back(r);
    }
    return records;
}

std::vector<std::string> TraceCapture::texts(std::uint32_t level) const {
    std::vector<std::string> texts;
    for (const TraceRecord& r : records()) {
        // Levels are compared for equality, not as a mask.
        if (r.level == level) {
            texts.push_back(r.text);
        }
    }
    return texts;
}

void TraceCapture::clear() {
    if (truncate(m_path.c_str(), 0) != 0) {
        throw std::runtime_error("cannot truncate the trace file");
    }
}

}  // namespace tavtest
