// Device nodes and the system calls a user task makes on them. A call runs in the calling
// thread's task; the locked ioctl entry runs under the big kernel lock, and a signal that is
// pending when a call returns counts as delivered.
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <ksim/syscalls.h>
#include <ksim/tasks.h>
#include <ksim/user.h>
#include "internal.h"
#include "devices.h"
#include "blockdev.h"

#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/smp_lock.h>

namespace
{

// Each device node holds its type, its device number and an inode that mknod fills in; driver
// calls get a pointer to this inode.
struct node {
    ksim::node_type type;
    dev_t dev;
    struct inode inode;
};

// Holds its own shared_ptr to the node, so the node's inode outlives unlink_node while the file is
// open. For block nodes bdev is set and f_op is not, and every call checks bdev first and routes
// to the blkdev_* functions.
struct open_file {
    std::shared_ptr<node> n;
    struct file file;
    struct block_device *bdev = nullptr; // an open block device node
};

// Guards nodes, files and next_fd. It is released before any driver or block call runs.
std::mutex nodes_mutex;
std::map<std::string, std::shared_ptr<node>> nodes;
std::map<int, std::shared_ptr<open_file>> files;
// Descriptors start at 3 and only ever count up, so a closed number is never handed out again.
int next_fd = 3;

// For errors found before any driver runs, so no pending signal is cleared.
int fail(int err)
{
    errno = err;
    return -1;
}

// Ends a system call: a negative kernel result becomes errno, and a pending signal is taken as
// delivered to the task's handler.
long syscall_return(long ret)
{
    ksim::clear_signal(current);
    if (ret < 0) {
        // For example, a driver result of -ENOTTY becomes errno ENOTTY and a return of -1.
        errno = static_cast<int>(-ret);
        return -1;
    }
    return ret;
}

// Returns a copy of the shared_ptr, so the open file stays alive through the call even if
// sys_close erases it meanwhile.
std::shared_ptr<open_file> lookup_fd(int fd)
{
    std::lock_guard lock(nodes_mutex);
    auto it = files.find(fd);
    return it == files.end() ? nullptr : it->second;
}

int install_fd(const std::shared_ptr<open_file> &of)
{
    std::lock_guard lock(nodes_mutex);
    int fd = next_fd++;
    files[fd] = of;
    return fd;
}

// The reference from bdget is dropped as soon as blkdev_open returns, whether or not the open
// succeeded.
int open_block_node(const std::shared_ptr<node> &n, int flags)
{
    struct block_device *bdev = bdget(n->dev);
    if (!bdev)
        return fail(ENOMEM);
    int ret = ksim::detail::blkdev_open(bdev);
    bdput(bdev);
    if (ret)
        return fail(-ret);
    auto of = std::make_shared<open_file>();
    of->n = n;
    of->bdev = bdev;
    of->file.f_flags = static_cast<unsigned>(flags);
    atomic_set(&of->file.f_count, 1);
    return install_fd(of);
}

} // namespace

