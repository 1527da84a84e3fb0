// Serves a flat directory of named files through FUSE, each made of a fixed size and read and
// write callbacks. The callbacks below reach the file_server through the FUSE context, which start
// passes to fuse_new, and look files up by name under its mutex. The shared_ptr each lookup
// returns keeps a file alive for the whole call even if it is removed meanwhile. block_node_file
// builds files over a device node, whose descriptor is shared by the callbacks and closed with the
// last copy. start must come before any traffic, and stop unmounts and joins the loop thread
// before freeing the FUSE handle.
#define FUSE_USE_VERSION 31
#include "file_server.h"

#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <ksim/syscalls.h>

namespace vzt::bridge
{

namespace
{

file_server *server()
{
    // private_data is the pointer start gave to fuse_new: the serving file_server.
    return static_cast<file_server *>(fuse_get_context()->private_data);
}

std::string name_of(const char *path)
{
    // FUSE paths are absolute within the mount, so "/sdb1" becomes the map key "sdb1".
    return path[0] == '/' ? path + 1 : path;
}

int do_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    // Only the root is a directory; every other name is a served file or ENOENT.
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    auto file = server()->find(name_of(path));
    if (!file)
        return -ENOENT;
    // The mode follows whether a write callback is set. st_blocks counts 512-byte units, so a 1
    // MiB file reports 2048.
    st->st_mode = S_IFREG | (file->write ? 0644 : 0444);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(file->size);
    st->st_blksize = 4096;
    st->st_blocks = static_cast<blkcnt_t>(file->size / 512);
    return 0;
}

int do_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
               enum fuse_readdir_flags)
{
    // The offset is ignored and every entry is passed with offset 0, so FUSE takes the whole
    // listing in one call.
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (auto &[name, size] : server()->listing())
        fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int do_open(const char *path, struct fuse_file_info *fi)
{
    auto file = server()->find(name_of(path));
    if (!file)
        return -ENOENT;
    // A file without a write callback can still be opened read-only; any open asking for writing
    // gets EROFS.
    if ((fi->flags & O_ACCMODE) != O_RDONLY && !file->write)
        return -EROFS;
    // Every transfer reaches the device: the host keeps no pages of the file.
    fi->direct_io = 1;
    return 0;
}

int do_read(const char *path, char *buf, size_t len, off_t offset, struct fuse_file_info *)
{
    auto file = server()->find(name_of(path));
    if (!file)
        return -ENOENT;
    uint64_t off = static_cast<uint64_t>(offset);
    // A read at or past the end is end-of-file. Otherwise the length is clipped: size 4096, offset
    // 4000, len 512 reads 96 bytes.
    if (off >= file->size)
        return 0;
    len = static_cast<size_t>(std::min<uint64_t>(len, file->size - off));
    return file->read(buf, len, off);
}

int do_write(const char *path, const char *buf, size_t len, off_t offset, struct fuse_file_info *)
{
    auto file = server()->find(name_of(path));
    if (!file)
        return -ENOENT;
    if (!file->write)
        return -EROFS;
    uint64_t off = static_cast<uint64_t>(offset);
    // Files cannot grow, so a write starting at or past the end fails with ENOSPC; one running
    // past the end is clipped and returns the shorter count.
    if (off >= file->size)
        return -ENOSPC;
    len = static_cast<size_t>(std::min<uint64_t>(len, file->size - off));
    return file->write(buf, len, off);
}

// A device has the size it has; truncating to that size is the only change allowed.
int do_truncate(const char *path, off_t size, struct fuse_file_info *)
{
    auto file = server()->find(name_of(path));
    if (!file)
        return -ENOENT;
    return static_cast<uint64_t>(size) == file->size ? 0 : -EPERM;
}

int do_fsync(const char *, int, struct fuse_file_info *)
{
    // Reports success without doing anything.
    return 0;
}

struct fuse_operations make_operations()
{
    // Zeroing first leaves every operation not set here null, which libfuse takes as
    // unimplemented.
    struct fuse_operations ops;
    memset(&ops, 0, sizeof(ops));
    ops.getattr = do_getattr;
    ops.readdir = do_readdir;
    ops.open = do_open;
    ops.read = do_read;
    ops.write = do_write;
    ops.truncate = do_truncate;
    ops.fsync = do_fsync;
    return ops;
}

// Built once at static initialisation and handed to fuse_new together with its size.
const struct fuse_operations operations = make_operations();

constexpr uint64_t sector = 512;

// The device node opened once for all transfers; closed with the last user.
struct open_node {
    // -1 means the open failed; the destructor then closes nothing.
    int fd = -1;
    ~open_node()
    {
        if (fd >= 0)
            ksim::sys_close(fd);
    }
};

// Moves len bytes at offset to or from fd, returning the count or -errno. Whole-sector requests go
// straight through. Others are widened to whole sectors: offset 1000, len 100 gives first 512 and
// end 1536, a 1024-byte bounce buffer, and the caller's bytes at bounce offset 488. A write reads
// those sectors first, patches them, then writes them all back, so the bytes around the request
// keep their old contents.
int transfer(int fd, char *buf, size_t len, uint64_t offset, bool write)
{
    if (offset % sector == 0 && len % sector == 0) {
        ssize_t n = write ? ksim::sys_pwrite(fd, buf, len, static_cast<int64_t>(offset))
                          : ksim::sys_pread(fd, buf, len, static_cast<int64_t>(offset));
        return n < 0 ? -errno : static_cast<int>(n);
    }
    uint64_t first = offset / sector * sector;
    uint64_t end = (offset + len + sector - 1) / sector * sector;
    std::vector<char> bounce(end - first);
    if (ksim::sys_pread(fd, bounce.data(), bounce.size(), static_cast<int64_t>(first)) < 0)
        return -errno;
    if (!write) {
        memcpy(buf, bounce.data() + (offset - first), len);
        return static_cast<int>(len);
    }
    memcpy(bounce.data() + (offset - first), buf, len);
    if (ksim::sys_pwrite(fd, bounce.data(), bounce.size(), static_cast<int64_t>(first)) < 0)
        return -errno;
    return static_cast<int>(len);
}

} // namespace

