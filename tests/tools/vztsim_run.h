// vztsim run as a user runs it, for the tests that start it: a fixture that runs it in a
// directory of its own and collects its output, exit status and what it left behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "options.h"
#include "support/scratch_dir.h"

// The parent's environment is copied from this, filtered, into the child's.
extern char **environ;

namespace
{

namespace fs = std::filesystem;

struct run_result {
    int exit_status = -1; // -1 when a signal ended it
    std::string out, err;

    // A last line without a newline is still returned. Empty output gives no lines.
    std::vector<std::string> out_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The last line is where the verdict is read, and it is "" when nothing was printed.
    std::string last_line() const
    {
        auto lines = out_lines();
        return lines.empty() ? "" : lines.back();
    }
};

class vztsim_test : public ::testing::Test
{
  protected:
    // Leftovers from an earlier run are removed so that left_behind sees only this run's files.
    void SetUp() override
    {
        tmp_ = vzt::test::scratch_dir("vztsim-test");
        fs::remove_all(tmp_);
        fs::create_directories(tmp_);
    }

    void TearDown() override { fs::remove_all(tmp_); }

    // What vztsim left in its TMPDIR.
    std::vector<std::string> left_behind() const
    {
        std::vector<std::string> names;
        // "given" is skipped because tests make it themselves, as a --keep target or a plain file.
        for (const auto &e : fs::directory_iterator(tmp_))
            if (e.path().filename() != "given")
                names.push_back(e.path().filename().string());
        return names;
    }

    // Runs vztsim with TMPDIR set to this test's directory; on_line sees each line of its
    // standard output as it comes, with its process id.
    run_result run(const std::vector<std::string> &args,
                   const std::map<std::string, std::string> &env = {},
                   const std::function<void(const std::string &, pid_t)> &on_line = {})
    {
        std::vector<std::string> argv = {VZTSIM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envv;
        // Inherited TMPDIR and VZTSIM_ variables are dropped so the host's settings cannot reach
        // the run. TMPDIR then defaults to this test's directory unless env sets it.
        for (char **e = environ; *e; ++e)
            if (strncmp(*e, "TMPDIR=", 7) != 0 && strncmp(*e, "VZTSIM_", 7) != 0)
                envv.emplace_back(*e);
        if (!env.count("TMPDIR"))
            envv.push_back("TMPDIR=" + tmp_.string());
        for (const auto &[k, v] : env)
            envv.push_back(k + "=" + v);
        // These pointers point into argv and envv, which must stay unchanged until posix_spawn
        // returns.
        std::vector<char *> argp, envp;
        for (auto &a : argv)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        for (auto &e : envv)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2], err[2];
        // With close-on-exec, the child keeps only the copies duplicated onto descriptors 1 and 2.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        pid_t pid;
        int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write ends so that each read end reaches end of file once the
        // child exits.
        close(out[1]);
        close(err[1]);
        run_result r;
        // On spawn failure, r keeps exit_status -1 and empty output.
        if (spawned != 0) {
            ADD_FAILURE() << "cannot run " << argv[0] << ": " << strerror(spawned);
            close(out[0]);
            close(err[0]);
            return r;
        }
        std::string partial;
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        // The loop ends only when both pipes are closed. A failed poll, such as one interrupted by
        // a signal, is retried.
        for (int open = 2; open > 0;) {
            if (poll(fds, 2, -1) < 0)
                continue;
            for (pollfd &p : fds) {
                // POLLHUP counts too, so a hung-up pipe is read down to its zero-length end.
                if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                ssize_t n = read(p.fd, buf, sizeof(buf));
                // A negative fd makes poll ignore that entry from then on.
                if (n <= 0) {
                    close(p.fd);
                    p.fd = -1;
                    open--;
                    continue;
                }
                if (p.fd == err[0]) {
                    r.err.append(buf, static_cast<size_t>(n));
                    continue;
                }
                r.out.append(buf, static_cast<size_t>(n));
                partial.append(buf, static_cast<size_t>(n));
                // partial carries text past the last newline across reads. Only complete lines
                // reach on_line, with the pid so that a callback can signal the child mid-run.
                for (size_t nl; (nl = partial.find('\n')) != std::string::npos;
                     partial.erase(0, nl + 1))
                    if (on_line)
                        on_line(partial.substr(0, nl), pid);
            }
        }
        int status = 0;
        // The child is reaped only after both pipes close.
        waitpid(pid, &status, 0);
        r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    fs::path tmp_;
};

// A small run: a few seconds on two cores.
const std::vector<std::string> small = {"--partition-mb", "16", "--writers", "2",
                                        "--writes",       "300"};
// A small reiserfs run: mkreiserfs's default journal takes 32 MiB of the partition.
const std::vector<std::string> small_reiserfs = {"--fs",      "reiserfs", "--partition-mb", "40",
                                                 "--writers", "2",        "--writes",       "300"};

// args is taken by value, so the caller's vector is untouched.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

} // namespace
