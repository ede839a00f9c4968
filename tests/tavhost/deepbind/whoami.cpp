// The loaded library's own definition of a name the process already has.
extern "C" __attribute__((visibility("default"))) int tavtest_whoami() {
    return 2;
}
