/*
 * Builds a simulated disk over an image file with one partition, mounts that partition in the
 * simulated kernel, and serves the partition's block node as a writable file through a
 * file_server. Every write that reaches the device through that file records the 64 KiB chunks it
 * touched, which reset_written clears and written_chunks copies. A session's virtual device is
 * served on demand as a read-only file of the partition's size. close undoes open in reverse order
 * and tolerates partial setup, so each failure path in open calls it.
 */
#include "partition_bridge.h"

#include <sys/stat.h>

#include <filesystem>

#include <ksim/disk.h>
#include <ksim/fs.h>
#include <ksim/syscalls.h>

namespace vzt::bridge
{

namespace
{

// Unit of the written-chunk record.
constexpr uint64_t chunk_bytes = 65536;
// Device major of the virtual nodes; a session's id is the minor.
constexpr unsigned virtual_major = 121;

std::string node_of(const std::string &name)
{
    return "/dev/" + name;
}

} // namespace

partition_bridge::~partition_bridge()
{
    close();
}

bool partition_bridge::open(const bridge_config &config, std::string &why)
{
    config_ = config;
    std::error_code ec;
    // Whole sectors only: a trailing partial sector is ignored. A 1 GiB image has 2097152 sectors,
    // so with start 2048 and no length the partition spans 2095104 sectors.
    uint64_t image_sectors = std::filesystem::file_size(config.image, ec) / 512;
    if (ec || image_sectors <= config.start) {
        why =
            "no image of more than " + std::to_string(config.start) + " sectors at " + config.image;
        return false;
    }
    sectors_ = config.sectors ? config.sectors : image_sectors - config.start;
    if (config.start + sectors_ > image_sectors) {
        why = "the partition runs past the image's end";
        return false;
    }
    ksim::disk_config cfg;
    cfg.name = config.disk_name;
    cfg.major = config.major;
    cfg.first_minor = config.first_minor;
    cfg.image = config.image;
    cfg.sectors = 0;
    // The disk's only partition, which disk_dev index 1 and minor first_minor + 1 refer to below.
    cfg.partitions = {{config.start, sectors_}};
    cfg.completion = ksim::completion_mode::irq;
    disk_ = ksim::create_disk(cfg);
    if (!disk_) {
        why = "cannot make a disk over " + config.image;
        return false;
    }
    mount_ = ksim::mount_fs(ksim::disk_dev(disk_, 1), config.type);
    if (!mount_) {
        why = "cannot mount the partition";
        close();
        return false;
    }
    std::string node = node_of(partition_name());
    // Any node left from an earlier run is removed so the node is made with these numbers.
    ksim::unlink_node(node);
    ksim::mknod(node, ksim::node_type::blk, config.major, config.first_minor + 1);
    server_ = std::make_unique<file_server>(config.mountpoint);
    server_->add(
        partition_name(),
        block_node_file(node, partition_bytes(), true, [this](uint64_t offset, size_t len) {
            std::lock_guard lock(written_mutex_);
            // Marks every chunk the write overlaps: offset 65000, len 2000 ends at byte 66999,
            // marking chunks 0 and 1. len is at least 1, since the callback runs only after a
            // positive transfer.
            for (uint64_t c = offset / chunk_bytes; c <= (offset + len - 1) / chunk_bytes; ++c)
                written_.insert(c);
        }));
    if (!server_->start(why)) {
        close();
        return false;
    }
    return true;
}

void partition_bridge::close()
{
    // FUSE is stopped before the node is unlinked and the disk destroyed, so no transfer is still
    // running against them.
    if (server_) {
        server_->stop();
        server_.reset();
        ksim::unlink_node(node_of(partition_name()));
    }
    if (mount_) {
        ksim::umount_fs(mount_);
        mount_ = nullptr;
    }
    if (disk_) {
        ksim::destroy_disk(disk_);
        disk_ = nullptr;
    }
}

std::string partition_bridge::serve_virtual(int id)
{
    std::string name = "vzt" + std::to_string(id);
    ksim::unlink_node(node_of(name));
    ksim::mknod(node_of(name), ksim::node_type::blk, virtual_major, static_cast<unsigned>(id));
    // Read-only, and sized as the partition.
    server_->add(name, block_node_file(node_of(name), partition_bytes(), false));
    return server_->path(name);
}

void partition_bridge::unserve_virtual(int id)
{
    std::string name = "vzt" + std::to_string(id);
    // Callbacks already running keep the file, and with it the open node, until they return.
    server_->remove(name);
    ksim::unlink_node(node_of(name));
}

void partition_bridge::reset_written()
{
    std::lock_guard lock(written_mutex_);
    written_.clear();
}

std::set<uint64_t> partition_bridge::written_chunks()
{
    std::lock_guard lock(written_mutex_);
    // Returns a copy taken under the lock.
    return written_;
}

} // namespace vzt::bridge
