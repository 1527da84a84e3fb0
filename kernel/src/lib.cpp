// printk and the kernel log, the kernel clock, and bug reports.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <ksim/clock.h>
#include <ksim/log.h>
#include "internal.h"

#include <linux/kernel.h>
#include <linux/time.h>

namespace
{

// log_mutex guards log_stream, completed, open_line, mirror and line_hook; append_log calls the
// hook only after releasing it.
std::mutex log_mutex;
std::string log_stream;             // everything printed, prefixes as the log keeps them
std::vector<std::string> completed; // finished lines
std::string open_line;              // a line whose newline has not come yet
// Mirroring is on when KSIM_LOG exists in the environment, whatever its value; log_to_stderr can
// change it later.
bool mirror = getenv("KSIM_LOG") != nullptr;
std::function<void(const std::string &)> line_hook; // under log_mutex

// The kernel prints %p as bare zero-padded hex; everything else is the C library's format.
std::string kernel_format_string(const char *fmt)
{
    // Example: "%p at %%d" becomes "%08lx at %%d". The %% test comes first, so "%%p" stays a
    // literal percent followed by p. Only a bare %p is rewritten; "%-p" is copied unchanged
    // because p[1] is '-'.
    std::string out;
    for (const char *p = fmt; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            out += "%%";
            ++p;
        } else if (p[0] == '%' && p[1] == 'p') {
            out += "%08lx";
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

bool starts_with_level(const std::string &s, size_t at)
{
    // Matches "<0>" through "<7>" starting at index at; the size test comes first, so s[at + 2] is
    // never read past the end.
    return s.size() >= at + 3 && s[at] == '<' && s[at + 1] >= '0' && s[at + 1] <= '7' &&
           s[at + 2] == '>';
}

// Adds text to the log; the lines it completes are appended to ended. Under log_mutex.
void append_locked(const std::string &text, std::vector<std::string> &ended)
{
    // Text may hold several lines and may end mid-line, and each pass copies one piece up to the
    // next newline. Example: with open_line empty, "a\n<3>b" first completes "<4>a"; the second
    // piece starts with "<3>", gets no default level, and "<3>b" waits in open_line for its
    // newline.
    for (size_t i = 0; i < text.size();) {
        // A line that begins without a level gets the default one.
        if (open_line.empty() && !starts_with_level(text, i)) {
            open_line = "<4>";
            log_stream += "<4>";
        }
        size_t nl = text.find('\n', i);
        size_t end = nl == std::string::npos ? text.size() : nl;
        open_line.append(text, i, end - i);
        log_stream.append(text, i, end - i);
        if (nl == std::string::npos)
            break;
        // Only log_stream keeps the newline; entries in completed and ended have none.
        log_stream += '\n';
        if (mirror)
            fprintf(stderr, "[kernel] %s\n", open_line.c_str());
        // ended gets its copy before open_line is moved into completed; clear() then leaves
        // open_line empty for the next line's level check.
        ended.push_back(open_line);
        completed.push_back(std::move(open_line));
        open_line.clear();
        // If the newline was the last character, i reaches text.size() and the loop ends with
        // open_line empty.
        i = nl + 1;
    }
}

} // namespace

namespace ksim::detail
{

// Works in two passes. vsnprintf with no buffer measures the length, using a copy because a
// va_list cannot be read twice. The second call then writes into the sized string, and size + 1
// lets it place its terminator in std::string's buffer. A zero or negative length gives an empty
// string.
std::string format_kernel(const char *fmt, va_list args)
{
    std::string f = kernel_format_string(fmt);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, f.c_str(), copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(out.data(), out.size() + 1, f.c_str(), args);
    return out;
}

void append_log(const std::string &text)
{
    std::vector<std::string> ended;
    // The hook is copied under the lock and run after the lock is released, so a hook that prints
    // does not block on log_mutex. It is copied only when some line was completed.
    std::function<void(const std::string &)> hook;
    {
        std::lock_guard lock(log_mutex);
        append_locked(text, ended);
        if (!ended.empty())
            hook = line_hook;
    }
    if (hook)
        for (const std::string &line : ended)
            hook(line);
}

[[noreturn]] void die(const std::string &what)
{
    // The message first becomes a completed log line that hooks and readers see. It then goes to
    // stderr whether or not mirroring is on, before abort.
    append_log(what + "\n");
    fprintf(stderr, "%s\n", what.c_str());
    fflush(stderr);
    abort();
}

} // namespace ksim::detail

KAPI int vprintk(const char *fmt, va_list args)
{
    std::string text = ksim::detail::format_kernel(fmt, args);
    ksim::detail::append_log(text);
    // The count includes any level the caller wrote but not a "<4>" added by append_locked.
    return static_cast<int>(text.size());
}

KAPI int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vprintk(fmt, args);
    va_end(args);
    return n;
}

KAPI void __bug(const char *file, int line, const char *what)
{
    ksim::detail::die(std::string("kernel BUG at ") + file + ":" + std::to_string(line) + ": " +
                      what);
}

KAPI void __warn(const char *file, int line, const char *what)
{
    // Logged at level 4 as a completed line, and the run continues, unlike __bug.
    printk("<4>WARNING: at %s:%d %s\n", file, line, what);
}

namespace ksim
{

std::vector<std::string> log_lines()
{
    std::lock_guard lock(log_mutex);
    // The caller gets a copy; the unfinished open_line is not in it.
    return completed;
}

std::string log_text()
{
    std::lock_guard lock(log_mutex);
    // Unlike log_lines, this includes the unfinished line and every added "<4>".
    return log_stream;
}

std::vector<std::string> take_log_lines()
{
    std::lock_guard lock(log_mutex);
    std::vector<std::string> out;
    // The swap hands over the completed lines and empties completed in one locked step; log_stream
    // is untouched, so log_text still shows everything.
    out.swap(completed);
    return out;
}

void clear_log()
{
    std::lock_guard lock(log_mutex);
    completed.clear();
    // With open_line dropped, the next text starts a fresh line and gets the level check.
    open_line.clear();
    log_stream.clear();
}

size_t log_count(const std::string &line)
{
    std::lock_guard lock(log_mutex);
    size_t n = 0;
    // Only whole lines match, level included, e.g. "<4>WARNING: at f.c:3 x"; a substring is not
    // counted.
    for (const auto &l : completed)
        n += l == line;
    return n;
}

bool log_contains(const std::string &line)
{
    return log_count(line) > 0;
}

void set_log_hook(std::function<void(const std::string &line)> hook)
{
    std::lock_guard lock(log_mutex);
    line_hook = std::move(hook);
}

void log_to_stderr(bool on)
{
    std::lock_guard lock(log_mutex);
    mirror = on;
}

} // namespace ksim

// The clock.
namespace
{

// clock_mutex guards mode, frozen_at, script and every write of xtime below.
std::mutex clock_mutex;
enum class clock_mode { real, frozen } mode = clock_mode::real;
struct timespec frozen_at {
};
// Each current_kernel_time call consumes the front reading and also stores it in frozen_at, so
// reads after the script runs out repeat its last value.
std::deque<struct timespec> script;

// The kernel's clock advances once a tick, as the coarse host clock does.
constexpr clockid_t kernel_clock = CLOCK_REALTIME_COARSE;

struct timespec host_now()
{
    struct timespec ts;
    clock_gettime(kernel_clock, &ts);
    return ts;
}

} // namespace

extern "C" KSYM_EXPORT struct timespec xtime;
struct timespec xtime;

// A scripted reading comes first, then the frozen value, then the host clock, and xtime is set on
// every path. Example: after clock_script({t1, t2}), reads give t1, t2, t2, t2… until clock_real.
KAPI struct timespec current_kernel_time(void)
{
    std::lock_guard lock(clock_mutex);
    struct timespec now;
    if (!script.empty()) {
        now = frozen_at = script.front();
        script.pop_front();
    } else if (mode == clock_mode::frozen) {
        now = frozen_at;
    } else {
        now = host_now();
    }
    xtime = now;
    return now;
}

// Consumes no scripted reading and leaves xtime alone; under a script it reports whichever reading
// current_kernel_time last took, or the first one before any are taken.
KAPI unsigned long get_seconds(void)
{
    std::lock_guard lock(clock_mutex);
    if (mode == clock_mode::frozen)
        return static_cast<unsigned long>(frozen_at.tv_sec);
    return static_cast<unsigned long>(host_now().tv_sec);
}

namespace ksim
{

void clock_set(struct timespec now)
{
    std::lock_guard lock(clock_mutex);
    mode = clock_mode::frozen;
    frozen_at = xtime = now; // modules of the older generations read xtime directly
    script.clear();
}

void clock_script(const std::vector<struct timespec> &reads)
{
    std::lock_guard lock(clock_mutex);
    mode = clock_mode::frozen;
    // An empty vector still freezes the clock at the previous frozen_at.
    script.assign(reads.begin(), reads.end());
    if (!script.empty())
        frozen_at = script.front();
}

void clock_real()
{
    std::lock_guard lock(clock_mutex);
    // frozen_at and xtime keep their last values; xtime changes at the next current_kernel_time.
    mode = clock_mode::real;
    script.clear();
}

long clock_resolution_ns()
{
    struct timespec res;
    if (clock_getres(kernel_clock, &res) != 0)
        return 1;
    // Example: a 4 ms tick gives 4000000. A failed query reports 1.
    return static_cast<long>(res.tv_sec) * 1000000000L + res.tv_nsec;
}

} // namespace ksim
