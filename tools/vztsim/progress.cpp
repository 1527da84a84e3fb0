/*
 * Implements the ticker, the stopwatch and the text of the summary's figures. The ticker's thread
 * holds lock_ except while it waits on wake_ for the next whole second of its own stopwatch. So
 * stop() sets stopping_ under the lock before it notifies; otherwise a wakeup could fall between
 * the check and the wait and be lost. The destructor calls stop(), so a ticker can't outlive its
 * phase. The formatters print through snprintf, and those that divide give 0 when the time is zero
 * or less.
 */
#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vztsim
{

namespace
{

std::string format(const char *fmt, double value)
{
    char text[64];
    snprintf(text, sizeof(text), fmt, value);
    return text;
}

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

ticker::ticker(std::function<std::string(double)> line)
{
    thread_ = std::thread([this, line = std::move(line)] {
        stopwatch clock;
        std::unique_lock<std::mutex> hold(lock_);
        for (int tick = 1;; ++tick) {
            // Aims at the tick-th whole second since the start rather than one second after the
            // last print, so time spent in line() and printf does not add up: 1.3 s into the run,
            // tick 2 waits 0.7 s.
            auto due =
                std::chrono::steady_clock::now() +
                std::chrono::nanoseconds(static_cast<int64_t>((tick - clock.seconds()) * 1e9));
            if (wake_.wait_until(hold, due, [this] { return stopping_; }))
                return;
            printf("  %s\n", line(clock.seconds()).c_str());
        }
    });
}

void ticker::stop()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

stopwatch::stopwatch() : start_ns_(now_ns()) {}

double stopwatch::seconds() const
{
    return static_cast<double>(now_ns() - start_ns_) / 1e9;
}

std::string mib(uint64_t bytes)
{
    return format("%.1f MiB", static_cast<double>(bytes) / 1048576.0);
}

std::string mb_per_s(uint64_t bytes, double seconds)
{
    return format("%.1f MB/s", seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
}

std::string per_s(uint64_t count, double seconds)
{
    return format("%.0f", seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
}

std::string secs(double seconds)
{
    return format("%.2f s", seconds);
}

std::string counted(uint64_t n, const std::string &noun, const std::string &plural)
{
    // An empty plural means the noun with an s added.
    return std::to_string(n) + " " + (n == 1 ? noun : plural.empty() ? noun + "s" : plural);
}

std::string clock_interval(uint64_t sec, uint64_t nsec, long step_ns)
{
    // As many decimals as reach the step's leading digit: 3 for a step of 4 ms, 9 for 1 ns.
    const long step = step_ns > 0 ? step_ns : 1;
    const int decimals = std::max(0, 10 - static_cast<int>(std::to_string(step).size()));
    auto text = [decimals](uint64_t s, uint64_t ns) {
        char text[64];
        snprintf(text, sizeof(text), "%.*f s", decimals,
                 static_cast<double>(s) + static_cast<double>(ns) / 1e9);
        return std::string(text);
    };
    // A reading of zero only says that the interval was shorter than one step of the clock.
    if (sec == 0 && nsec == 0)
        return "under " + text(0, static_cast<uint64_t>(step));
    return text(sec, nsec);
}

} // namespace vztsim
