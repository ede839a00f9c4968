/*
 * Starts the running executable a second time with a hand-built environment and returns its exit
 * status and everything it wrote. Both ends live here: run_child puts a marker variable into the
 * environment, and in the new process a static initialiser finds the marker, performs the child
 * steps and exits before main is reached. Output travels through two temporary files, which are
 * read after the child has ended and then removed.
 */
#include "child_process.h"

#include <ldap.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char **environ;

namespace {

void report(const char *label)
{
    const char *file = ldap_get_debug_file();
    printf("%s level=%d from_env=%d file=%s\n", label, ldap_get_debug_level(),
           ldap_get_debug_level_from_env(), file != nullptr ? file : "NULL");
    fflush(stdout);
}

// The child side; runs before main and never returns.
[[noreturn]] void run_child_steps()
{
    // The preset has to come before ldap_debug_time_init, so that the first report shows whether
    // the environment replaced it.
    if (const char *preset = getenv("QUV_DEBUG_TEST_PRESET"))
        ldap_set_debug_level(atoi(preset));
    ldap_debug_time_init();
    report("first");
    ldap_debug_print(LDAP_TRC_GENERAL, "child record one\n");

    setenv("LDAP_DEBUG", "0", 1);
    setenv("LDAP_DEBUG_TIME", "FALSE", 1);
    ldap_debug_time_init();
    report("second");
    ldap_debug_print(LDAP_TRC_GENERAL, "child record two\n");
    // _exit does not flush stdio streams, so anything still buffered would be lost without this.
    fflush(stderr);
    _exit(0);
}

[[maybe_unused]] const bool child_mode = [] {
    if (getenv("QUV_DEBUG_TEST_CHILD") != nullptr)
        run_child_steps();
    return false;
}();

} // namespace

std::string make_temp_file()
{
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir ? dir : "/tmp") + "/quv-debug-XXXXXX";
    // mkstemp replaces the XXXXXX in place, so path holds the real name afterwards. The descriptor
    // is closed at once because callers work with the name; an empty string reports failure.
    int fd = mkstemp(path.data());
    if (fd < 0)
        return {};
    close(fd);
    return path;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

ChildResult run_child(const ChildEnvironment &environment, std::optional<int> preset_level)
{
    std::vector<std::string> strings;
    strings.push_back("QUV_DEBUG_TEST_CHILD=1");
    if (preset_level)
        strings.push_back("QUV_DEBUG_TEST_PRESET=" + std::to_string(*preset_level));
    for (const auto &[name, value] : environment)
        strings.push_back(name + "=" + value);
    for (char **entry = environ; *entry != nullptr; ++entry) {
        static const char *const kept[] = {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=",
                                           "TSAN_OPTIONS=", "TMPDIR="};
        for (const char *prefix : kept) {
            if (std::strncmp(*entry, prefix, std::strlen(prefix)) == 0)
                strings.push_back(*entry);
        }
    }
    // The pointers are taken after the last push_back, because a growing vector may move its
    // strings and leave earlier pointers dangling.
    std::vector<char *> envp;
    for (std::string &s : strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    ChildResult result;
    std::string out_path = make_temp_file();
    std::string err_path = make_temp_file();
    int out_fd = open(out_path.c_str(), O_WRONLY | O_TRUNC);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    char program[] = "debug_test_child";
    char *argv[] = {program, nullptr};

    // Arguments and environment are complete before the fork, so the child makes nothing but
    // system calls until execve replaces it.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    if (pid > 0) {
        int status = 0;
        // exit_status keeps its -1 when the fork fails or a signal ends the child; 127 means that
        // execve failed.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            result.exit_status = WEXITSTATUS(status);
    }
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
}
