/*
 * Carries the agent's calls to the control device. The node is opened once by the constructor and
 * closed by the destructor, and every call then goes through raw on that descriptor. Typed calls
 * go through exchange: the record is copied into freshly allocated user memory, the ioctl is
 * issued with that address, and the record is copied back. List calls add a second user buffer for
 * the array that their request record points to, then copy that array back into the caller's
 * vector.
 */
#include "agent.h"

#include <cerrno>
#include <cstring>

#include <ksim/syscalls.h>

namespace vzt
{

namespace
{

// A record's stay in user memory for one call.
class user_buffer
{
  public:
    // Memory is taken at construction and given back at destruction. Copying is deleted so that
    // each address is freed exactly once.
    explicit user_buffer(size_t size) : size_(size), addr_(ksim::user_alloc(size)) {}
    ~user_buffer() { ksim::user_free(addr_); }
    user_buffer(const user_buffer &) = delete;
    user_buffer &operator=(const user_buffer &) = delete;

    ksim::uaddr addr() const { return addr_; }
    void put(const void *src)
    {
        // A zero-size buffer, such as an empty list array, copies nothing, but its address is
        // still passed on.
        if (size_)
            memcpy(ksim::user_ptr(addr_, size_), src, size_);
    }
    void get(void *dst) const
    {
        if (size_)
            memcpy(dst, ksim::user_ptr(addr_, size_), size_);
    }

  private:
    size_t size_;
    ksim::uaddr addr_;
};

void copy_text(char *dst, size_t size, const std::string &src)
{
    // The field is zeroed first and at most size-1 characters are copied, so the last byte always
    // stays zero. For example, a 64-byte field keeps only the first 63 characters of a longer
    // name.
    memset(dst, 0, size);
    strncpy(dst, src.c_str(), size - 1);
}

} // namespace

void make_control_node(const std::string &path)
{
    ksim::mknod(path, ksim::node_type::chr, VZT_DEVICE_MAJOR, 0);
}

snap_shot_request start_request(int major, int minor, const std::string &device_name,
                                const std::string &device_path, const std::string &backing_file,
                                const std::string &backing_dev, int mode, uint64_t bfree)
{
    snap_shot_request req;
    memset(&req, 0, sizeof(req));
    req.major = major;
    req.minor = minor;
    req.mode = mode;
    req.bfree = bfree;
    copy_text(req.device_name, sizeof(req.device_name), device_name);
    copy_text(req.device_path, sizeof(req.device_path), device_path);
    copy_text(req.backing_file, sizeof(req.backing_file), backing_file);
    copy_text(req.backing_dev, sizeof(req.backing_dev), backing_dev);
    return req;
}

agent::agent(const std::string &node)
{
    fd_ = ksim::sys_open(node);
    if (fd_ < 0)
        open_error_ = errno;
}

agent::~agent()
{
    if (fd_ >= 0)
        ksim::sys_close(fd_);
}

call_result agent::raw(unsigned cmd, ksim::uaddr arg)
{
    // errno is cleared so that a stale value is never reported. error is taken only when the call
    // returns -1.
    errno = 0;
    int value = ksim::sys_ioctl(fd_, cmd, arg);
    return {value, value == -1 ? errno : 0};
}

template <typename Record> call_result agent::exchange(unsigned cmd, Record &record)
{
    user_buffer buf(sizeof(Record));
    buf.put(&record);
    call_result r = raw(cmd, buf.addr());
    // The record is copied back even when the call failed, so the caller sees whatever the driver
    // left in it.
    buf.get(&record);
    return r;
}

call_result agent::start(snap_shot_request &req)
{
    return exchange(IOCTL_START_VZT_SESSION, req);
}
call_result agent::stop(snap_shot_request &req)
{
    return exchange(IOCTL_STOP_VZT_SESSION, req);
}
call_result agent::vzt_device(snap_shot_request &req)
{
    return exchange(IOCTL_GET_VZT_DEVICE, req);
}
call_result agent::real_device_path(get_string &gs)
{
    return exchange(IOCTL_GET_REAL_DEVICE_PATH, gs);
}
call_result agent::backing_file(get_string &gs)
{
    return exchange(IOCTL_GET_BACKING_FILE, gs);
}
call_result agent::session_error(get_string &gs)
{
    return exchange(IOCTL_GET_SESSION_ERROR, gs);
}
call_result agent::version(version_info &vi)
{
    return exchange(IOCTL_GET_VERSION, vi);
}
call_result agent::session_count(int &count)
{
    return exchange(IOCTL_GET_SESSION_LIST_COUNT, count);
}

call_result agent::session_list_fixed(struct session_list (&entries)[SESSION_LIST_FIXED_ENTRIES])
{
    return exchange(IOCTL_GET_SESSION_LIST_FIXED, entries);
}

call_result agent::session_list(int size, std::vector<struct session_list> &entries)
{
    // A zero or negative size yields an empty vector and a zero-byte array. The size itself is
    // still sent unchanged in the request.
    size_t n = size > 0 ? static_cast<size_t>(size) : 0;
    entries.assign(n, {});
    user_buffer array(n * sizeof(struct session_list));
    array.put(entries.data());
    session_list_request slr{size, array.addr()};
    call_result r = exchange(IOCTL_GET_SESSION_LIST, slr);
    array.get(entries.data());
    return r;
}

call_result agent::changed_records(change_recrod_request &crr,
                                   std::vector<change_record_usr> &records)
{
    size_t n = crr.size > 0 ? static_cast<size_t>(crr.size) : 0;
    records.assign(n, {});
    user_buffer array(n * sizeof(change_record_usr));
    array.put(records.data());
    // Whatever address the caller left in crr.cru is replaced by the user array's address.
    crr.cru = array.addr();
    call_result r = exchange(IOCTL_GET_CHANGED_RECORDS, crr);
    array.get(records.data());
    return r;
}

call_result agent::unblock_changed_records()
{
    // Commands without a record pass address 0.
    return raw(IOCTL_UNBLOCK_CHANGED_RECORDS, 0);
}
call_result agent::list_locks()
{
    return raw(IOCTL_LIST_LOCKS, 0);
}
call_result agent::unload()
{
    return raw(IOCTL_VZT_UNLOAD, 0);
}
call_result agent::error_all_cts()
{
    return raw(IOCTL_ERROR_ALL_CTS, 0);
}

std::string agent::text(unsigned cmd, int id, call_result *result)
{
    get_string gs;
    memset(&gs, 0, sizeof(gs));
    gs.id = id;
    call_result r = exchange(cmd, gs);
    if (result)
        *result = r;
    // strnlen is bounded by the field, so a string with no terminator ends at the field's last
    // byte.
    return std::string(gs.string, strnlen(gs.string, sizeof(gs.string)));
}

} // namespace vzt
