// drivers.h -- the drivers that reach the test server, as test parameters:
// the built-in driver (empty path) when the plug-in is built with it, and
// the driver on Debian's OpenLDAP, complete and without the optional
// functions.
#ifndef TAVTEST_DRIVERS_H
#define TAVTEST_DRIVERS_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tavtest {

struct Driver {
    const char* name;
    const char* path;
};

// Failure messages name the driver rather than dump its bytes.
inline void PrintTo(const Driver& driver, std::ostream* out) {
    *out << driver.name;
}

inline std::vector<Driver> serverDrivers(bool withMinimal) {
    std::vector<Driver> drivers;
#if QUV_PLUGIN_BUILTIN_DRIVER
    drivers.push_back({"BuiltIn", ""});
#endif
    drivers.push_back({"OpenLDAP", TAVTEST_OPENLDAP_DRIVER});
    if (withMinimal) {
        drivers.push_back({"OpenLDAPMinimal", TAVTEST_OPENLDAP_DRIVER_MINIMAL});
    }
    return drivers;
}

inline std::string driverName(const ::testing::TestParamInfo<Driver>& info) {
    return info.param.name;
}

}  // namespace tavtest

#endif
