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

#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/smp_lock.h>

namespace {

struct node {
    ksim::node_type type;
    dev_t dev;
    struct inode inode;
};

struct open_file {
    std::shared_ptr<node> n;
    struct file file;
};

std::mutex nodes_mutex;
std::map<std::string, std::shared_ptr<node>> nodes;
std::map<int, std::shared_ptr<open_file>> files;
int next_fd = 3;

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
        errno = static_cast<int>(-ret);
        return -1;
    }
    return ret;
}

std::shared_ptr<open_file> lookup_fd(int fd)
{
    std::lock_guard lock(nodes_mutex);
    auto it = files.find(fd);
    return it == files.end() ? nullptr : it->second;
}

} // namespace

namespace ksim {

int mknod(const std::string &path, node_type type, unsigned major, unsigned minor)
{
    std::lock_guard lock(nodes_mutex);
    if (nodes.count(path))
        return fail(EEXIST);
    auto n = std::make_shared<node>();
    n->type = type;
    n->dev = MKDEV(major, minor);
    n->inode.i_rdev = n->dev;
    n->inode.i_mode = type == node_type::chr ? 0020000 : 0060000;
    nodes[path] = n;
    return 0;
}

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
    if (n->type != node_type::chr)
        return fail(ENXIO);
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
            module_put(fops->owner);
            return static_cast<int>(syscall_return(ret));
        }
    }
    std::lock_guard lock(nodes_mutex);
    int fd = next_fd++;
    files[fd] = of;
    return fd;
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
        files.erase(it);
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
    if (cmd == FIONCLEX || cmd == FIOCLEX || cmd == FIONBIO || cmd == FIOASYNC)
        return 0;
    if (cmd == FIOQSIZE)
        return fail(ENOTTY);
    const struct file_operations *fops = of->file.f_op;
    long ret = -ENOTTY;
    if (fops->unlocked_ioctl) {
        ret = fops->unlocked_ioctl(&of->file, cmd, arg);
    } else if (fops->ioctl) {
        lock_kernel();
        ret = fops->ioctl(&of->n->inode, &of->file, cmd, arg);
        unlock_kernel();
    }
    return static_cast<int>(syscall_return(ret));
}

namespace {

// Runs a read or write operation on a bounce buffer in user memory.
ssize_t user_rw(int fd, void *buf, size_t count, bool write)
{
    auto of = lookup_fd(fd);
    if (!of)
        return fail(EBADF);
    const struct file_operations *fops = of->file.f_op;
    if (!(write ? fops->write != nullptr : fops->read != nullptr))
        return fail(EINVAL);
    uaddr ubuf = user_alloc(count);
    char __user *up = reinterpret_cast<char __user *>(static_cast<uintptr_t>(ubuf));
    ssize_t ret;
    if (write) {
        memcpy(user_ptr(ubuf, count), buf, count);
        ret = fops->write(&of->file, up, count, &of->file.f_pos);
    } else {
        ret = fops->read(&of->file, up, count, &of->file.f_pos);
        if (ret > 0)
            memcpy(buf, user_ptr(ubuf, static_cast<size_t>(ret)), static_cast<size_t>(ret));
    }
    user_free(ubuf);
    return syscall_return(ret);
}

} // namespace

ssize_t sys_read(int fd, void *buf, size_t count) { return user_rw(fd, buf, count, false); }

ssize_t sys_write(int fd, const void *buf, size_t count)
{
    return user_rw(fd, const_cast<void *>(buf), count, true);
}

} // namespace ksim
