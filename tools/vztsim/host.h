#pragma once

// What vztsim does on the host around the simulated kernel: the directory it works in, which no
// way out of the run leaves behind (an error, SIGINT and SIGTERM included), and the e2fsprogs
// tools it runs.
#include <string>
#include <vector>

namespace vztsim
{

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread started after
// it (the driver's threads too), and takes them on a thread of its own: the running tool is
// killed, the work directory removed, "FAIL: interrupted by SIG..." printed, and the process ends
// with status 128 + the signal's number. SIGPIPE is ignored. Call it first, before any thread
// starts.
void handle_interrupts();

// Waits for the end of the process when an interrupt is being handled, so that nothing the run
// prints about its own failures (a directory taken away under it) comes after the interrupt's
// verdict.
void stand_by_for_interrupt();

// The directory of one run. Without a keep directory it is a new one under $TMPDIR (or /tmp),
// removed with everything in it when the object goes or an interrupt comes. With one, the run
// works there and everything but its scratch files stays.
class work_dir
{
  public:
    // Throws std::runtime_error with the reason, after the name of what gave the place (--keep,
    // TMPDIR).
    explicit work_dir(const std::string &keep);
    ~work_dir();
    work_dir(const work_dir &) = delete;
    work_dir &operator=(const work_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    bool keeping() const { return keeping_; }
    // A name in the directory that goes even when keeping.
    void scratch(const std::string &name);
    // What stays when keeping, as "DIR/NAME (N bytes)" lines.
    std::vector<std::string> kept_files() const;
    // Removes what is not to be kept: everything, or the scratch files; a message when something
    // could not be removed.
    std::string clean_up();

  private:
    bool is_scratch(const std::string &name) const;

    std::string path_;
    bool keeping_ = false;
    std::vector<std::string> scratch_;
};

struct tool_result {
    int status = -1;    // exit status; 128 + N when signal N ended it; -1 when it did not start
    std::string output; // standard output and error together, or why it did not start
};

// Runs a program (looked up in /usr/sbin and /sbin first, where e2fsprogs lives, then in PATH)
// with its output captured and its standard input empty, and waits for it. An interrupt kills it.
tool_result run_tool(const std::vector<std::string> &argv);

// "exited with status 8", "was killed by signal 9", or why it could not start.
std::string describe_exit(const tool_result &r);

} // namespace vztsim
