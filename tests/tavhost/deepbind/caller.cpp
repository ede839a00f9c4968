// Calls tavtest_whoami by name from another translation unit, so that the
// call goes through the dynamic linker and reaches whichever definition the
// library's references were bound to.
extern "C" int tavtest_whoami();

extern "C" __attribute__((visibility("default"))) int tavtest_call_whoami() {
    return tavtest_whoami();
}
