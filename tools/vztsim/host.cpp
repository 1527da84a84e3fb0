#include "host.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#if defined(__SANITIZE_THREAD__)
// An interrupt ends the process with _exit from its own thread while the workers still run, by
// design: ThreadSanitizer would report those threads as leaked and fail the run for it. Races are
// still reported.
extern "C" const char *__tsan_default_options()
{
    return "report_thread_leaks=0";
}
#endif

namespace vztsim
{

namespace
{

namespace fs = std::filesystem;

// What an interrupt must undo, guarded by one lock so that a directory is never made or a tool
// never started unseen by the interrupt that follows.
std::mutex host_lock;
work_dir *current_dir = nullptr;
pid_t running_tool = 0;
bool interrupted = false;

const char *signal_name(int sig)
{
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
}

[[noreturn]] void on_interrupt(int sig)
{
    std::lock_guard<std::mutex> lock(host_lock);
    interrupted = true;
    if (running_tool > 0) {
        kill(running_tool, SIGKILL);
        // Dead once either this wait or the runner's own has reaped it.
        waitpid(running_tool, nullptr, 0);
    }
    std::string what = "nothing to remove";
    if (current_dir) {
        std::string problem = current_dir->clean_up();
        if (!problem.empty())
            what = problem;
        else if (current_dir->keeping()) {
            what = "kept in " + current_dir->path() + ":";
            for (const std::string &file : current_dir->kept_files())
                what += " " + file;
        } else
            what = "removed " + current_dir->path();
    }
    fprintf(stderr, "vztsim: interrupted by %s; %s\n", signal_name(sig), what.c_str());
    // The verdict is the last line: the progress ticker prints no more once it is written.
    flockfile(stdout);
    printf("FAIL: interrupted by %s\n", signal_name(sig));
    fflush(stdout);
    _exit(128 + sig);
}

sigset_t interrupt_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Removes a tree that another thread may still be adding to: renamed first, so that what that
// thread makes after goes nowhere, then removed, again while something new turns up in it.
std::string remove_tree(const std::string &path)
{
    std::error_code ec;
    if (!fs::exists(path, ec))
        return "";
    std::string doomed = path + ".removing";
    fs::rename(path, doomed, ec);
    if (ec)
        doomed = path;
    for (int attempt = 0; attempt < 5; attempt++) {
        fs::remove_all(doomed, ec);
        if (!ec)
            return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "could not remove " + path + ": " + ec.message();
}

std::string program_path(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    for (const char *dir : {"/usr/sbin/", "/sbin/"})
        if (access((dir + name).c_str(), X_OK) == 0)
            return dir + name;
    return name;
}

// The environment with the C locale, so that the tools' listings read the same everywhere.
std::vector<std::string> tool_environment()
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "LC_", 3) != 0 && strncmp(*e, "LANG", 4) != 0)
            env.emplace_back(*e);
    env.emplace_back("LC_ALL=C");
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> p;
    for (std::string &t : texts)
        p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

} // namespace

void handle_interrupts()
{
    // A reader that went away (vztsim | head) ends the output, not the run and its clean-up.
    signal(SIGPIPE, SIG_IGN);
    sigset_t set = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0)
                on_interrupt(sig);
        }
    }).detach();
}

void stand_by_for_interrupt()
{
    // The interrupt's thread holds the lock until the process ends.
    std::lock_guard<std::mutex> lock(host_lock);
    while (interrupted)
        pause();
}

work_dir::work_dir(const std::string &keep)
{
    std::lock_guard<std::mutex> lock(host_lock);
    if (keep.empty()) {
        const char *tmp = getenv("TMPDIR");
        const std::string parent = tmp && *tmp ? tmp : "/tmp";
        std::string pattern = parent + "/vztsim.XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error(std::string(tmp && *tmp ? "TMPDIR: " : "") +
                                     "cannot make a work directory in " + parent + ": " +
                                     strerror(errno));
        path_ = pattern;
    } else {
        std::error_code ec;
        fs::create_directories(keep, ec);
        if (ec)
            throw std::runtime_error("--keep: cannot make " + keep + ": " + ec.message());
        path_ = keep;
        keeping_ = true;
    }
    current_dir = this;
}

work_dir::~work_dir()
{
    std::lock_guard<std::mutex> lock(host_lock);
    current_dir = nullptr;
    std::string problem = clean_up();
    if (!problem.empty())
        fprintf(stderr, "vztsim: %s\n", problem.c_str());
}

void work_dir::scratch(const std::string &name)
{
    scratch_.push_back(name);
}

bool work_dir::is_scratch(const std::string &name) const
{
    return std::find(scratch_.begin(), scratch_.end(), name) != scratch_.end();
}

std::vector<std::string> work_dir::kept_files() const
{
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code size_ec;
        uintmax_t size = fs::file_size(it->path(), size_ec);
        if (!is_scratch(name) && !size_ec)
            files.push_back(file(name) + " (" + std::to_string(size) + " bytes)");
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string work_dir::clean_up()
{
    if (!keeping_)
        return remove_tree(path_);
    for (const std::string &name : scratch_)
        if (std::string problem = remove_tree(file(name)); !problem.empty())
            return problem;
    return "";
}

tool_result run_tool(const std::vector<std::string> &argv)
{
    tool_result r;
    std::vector<std::string> args = argv;
    args[0] = program_path(argv[0]);
    std::vector<std::string> env = tool_environment();
    std::vector<char *> arg_p = pointers(args), env_p = pointers(env);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        r.output = std::string("cannot make a pipe: ") + strerror(errno);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults = interrupt_signals();
    sigemptyset(&none);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int err;
    {
        std::lock_guard<std::mutex> lock(host_lock);
        err = interrupted
                  ? EINTR
                  : posix_spawnp(&pid, arg_p[0], &actions, &attr, arg_p.data(), env_p.data());
        if (err == 0)
            running_tool = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    if (err != 0) {
        close(out[0]);
        r.output = "cannot run " + args[0] + ": " + strerror(err);
        return r;
    }
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) != 0;) {
        if (n > 0)
            r.output.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(host_lock);
    running_tool = 0;
    r.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return r;
}

std::string describe_exit(const tool_result &r)
{
    if (r.status < 0)
        return r.output;
    if (r.status > 128)
        return std::string("was killed by ") + strsignal(r.status - 128);
    return "exited with status " + std::to_string(r.status);
}

} // namespace vztsim
