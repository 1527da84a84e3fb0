#pragma once

// A small typed client of the control device, as a backup agent uses it: one call per command,
// with the records of vztdriver.h passed through the agent's own (32-bit) user memory.
#include <string>
#include <vector>

#include <ksim/user.h>

#include "vztdriver.h"

namespace vzt
{

inline constexpr const char *control_node = "/dev/vztdriver";

// What an ioctl returned: the call's value, or -1 with the error number.
struct call_result {
    int value = 0;
    int error = 0;
    bool failed() const { return value == -1 && error != 0; }
};

// Makes the control device's node (character major 120, minor 0) if it is missing.
void make_control_node(const std::string &path = control_node);

// Fills a start request.
snap_shot_request start_request(int major, int minor, const std::string &device_name,
                                const std::string &device_path, const std::string &backing_file,
                                const std::string &backing_dev = "", int mode = 0,
                                uint64_t bfree = 0);

class agent
{
  public:
    explicit agent(const std::string &node = control_node);
    ~agent();
    agent(const agent &) = delete;
    agent &operator=(const agent &) = delete;

    bool is_open() const { return fd_ >= 0; }
    int open_error() const { return open_error_; }

    call_result start(snap_shot_request &req);
    call_result stop(snap_shot_request &req);
    call_result session_list_fixed(struct session_list (&entries)[SESSION_LIST_FIXED_ENTRIES]);
    call_result vzt_device(snap_shot_request &req);
    call_result real_device_path(get_string &gs);
    call_result backing_file(get_string &gs);
    call_result session_error(get_string &gs);
    // Takes up to crr.size records into records (resized to crr.size).
    call_result changed_records(change_recrod_request &crr,
                                std::vector<change_record_usr> &records);
    call_result unblock_changed_records();
    call_result list_locks();
    call_result version(version_info &vi);
    call_result session_list(int size, std::vector<struct session_list> &entries);
    call_result session_count(int &count);
    call_result unload();
    call_result error_all_cts();

    // Any command value with any argument address, for what the typed calls cannot say.
    call_result raw(unsigned cmd, ksim::uaddr arg);

    // Text queries by id: the text, and the call's result.
    std::string text(unsigned cmd, int id, call_result *result = nullptr);

  private:
    template <typename Record> call_result exchange(unsigned cmd, Record &record);

    int fd_ = -1;
    int open_error_ = 0;
};

} // namespace vzt