bool fuse_and_loop_usable(std::string &why)
{
    // Each check stops at the first failure and puts the reason in why; the nodes are opened only
    // to test access and closed at once.
    if (geteuid() != 0) {
        why = "loop mounts need root";
        return false;
    }
    int fd = open("/dev/fuse", O_RDWR);
    if (fd < 0) {
        why = std::string("/dev/fuse cannot be opened: ") + strerror(errno);
        return false;
    }
    close(fd);
    fd = open("/dev/loop-control", O_RDWR);
    if (fd < 0) {
        why = std::string("/dev/loop-control cannot be opened: ") + strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

file_server::file_server(std::string mountpoint) : mountpoint_(std::move(mountpoint)) {}

file_server::~file_server()
{
    stop();
}

void file_server::add(const std::string &name, served_file file)
{
    std::lock_guard lock(mutex_);
    // A name already present is replaced; callbacks already running keep the old file through
    // their shared_ptr.
    files_[name] = std::make_shared<served_file>(std::move(file));
}

void file_server::remove(const std::string &name)
{
    std::lock_guard lock(mutex_);
    files_.erase(name);
}

std::shared_ptr<served_file> file_server::find(const std::string &name)
{
    std::lock_guard lock(mutex_);
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : it->second;
}

std::map<std::string, uint64_t> file_server::listing()
{
    std::lock_guard lock(mutex_);
    std::map<std::string, uint64_t> out;
    // Returns a copy, so readdir can walk it without holding the mutex.
    for (auto &[name, file] : files_)
        out[name] = file->size;
    return out;
}

bool file_server::start(std::string &why)
{
    // The first argument stands for the program name; default_permissions makes the kernel enforce
    // the mode bits getattr reports.
    const char *argv[] = {"vztfuse", "-o", "default_permissions"};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    // this becomes private_data, which server() reads in every callback.
    fuse_ = fuse_new(&args, &operations, sizeof(operations), this);
    fuse_opt_free_args(&args);
    if (!fuse_) {
        why = "fuse_new failed";
        return false;
    }
    if (fuse_mount(fuse_, mountpoint_.c_str()) != 0) {
        why = "cannot mount " + mountpoint_ + " through FUSE";
        fuse_destroy(fuse_);
        fuse_ = nullptr;
        return false;
    }
    // The handle is copied into the thread, which serves requests until stop.
    loop_ = std::thread([f = fuse_] { fuse_loop_mt(f, 0); });
    return true;
}

void file_server::stop()
{
    // Does nothing when start failed or stop already ran, so the destructor can call it
    // unconditionally.
    if (!fuse_)
        return;
    fuse_exit(fuse_);
    fuse_unmount(fuse_);
    // The loop thread uses the handle, so it must be joined before fuse_destroy.
    if (loop_.joinable())
        loop_.join();
    fuse_destroy(fuse_);
    fuse_ = nullptr;
}

served_file block_node_file(const std::string &node, uint64_t size, bool writable,
                            std::function<void(uint64_t offset, size_t len)> written)
{
    // Both callbacks hold this shared object, so the descriptor closes only when the last copy of
    // the served file is gone.
    auto opened = std::make_shared<open_node>();
    opened->fd = ksim::sys_open(node, writable ? O_RDWR : O_RDONLY);
    served_file file;
    // If the node cannot be opened the file has size 0, so every read is end-of-file and every
    // write fails with ENOSPC.
    file.size = opened->fd >= 0 ? size : 0;
    file.read = [opened](char *buf, size_t len, uint64_t offset) {
        return transfer(opened->fd, buf, len, offset, false);
    };
    if (writable)
        file.write = [opened, written](const char *buf, size_t len, uint64_t offset) {
            int n = transfer(opened->fd, const_cast<char *>(buf), len, offset, true);
            // written hears only of transfers that moved bytes, with the count actually moved.
            if (n > 0 && written)
                written(offset, static_cast<size_t>(n));
            return n;
        };
    return file;
}

} // namespace vzt::bridge
