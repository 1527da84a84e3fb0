#pragma once

// The host's tools as tests run them: a command's exit status and output, and where the system
// tools (e2fsprogs, reiserfsprogs, util-linux) live.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace vzt::test
{

struct command_result {
    int status = -1; // the exit status, or -1 when the command did not exit normally
    std::string out; // its standard output
};

inline command_result run_command(const std::string &command)
{
    command_result r;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            r.out.append(buf, n);
        int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

inline std::string run(const std::string &command)
{
    return run_command(command).out;
}

// The system directories first, which a plain user's PATH may lack.
inline std::string tool(const std::string &name)
{
    for (const char *dir : {"/usr/sbin/", "/sbin/"})
        if (std::filesystem::exists(std::string(dir) + name))
            return dir + name;
    return name;
}

} // namespace vzt::test
