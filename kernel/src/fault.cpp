#include <ksim/fault.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace ksim
{
namespace
{

struct rule {
    fault_kind kind;
    std::string name;
    int remaining; // "next N" rules: calls still to fail
    int countdown; // "nth" rules: matching calls until the one that fails; 0 for "next N" rules
};

struct pause {
    fault_kind kind;
    std::string name;
};

struct file_range {
    std::string path;
    long long offset;
    long long length;
};

std::mutex fault_mutex;
std::vector<rule> rules;
std::vector<pause> pauses;
std::atomic<int> rule_count{0}; // rules and pauses: none lets every call through at once
std::vector<file_range> file_ranges;
std::atomic<int> file_range_count{0};
int hits[static_cast<int>(fault_kind::count_)];
// A call standing at a pause point, until it is released.
struct paused_call {
    fault_kind kind;
    std::string name;
    bool released = false;
};
std::list<paused_call> paused;
std::condition_variable released;

template <typename R> bool matches(const R &r, fault_kind kind, const char *name)
{
    return r.kind == kind && (r.name.empty() || (name && r.name == name));
}

void count_rules()
{
    rule_count = static_cast<int>(rules.size() + pauses.size());
}

// Whether a waiting call is of `kind` (and of `name`, when it is not empty).
bool call_matches(const paused_call &call, fault_kind kind, const std::string &name)
{
    return call.kind == kind && (name.empty() || call.name == name);
}

// Releases the waiting calls of `kind` (matching `name` when it is not empty), or all of them.
void release_locked(const fault_kind *kind = nullptr, const std::string &name = {})
{
    for (paused_call &call : paused)
        if (!kind || call_matches(call, *kind, name))
            call.released = true;
    released.notify_all();
}

// Waits while the call is paused; fault_mutex is held on entry and on return.
void pause_if_asked(std::unique_lock<std::mutex> &lock, fault_kind kind, const char *name)
{
    for (auto it = pauses.begin(); it != pauses.end(); ++it) {
        if (!matches(*it, kind, name))
            continue;
        pauses.erase(it);
        count_rules();
        auto call = paused.insert(paused.end(), {kind, name ? name : "", false});
        released.wait(lock, [call] { return call->released; });
        paused.erase(call);
        return;
    }
}

} // namespace

void fail_next(fault_kind kind, int count, const std::string &name)
{
    std::lock_guard lock(fault_mutex);
    rules.push_back({kind, name, count, 0});
    count_rules();
}

void fail_nth(fault_kind kind, int nth, const std::string &name)
{
    std::lock_guard lock(fault_mutex);
    rules.push_back({kind, name, 1, nth});
    count_rules();
}

void pause_next(fault_kind kind, const std::string &name)
{
    std::lock_guard lock(fault_mutex);
    pauses.push_back({kind, name});
    count_rules();
}

int paused_calls()
{
    std::lock_guard lock(fault_mutex);
    return static_cast<int>(paused.size());
}

int paused_calls(fault_kind kind, const std::string &name)
{
    std::lock_guard lock(fault_mutex);
    return static_cast<int>(std::count_if(paused.begin(), paused.end(), [&](const paused_call &c) {
        return call_matches(c, kind, name);
    }));
}

void release_paused()
{
    std::lock_guard lock(fault_mutex);
    release_locked();
}

void release_paused(fault_kind kind, const std::string &name)
{
    std::lock_guard lock(fault_mutex);
    release_locked(&kind, name);
}

void fail_file_range(const std::string &path, long long offset, long long length)
{
    std::lock_guard lock(fault_mutex);
    file_ranges.push_back({path, offset, length});
    file_range_count = static_cast<int>(file_ranges.size());
}

size_t file_bytes_before_fault(fault_kind kind, const char *path, long long pos, size_t count)
{
    if (file_range_count.load(std::memory_order_relaxed) == 0)
        return count;
    std::lock_guard lock(fault_mutex);
    auto end = pos + static_cast<long long>(count);
    long long first_bad = end;
    for (const auto &r : file_ranges)
        if (r.path == path && r.offset < end && pos < r.offset + r.length)
            first_bad = std::min(first_bad, std::max(pos, r.offset));
    if (first_bad == end)
        return count;
    ++hits[static_cast<int>(kind)];
    return static_cast<size_t>(first_bad - pos);
}

void clear_faults()
{
    std::lock_guard lock(fault_mutex);
    rules.clear();
    pauses.clear();
    count_rules();
    release_locked();
    file_ranges.clear();
    file_range_count = 0;
    for (int &h : hits)
        h = 0;
}

int faults_hit(fault_kind kind)
{
    std::lock_guard lock(fault_mutex);
    return hits[static_cast<int>(kind)];
}

// Every matching rule sees the call: an nth rule counts it even when another rule fails it.
bool should_fail(fault_kind kind, const char *name)
{
    if (rule_count.load(std::memory_order_relaxed) == 0)
        return false;
    std::unique_lock lock(fault_mutex);
    pause_if_asked(lock, kind, name);
    bool fail = false;
    for (auto it = rules.begin(); it != rules.end();) {
        if (!matches(*it, kind, name)) {
            ++it;
            continue;
        }
        if (it->countdown > 1) {
            --it->countdown;
            ++it;
            continue;
        }
        fail = true;
        it = --it->remaining <= 0 ? rules.erase(it) : it + 1;
    }
    count_rules();
    if (fail)
        ++hits[static_cast<int>(kind)];
    return fail;
}

void pause_point(fault_kind kind, const char *name)
{
    if (rule_count.load(std::memory_order_relaxed) == 0)
        return;
    std::unique_lock lock(fault_mutex);
    pause_if_asked(lock, kind, name);
}

} // namespace ksim
