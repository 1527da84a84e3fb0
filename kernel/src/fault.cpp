#include <ksim/fault.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace ksim {
namespace {

struct rule {
    fault_kind kind;
    std::string name;
    int remaining; // "next N" rules: calls still to fail
    int countdown; // "nth" rules: matching calls until the one that fails; 0 for "next N" rules
};

struct file_range {
    std::string path;
    long long offset;
    long long length;
};

std::mutex fault_mutex;
std::vector<rule> rules;
std::atomic<int> rule_count{0};
std::vector<file_range> file_ranges;
std::atomic<int> file_range_count{0};
int hits[static_cast<int>(fault_kind::count_)];

bool matches(const rule &r, fault_kind kind, const char *name)
{
    return r.kind == kind && (r.name.empty() || (name && r.name == name));
}

} // namespace

void fail_next(fault_kind kind, int count, const std::string &name)
{
    std::lock_guard lock(fault_mutex);
    rules.push_back({kind, name, count, 0});
    rule_count = static_cast<int>(rules.size());
}

void fail_nth(fault_kind kind, int nth, const std::string &name)
{
    std::lock_guard lock(fault_mutex);
    rules.push_back({kind, name, 1, nth});
    rule_count = static_cast<int>(rules.size());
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
    rule_count = 0;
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
    std::lock_guard lock(fault_mutex);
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
    rule_count = static_cast<int>(rules.size());
    if (fail)
        ++hits[static_cast<int>(kind)];
    return fail;
}

} // namespace ksim