namespace ksim
{

int mknod(const std::string &path, node_type type, unsigned major, unsigned minor)
{
    std::lock_guard lock(nodes_mutex);
    if (nodes.count(path))
        return fail(EEXIST);
    auto n = std::make_shared<node>();
    n->type = type;
    n->dev = MKDEV(major, minor);
    n->inode.i_rdev = n->dev;
    // These are the character and block device type bits of a file mode.
    n->inode.i_mode = type == node_type::chr ? 0020000 : 0060000;
    nodes[path] = n;
    return 0;
}

// Removes only the name; descriptors already open keep working on their node.
int unlink_node(const std::string &path)
{
    std::lock_guard lock(nodes_mutex);
    return nodes.erase(path) ? 0 : fail(ENOENT);
}

int sys_open(const std::string &path, int flags)
{
    std::shared_ptr<node> n;
    {
        std::lock_guard lock(nodes_mutex);
        auto it = nodes.find(path);
        if (it == nodes.end())
            return fail(ENOENT);
        n = it->second;
    }
    // Block nodes never look up character device operations.
    if (n->type == node_type::blk)
        return open_block_node(n, flags);
    const struct file_operations *fops = detail::get_chrdev_fops(MAJOR(n->dev));
    if (!fops)
        return fail(ENXIO);
    auto of = std::make_shared<open_file>();
    of->n = n;
    of->file.f_op = fops;
    of->file.f_flags = static_cast<unsigned>(flags);
    atomic_set(&of->file.f_count, 1);
    if (fops->open) {
        int ret = fops->open(&n->inode, &of->file);
        if (ret < 0) {
            // A failed open drops the module reference with module_put, just as sys_close does
            // after release.
            module_put(fops->owner);
            // Goes through syscall_return, so errno is set and any pending signal is cleared.
            return static_cast<int>(syscall_return(ret));
        }
    }
    return install_fd(of);
}

int sys_close(int fd)
{
    std::shared_ptr<open_file> of;
    {
        std::lock_guard lock(nodes_mutex);
        auto it = files.find(fd);
        if (it == files.end())
            return fail(EBADF);
        of = it->second;
        // The entry is erased under the lock, so a second close of the same fd gets EBADF.
        files.erase(it);
    }
    if (of->bdev) {
        detail::blkdev_close(of->bdev);
        return 0;
    }
    const struct file_operations *fops = of->file.f_op;
    if (fops->release)
        fops->release(&of->n->inode, &of->file);
    module_put(fops->owner);
    return 0;
}

int sys_ioctl(int fd, unsigned int cmd, unsigned long arg)
{
    // The generic file commands never reach a driver.
    constexpr unsigned FIONCLEX = 0x5450, FIOCLEX = 0x5451, FIONBIO = 0x5421, FIOASYNC = 0x5452,
                       FIOQSIZE = 0x5460;
    auto of = lookup_fd(fd);
    if (!of)
        return fail(EBADF);
    // These four commands succeed without any effect; FIOQSIZE is refused with ENOTTY.
    if (cmd == FIONCLEX || cmd == FIOCLEX || cmd == FIONBIO || cmd == FIOASYNC)
        return 0;
    if (cmd == FIOQSIZE)
        return fail(ENOTTY);
    if (of->bdev)
        return static_cast<int>(
            syscall_return(detail::blkdev_ioctl(of->bdev, &of->n->inode, &of->file, cmd, arg)));
    const struct file_operations *fops = of->file.f_op;
    long ret = -ENOTTY;
    // unlocked_ioctl is preferred; the older ioctl runs under the big kernel lock; with neither,
    // the result is -ENOTTY.
    if (fops->unlocked_ioctl) {
        ret = fops->unlocked_ioctl(&of->file, cmd, arg);
    } else if (fops->ioctl) {
        lock_kernel();
        ret = fops->ioctl(&of->n->inode, &of->file, cmd, arg);
        unlock_kernel();
    }
    return static_cast<int>(syscall_return(ret));
}

namespace
{

// Runs a read or write operation on a bounce buffer in user memory.
ssize_t user_rw(int fd, void *buf, size_t count, bool write)
{
    auto of = lookup_fd(fd);
    if (!of)
        return fail(EBADF);
    // Block transfers use the caller's buffer directly and advance f_pos by the bytes moved, so a
    // 512-byte transfer moves it by 512.
    if (of->bdev) {
        ssize_t ret = detail::blkdev_transfer(of->bdev, buf, count, of->file.f_pos, write);
        if (ret > 0)
            of->file.f_pos += ret;
        return syscall_return(ret);
    }
    const struct file_operations *fops = of->file.f_op;
    // A missing handler for the direction gives EINVAL, not a driver error.
    if (!(write ? fops->write != nullptr : fops->read != nullptr))
        return fail(EINVAL);
    uaddr ubuf = user_alloc(count);
    char __user *up = reinterpret_cast<char __user *>(static_cast<uintptr_t>(ubuf));
    ssize_t ret;
    // A write copies all count bytes into the bounce buffer first. A read copies back only what
    // the driver returned: with count 100 and a result of 40, 40 bytes come back.
    if (write) {
        memcpy(user_ptr(ubuf, count), buf, count);
        ret = fops->write(&of->file, up, count, &of->file.f_pos);
    } else {
        ret = fops->read(&of->file, up, count, &of->file.f_pos);
        if (ret > 0)
            memcpy(buf, user_ptr(ubuf, static_cast<size_t>(ret)), static_cast<size_t>(ret));
    }
    // Freed before syscall_return, on success and failure alike.
    user_free(ubuf);
    return syscall_return(ret);
}

} // namespace

ssize_t sys_read(int fd, void *buf, size_t count)
{
    return user_rw(fd, buf, count, false);
}

ssize_t sys_write(int fd, const void *buf, size_t count)
{
    // The write path only reads from buf, so the const_cast never leads to a store.
    return user_rw(fd, const_cast<void *>(buf), count, true);
}

namespace
{

// Reads or writes at the given offset and leaves f_pos untouched. Only block nodes support this;
// character nodes get ESPIPE.
ssize_t block_rw_at(int fd, void *buf, size_t count, int64_t offset, bool write)
{
    auto of = lookup_fd(fd);
    if (!of)
        return fail(EBADF);
    if (!of->bdev)
        return fail(ESPIPE);
    return syscall_return(detail::blkdev_transfer(of->bdev, buf, count, offset, write));
}

} // namespace

ssize_t sys_pread(int fd, void *buf, size_t count, int64_t offset)
{
    return block_rw_at(fd, buf, count, offset, false);
}

ssize_t sys_pwrite(int fd, const void *buf, size_t count, int64_t offset)
{
    return block_rw_at(fd, const_cast<void *>(buf), count, offset, true);
}

} // namespace ksim
