// Runs this test program again as a child process with a chosen environment.
//
// The trace reads its environment only once per process, so every case that
// needs a fresh read of LDAP_DEBUG, LDAP_DEBUG_FILE or LDAP_DEBUG_TIME runs in
// a child. The child is the same executable: a static initialiser notices
// QUV_DEBUG_TEST_CHILD before main, performs the steps below, and exits.
//
// Child steps: when QUV_DEBUG_TEST_PRESET holds a number, set that level
// first (as an application would through option 6); call
// ldap_debug_time_init; print "level=L from_env=F file=NAME" on standard
// output; trace "child record one"; then set LDAP_DEBUG to 0 and
// LDAP_DEBUG_TIME to FALSE in the environment, call ldap_debug_time_init
// again, print "level=L" and trace "child record two".
#ifndef QUV_TESTS_DEBUG_CHILD_PROCESS_H
#define QUV_TESTS_DEBUG_CHILD_PROCESS_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ChildResult {
    int exit_status = -1;
    std::string out; // standard output: the child's report
    std::string err; // standard error: trace records unless a trace file is used
};

// Environment of the child: only these variables (plus the sanitizer options
// of this process) are set.
using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;

ChildResult run_child(const ChildEnvironment &environment, std::optional<int> preset_level = {});

// A new empty file under the temporary directory; removed by the caller.
std::string make_temp_file();
std::string read_file(const std::string &path);

#endif
