#pragma once

// Serves block devices of the simulated kernel as files in a directory of the host, through
// FUSE, so that the host's own tools and filesystem drivers (a loop device over the file) work on
// them: the partition under snapshot, whose writes take the driver's hook, and the session's
// virtual device. Every read and write goes straight to the device (no page cache of the host).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct fuse;

namespace vzt::bridge
{

// A served file: its size, and its transfers (bytes moved, or -errno). No write: read-only.
struct served_file {
    uint64_t size = 0;
    std::function<int(char *buf, size_t len, uint64_t offset)> read;
    std::function<int(const char *buf, size_t len, uint64_t offset)> write;
};

// Whether this machine can serve files through FUSE and loop-mount them; why not otherwise.
bool fuse_and_loop_usable(std::string &why);

class file_server
{
  public:
    explicit file_server(std::string mountpoint);
    ~file_server();
    file_server(const file_server &) = delete;
    file_server &operator=(const file_server &) = delete;

    void add(const std::string &name, served_file file);
    void remove(const std::string &name);

    // Mounts the directory and serves it on threads of its own.
    bool start(std::string &why);
    // Unmounts; the files must no longer be in use (loop devices detached).
    void stop();

    const std::string &mountpoint() const { return mountpoint_; }
    std::string path(const std::string &name) const { return mountpoint_ + "/" + name; }

    // Used by the FUSE callbacks.
    std::shared_ptr<served_file> find(const std::string &name);
    std::map<std::string, uint64_t> listing();

  private:
    std::string mountpoint_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<served_file>> files_;
    struct fuse *fuse_ = nullptr;
    std::thread loop_;
};

// A harness block device node as a served file. Transfers not aligned to 512-byte sectors go
// through a bounce buffer (a write reads the sectors around it first). `written` hears of every
// write that reached the device.
served_file block_node_file(const std::string &node, uint64_t size, bool writable,
                            std::function<void(uint64_t offset, size_t len)> written = {});

} // namespace vzt::bridge
