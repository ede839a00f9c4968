// Linked into the test program, so that its definition of tavtest_whoami
// is in the process's global scope before any library is loaded.
extern "C" __attribute__((visibility("default"))) int tavtest_whoami() {
    return 1;
}
