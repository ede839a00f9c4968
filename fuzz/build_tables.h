// Points the converter engine at the tables of the build tree: TISDIR when it
// is set already, else share/ beside the directory of the fuzz program.
#ifndef QUV_FUZZ_BUILD_TABLES_H
#define QUV_FUZZ_BUILD_TABLES_H

#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>

inline void use_build_tree_tables()
{
    if (std::getenv("TISDIR"))
        return;
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return;
    std::string path(self, static_cast<size_t>(length));
    path = path.substr(0, path.rfind('/'));
    path = path.substr(0, path.rfind('/')) + "/share";
    setenv("TISDIR", path.c_str(), 1);
}

#endif
