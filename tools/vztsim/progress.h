#pragma once

// Progress of the phases that may last: a line every second while a phase runs, and the
// throughput figures of the summary.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vztsim
{

// Prints "  " + line(seconds so far) every second until stopped, so that a phase longer than a
// second shows how far it got; a shorter one prints nothing.
class ticker
{
  public:
    explicit ticker(std::function<std::string(double)> line);
    ~ticker() { stop(); }
    ticker(const ticker &) = delete;
    ticker &operator=(const ticker &) = delete;
    void stop();

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// Seconds since a point, on the monotonic clock.
class stopwatch
{
  public:
    stopwatch();
    double seconds() const;

  private:
    int64_t start_ns_;
};

std::string mib(uint64_t bytes);                      // "12.3 MiB"
std::string mb_per_s(uint64_t bytes, double seconds); // "123.4 MB/s"
std::string per_s(uint64_t count, double seconds);    // "2492" (per second)
std::string secs(double seconds);                     // "3.21 s"
// A count and its noun, plural unless the count is 1: "1 writer", "4 writers"; `plural` for a noun
// that does not take an s ("1 directory", "2 directories").
std::string counted(uint64_t n, const std::string &noun, const std::string &plural = "");
// An interval measured on a clock that advances in steps of `step_ns`, to the digits the step
// gives: "0.008 s" for 8 ms on a 4 ms clock, "under 0.004 s" when it read 0.
std::string clock_interval(uint64_t sec, uint64_t nsec, long step_ns);

} // namespace vztsim
