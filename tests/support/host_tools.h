#pragma once

// The host's tools as tests run them: a command's standard output, and where e2fsprogs lives.
#include <cstdio>
#include <filesystem>
#include <string>

namespace vzt::test
{

inline std::string run(const std::string &command)
{
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// e2fsprogs lives in the system directories, which a plain user's PATH may lack.
inline std::string tool(const std::string &name)
{
    for (const char *dir : {"/usr/sbin/", "/sbin/"})
        if (std::filesystem::exists(std::string(dir) + name))
            return dir + name;
    return name;
}

} // namespace vzt::test
