// trace_capture.h -- the toolkit trace of the test process, written to a
// file of the test and read back as records.
#ifndef TAVTEST_TRACE_CAPTURE_H
#define TAVTEST_TRACE_CAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace tavtest {

struct TraceRecord {
    bool hasComponent = false;
    std::uint32_t component = 0;
    std::uint32_t level = 0;
    std::string file;  // "-" for none
    int line = 0;
    std::string text;
};

// While an object exists, the trace is enabled with every component and
// level and goes to a temporary file; destroying it disables the trace
// again. Only one may exist at a time.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<TraceRecord> records() const;
    // The texts of the records at `level` (of any component), in order.
    std::vector<std::string> texts(std::uint32_t level) const;
    // Forgets the records written so far.
    void clear();
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace tavtest

#endif
