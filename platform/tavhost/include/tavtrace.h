// tavtrace.h -- the toolkit's trace.
//
// One process-wide trace object, reached through TAVTrace::s_defaultTracePtr,
// decides which records are written: it is enabled or not, and it holds a
// mask of components and a mask of levels. Its settings come from the
// environment when the library is loaded (see configureFromEnvironment).
// Records go to the trace file, or to standard error when none is named,
// one line each:
//
//   tav: [LLLLLLLL] file:line: text              (written by the first write)
//   tav: [CCCCCCCC/LLLLLLLL] file:line: text     (written by the second write)
//
// with the component C and the level L in eight hex digits; a record
// without a file shows "-" in its place.
#ifndef TAV_TRACE_H
#define TAV_TRACE_H

#include <cstddef>
#include <cstdint>
#include <sstream>

#include "tavexport.h"

class TAV_EXPORT TAVTrace {
public:
    static TAVTrace* s_defaultTracePtr;

    // Nonzero when records may be written at all.
    unsigned char enabled;
    // Components and levels whose records are written.
    std::uint32_t componentMask;
    std::uint32_t levelMask;

    // True when a record of `component` at `level` would be written.
    bool isOn(std::uint32_t component, std::uint32_t level) const {
        return enabled != 0 && (componentMask & component) != 0 && (levelMask & level) != 0;
    }

    // Writes `length` characters of `text` as one record at `level`. The
    // caller has checked its component; this checks that the trace is
    // enabled and the level mask holds `level`. Returns nonzero when the
    // record was written.
    int write(const char* file, int line, std::uint32_t level, const char* text, std::size_t length);

    // Writes the text composed in `text` as one record of `component` at
    // `level`, after checking both masks. Returns nonzero when written.
    int write(const char* file, int line, const std::uint32_t& component, const std::uint32_t& level,
              const std::ostringstream& text);

    // Reads the settings from the environment:
    //   TAV_TRACE             enabled when set to anything but "" or "0"
    //   TAV_TRACE_COMPONENTS  component mask (decimal, or hex with 0x); default all
    //   TAV_TRACE_LEVELS      level mask (decimal, or hex with 0x); default all
    //   TAV_TRACE_FILE        file the records are appended to; default standard error
    // Called once when the library is loaded; a program may call it again
    // after changing the environment.
    void configureFromEnvironment();

    // The file descriptor records are written to (standard error by default).
    int outputDescriptor;
};

#endif
