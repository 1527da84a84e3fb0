#pragma once

// The system calls a user task makes on device nodes. Results follow the C library: -1 with
// errno set on failure.
#include <string>
#include <cstdint>
#include <sys/types.h>

namespace ksim
{

// Device nodes live in the harness's own name space, not the host's file system.
enum class node_type { chr, blk };
int mknod(const std::string &path, node_type type, unsigned major, unsigned minor);
int unlink_node(const std::string &path);

int sys_open(const std::string &path, int flags = 2 /* O_RDWR */);
int sys_close(int fd);
int sys_ioctl(int fd, unsigned int cmd, unsigned long arg);
ssize_t sys_read(int fd, void *buf, size_t count);
ssize_t sys_write(int fd, const void *buf, size_t count);
// Block device nodes only: I/O at a byte position aligned to the hardware sector size, built from
// bios within the queue's limits and waited for.
ssize_t sys_pread(int fd, void *buf, size_t count, int64_t offset);
ssize_t sys_pwrite(int fd, const void *buf, size_t count, int64_t offset);

} // namespace ksim

namespace ksim
{

// Whether a character major is registered, and under which name.
bool chrdev_registered(unsigned major, std::string *name = nullptr);

} // namespace ksim
