#pragma once

// A host filesystem whose disk fails writes once it is full: an ext2 image made by mke2fs, larger
// than the small tmpfs it lies on, attached to a loop device and mounted by the host. Files on it
// take writes into the host's cache as long as the filesystem has room; the host's writeback of
// them fails once the tmpfs is full, and the host's fdatasync reports it. (It leaves the host's
// open flags out: the files that include it use the kernel's.)
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/host_tools.h"

namespace vzt::test
{

class failing_host_disk
{
  public:
    failing_host_disk() = default;
    failing_host_disk(const failing_host_disk &) = delete;
    failing_host_disk &operator=(const failing_host_disk &) = delete;
    ~failing_host_disk() { remove(); }

    // Makes it in a directory of its own: a tmpfs of tmpfs_mb holding an image of image_mb. ""
    // when it is mounted; otherwise why this machine cannot make one, for the test's skip.
    std::string make(unsigned tmpfs_mb, unsigned image_mb)
    {
        if (geteuid() != 0)
            return "mounting a filesystem needs root";
        if (!std::filesystem::exists("/dev/loop-control"))
            return "no loop devices (/dev/loop-control)";
        for (const char *t : {"mke2fs", "losetup", "mount", "umount"})
            if (run_command("command -v " + tool(t) + " >/dev/null").status != 0)
                return std::string("no ") + t + " on this machine";
        char templ[] = "/tmp/vzt-failing-disk-XXXXXX";
        if (!mkdtemp(templ))
            return std::string("no directory for it: ") + strerror(errno);
        dir_ = templ;
        std::filesystem::create_directories(dir_ + "/device");
        std::filesystem::create_directories(mountpoint());
        std::string image = dir_ + "/device/ext2.img";
        command_result r = sh("mount -t tmpfs -o size=" + std::to_string(tmpfs_mb) + "m tmpfs " +
                              dir_ + "/device");
        if (r.status != 0)
            return "a tmpfs cannot be mounted: " + r.out;
        tmpfs_mounted_ = true;
        r = sh("truncate -s " + std::to_string(image_mb) + "M " + image + " && " + tool("mke2fs") +
               " -q -F -t ext2 -b 4096 -m 0 -N 64 " + image);
        if (r.status != 0)
            return "mke2fs failed: " + r.out;
        r = run_command(tool("losetup") + " -f --show " + image + " 2>&1");
        if (r.status != 0)
            return "no loop device could be attached: " + r.out;
        loop_ = r.out.substr(0, r.out.find('\n'));
        // The host's driver would stop at the first error of a filesystem whose mount says so.
        r = sh("mount -t ext2 -o errors=continue " + loop_ + " " + mountpoint());
        if (r.status != 0)
            return "the host cannot mount ext2 from a loop device: " + r.out;
        mounted_ = true;
        return "";
    }

    std::string mountpoint() const { return dir_ + "/fs"; }

    // Takes everything down, whatever state it is in; what could not be taken down, or "".
    std::string remove()
    {
        std::string failed;
        if (mounted_ && !unmount(mountpoint()))
            failed += "the ext2 stayed mounted; ";
        mounted_ = false;
        if (!loop_.empty() && sh(tool("losetup") + " -d " + loop_).status != 0)
            failed += loop_ + " stayed attached; ";
        loop_.clear();
        if (tmpfs_mounted_ && !unmount(dir_ + "/device"))
            failed += "the tmpfs stayed mounted; ";
        tmpfs_mounted_ = false;
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            if (ec)
                failed += dir_ + " stayed: " + ec.message();
            dir_.clear();
        }
        return failed;
    }

  private:
    static command_result sh(const std::string &command) { return run_command(command + " 2>&1"); }

    // A mount that a failed writeback keeps busy is taken off lazily rather than left behind.
    static bool unmount(const std::string &path)
    {
        return sh(tool("umount") + " " + path).status == 0 ||
               sh(tool("umount") + " -l " + path).status == 0;
    }

    std::string dir_;
    std::string loop_;
    bool tmpfs_mounted_ = false;
    bool mounted_ = false;
};

} // namespace vzt::test
