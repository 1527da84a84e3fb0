#pragma once

// A disk of the simulated kernel over an image file, its partition "mounted" under the type name
// the host's filesystem has (so that a session's start freezes it and tests its allocation), and
// both the partition and a session's virtual device served as files through FUSE. Writes to the
// partition file go through the block layer, so the driver's hook sees them.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "file_server.h"

namespace ksim
{
struct disk;
struct mount;
} // namespace ksim

namespace vzt::bridge
{

struct bridge_config {
    std::string image;     // disk image file
    uint64_t start = 2048; // partition's first sector
    uint64_t sectors = 0;  // partition's length; 0: to the image's end
    std::string type = "ext4";
    std::string mountpoint; // where the files are served
    std::string disk_name = "sdb";
    unsigned major = 8, first_minor = 16;
};

class partition_bridge
{
  public:
    partition_bridge() = default;
    ~partition_bridge();
    partition_bridge(const partition_bridge &) = delete;
    partition_bridge &operator=(const partition_bridge &) = delete;

    bool open(const bridge_config &config, std::string &why);
    void close();

    // The partition's name ("sdb1"), its file, and its device numbers.
    std::string partition_name() const { return config_.disk_name + "1"; }
    std::string partition_file() const { return server_->path(partition_name()); }
    unsigned major() const { return config_.major; }
    unsigned minor() const { return config_.first_minor + 1; }
    uint64_t partition_bytes() const { return sectors_ * 512; }

    // Serves /dev/vzt<id> as the file vzt<id>; the node stays open until unserve.
    std::string serve_virtual(int id);
    void unserve_virtual(int id);

    // Any other file served beside them.
    void serve(const std::string &name, served_file file) { server_->add(name, std::move(file)); }

    // 64 KiB chunks of the partition written through the file since the last reset.
    void reset_written();
    std::set<uint64_t> written_chunks();

    ksim::disk *disk() const { return disk_; }

  private:
    bridge_config config_;
    uint64_t sectors_ = 0;
    ksim::disk *disk_ = nullptr;
    ksim::mount *mount_ = nullptr;
    std::unique_ptr<file_server> server_;
    std::mutex written_mutex_;
    std::set<uint64_t> written_;
};

} // namespace vzt::bridge
