// Files opened from kernel context over real host files: filp_open, filp_close and fput, the
// regular file's read and write operations, one inode per host file, the writeback of its pages,
// vfs_statfs, and the dirty-page throttle.
//
// The host file holds what the file's page cache holds. Which of those pages the file's device
// does not hold is kept by page: dirty pages, written and not yet written back, and lost pages,
// whose writeback failed. A lost page is clean, so nothing writes it again; once it leaves the
// cache, the file reads there what the device holds, which the model takes to be zeros.
//
// A page written back is handed to the host, whose own cache holds it until the host writes it
// to its disk; so each writeback ends with the host's, and the host's failure is the mapping's
// error as a page's is. Which pages the host's disk then lacks only the host knows: its cache may
// keep them or drop them, and a dropped one reads as its disk holds it.
//
// The host's open flags are taken before the kernel's headers, which define the i386 values
// under the same names.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace host
{
constexpr int rdonly = O_RDONLY, wronly = O_WRONLY, rdwr = O_RDWR, creat = O_CREAT, excl = O_EXCL,
              trunc = O_TRUNC, append = O_APPEND, nonblock = O_NONBLOCK, cloexec = O_CLOEXEC,
              fadv_dontneed = POSIX_FADV_DONTNEED;
} // namespace host

#undef O_ACCMODE
#undef O_RDONLY
#undef O_WRONLY
#undef O_RDWR
#undef O_CREAT
#undef O_EXCL
#undef O_TRUNC
#undef O_APPEND
#undef O_NONBLOCK
#undef O_LARGEFILE

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ksim/fault.h>
#include <ksim/fs.h>
#include <ksim/log.h>
#include "internal.h"

#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/fs.h>
#include <linux/statfs.h>
#include <linux/writeback.h>
#include <asm/uaccess.h>

namespace
{

// The super block of one host filesystem, shared by the inodes of its files. Its statfs asks
// the host through a descriptor of the first file opened on it.
struct host_super {
    struct super_block sb = {};
    struct file_system_type type = {};
    int fd = -1;
    int inodes = 0; // under vfs_mutex
};

enum class page_state { dirty, lost };

struct host_inode {
    struct inode inode = {};
    struct dentry dentry = {};
    std::string name;
    std::pair<uint64_t, uint64_t> key; // the host's st_dev and st_ino
    host_super *super = nullptr;
    // The host's writeback goes through one open file of the inode's own: the host reports a
    // failure of its writeback once to each open file. Without one (the host refused it) every
    // sync fails rather than passing unchecked.
    int fd = -1;
    int files = 0; // under vfs_mutex
    // The pages the device does not hold, by index. Writes hold the lock across the host
    // transfer, so that a page dropped from the cache is never one a write is filling.
    std::mutex pages_mutex;
    std::map<unsigned long, page_state> pages;
};

struct host_file {
    struct file file = {};
    int fd = -1;
    std::string name; // the path it was opened by: the fault rules' name
    host_inode *inode = nullptr;
};

std::mutex vfs_mutex;
std::map<uint64_t, host_super *> supers;                      // by st_dev
std::map<std::pair<uint64_t, uint64_t>, host_inode *> inodes; // by st_dev and st_ino
std::atomic<long> live_files{0};

std::mutex statfs_mutex;
std::optional<ksim::statfs_override> statfs_figures;
std::atomic<long> statfs_count{0};
std::atomic<long> write_calls{0};
std::atomic<long> balance_count{0};
std::atomic<long> host_sync_count{0};
std::atomic<unsigned long> balance_pages{0};

host_file *host_of(struct file *file)
{
    return container_of(file, host_file, file);
}
host_super *super_of(struct super_block *sb)
{
    return container_of(sb, host_super, sb);
}
host_inode *inode_of(struct address_space *mapping)
{
    return static_cast<host_inode *>(mapping->host->i_private);
}

// Under the inode's pages_mutex.
void dirty_pages(host_inode *i, loff_t pos, size_t count)
{
    auto first = static_cast<unsigned long>(pos / PAGE_SIZE);
    auto last = static_cast<unsigned long>((pos + static_cast<loff_t>(count) - 1) / PAGE_SIZE);
    for (unsigned long index = first; index <= last; ++index)
        i->pages[index] = page_state::dirty;
}

void note_writeback_error(struct address_space *mapping, int err)
{
    set_bit(err == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
}

// The host writes back what it was given. A file the host cannot sync has no writeback of its
// own: nothing to wait for.
void sync_host_file(host_inode *i)
{
    ++host_sync_count;
    if (fdatasync(i->fd) == 0 || errno == EINVAL)
        return;
    int err = -errno;
    printk(KERN_ERR "I/O error writing back %s on the host: error %d\n", i->name.c_str(), err);
    note_writeback_error(&i->inode.i_data, err);
}

// Writes every dirty page back; a page whose write fails is lost, and the mapping notes it. The
// host's sync of the pages written runs under the inode's pages_mutex too, so that a wait that
// finds nothing dirty does not return while another's pages are still on their way.
void write_back_locked(host_inode *i)
{
    struct address_space *mapping = &i->inode.i_data;
    bool handed_to_host = false;
    for (auto it = i->pages.begin(); it != i->pages.end();) {
        if (it->second == page_state::lost) {
            ++it;
        } else if (ksim::should_fail(ksim::fault_kind::file_writeback, i->name.c_str())) {
            printk(KERN_ERR "I/O error writing back page %lu of %s: the page is lost\n", it->first,
                   i->name.c_str());
            it->second = page_state::lost;
            note_writeback_error(mapping, -EIO);
            ++it;
        } else {
            it = i->pages.erase(it);
            handed_to_host = true;
        }
    }
    if (handed_to_host)
        sync_host_file(i);
}

int host_writepages(struct address_space *mapping)
{
    host_inode *i = inode_of(mapping);
    std::lock_guard lock(i->pages_mutex);
    write_back_locked(i);
    return 0;
}

const struct address_space_operations host_aops = {host_writepages};

int host_flags(int flags)
{
    int accmode = flags & O_ACCMODE;
    int out = accmode == O_RDWR ? host::rdwr : accmode == O_WRONLY ? host::wronly : host::rdonly;
    const std::pair<int, int> bits[] = {{O_CREAT, host::creat},
                                        {O_EXCL, host::excl},
                                        {O_TRUNC, host::trunc},
                                        {O_APPEND, host::append},
                                        {O_NONBLOCK, host::nonblock}};
    for (auto [kernel_bit, host_bit] : bits)
        if (flags & kernel_bit)
            out |= host_bit;
    // O_LARGEFILE needs nothing on the host: the build gives it 64-bit offsets everywhere.
    return out | host::cloexec;
}

unsigned file_mode(int flags)
{
    int accmode = flags & O_ACCMODE;
    return (accmode == O_RDONLY || accmode == O_RDWR ? FMODE_READ : 0) |
           (accmode == O_WRONLY || accmode == O_RDWR ? FMODE_WRITE : 0);
}

int host_statfs(int fd, struct kstatfs *buf)
{
    struct statfs st;
    if (fstatfs(fd, &st) < 0)
        return -errno;
    buf->f_type = static_cast<long>(st.f_type);
    buf->f_bsize = static_cast<long>(st.f_bsize);
    buf->f_blocks = st.f_blocks;
    buf->f_bfree = st.f_bfree;
    buf->f_bavail = st.f_bavail;
    buf->f_files = st.f_files;
    buf->f_ffree = st.f_ffree;
    memcpy(&buf->f_fsid, &st.f_fsid, std::min(sizeof(buf->f_fsid), sizeof(st.f_fsid)));
    buf->f_namelen = static_cast<long>(st.f_namelen);
    buf->f_frsize = static_cast<long>(st.f_frsize);
    return 0;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
int host_super_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    return host_statfs(super_of(dentry->d_inode->i_sb)->fd, buf);
}
#else
int host_super_statfs(struct super_block *sb, struct kstatfs *buf)
{
    return host_statfs(super_of(sb)->fd, buf);
}
#endif

const struct super_operations host_super_ops = {host_super_statfs};

// Both under vfs_mutex.
host_super *get_super(uint64_t dev, int fd)
{
    host_super *&s = supers[dev];
    if (!s) {
        s = new host_super;
        s->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        s->type.name = "host";
        s->sb.s_dev = static_cast<dev_t>(dev);
        s->sb.s_blocksize = 4096;
        s->sb.s_blocksize_bits = 12;
        s->sb.s_type = &s->type;
        s->sb.s_op = &host_super_ops;
        init_waitqueue_head(&s->sb.s_wait_unfrozen);
    }
    ++s->inodes;
    return s;
}

void put_super(host_super *s)
{
    if (--s->inodes)
        return;
    supers.erase(s->sb.s_dev);
    close(s->fd);
    delete s;
}

host_inode *get_inode(const struct stat &st, int fd, const char *name)
{
    std::pair<uint64_t, uint64_t> key{st.st_dev, st.st_ino};
    std::lock_guard lock(vfs_mutex);
    host_inode *&i = inodes[key];
    if (!i) {
        i = new host_inode;
        i->key = key;
        i->name = name;
        i->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        i->super = get_super(st.st_dev, fd);
        i->inode.i_ino = static_cast<unsigned long>(st.st_ino);
        i->inode.i_mode = static_cast<umode_t>(st.st_mode);
        i->inode.i_size = st.st_size;
        i->inode.i_sb = &i->super->sb;
        i->inode.i_mapping = &i->inode.i_data;
        i->inode.i_data.host = &i->inode;
        i->inode.i_data.a_ops = &host_aops;
        i->inode.i_private = i;
        i->dentry.d_inode = &i->inode;
        i->dentry.d_name = i->name.c_str();
    }
    ++i->files;
    return i;
}

void put_inode(host_inode *i)
{
    std::lock_guard lock(vfs_mutex);
    if (--i->files)
        return;
    inodes.erase(i->key);
    close(i->fd);
    put_super(i->super);
    delete i;
}

// A write that grows the file moves i_size up, never down (writers may race).
void note_size(struct inode *inode, loff_t end)
{
    loff_t size = __atomic_load_n(&inode->i_size, __ATOMIC_RELAXED);
    while (end > size && !__atomic_compare_exchange_n(&inode->i_size, &size, end, false,
                                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Moves up to count bytes between the file at pos and buf (a host buffer): the bytes moved, or
// -errno when nothing moved.
ssize_t host_transfer(int fd, char *buf, size_t count, loff_t pos, bool write)
{
    size_t done = 0;
    while (done < count) {
        ssize_t n = write ? pwrite(fd, buf + done, count - done, pos + static_cast<loff_t>(done))
                          : pread(fd, buf + done, count - done, pos + static_cast<loff_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done ? static_cast<ssize_t>(done) : -errno;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// How much of a transfer of count bytes at pos the file allows: a file opened without
// O_LARGEFILE ends at MAX_NON_LFS. -EFBIG for a write that starts there (a read just ends).
ssize_t lfs_limit(struct file *file, size_t count, loff_t pos, bool write)
{
    if (pos < 0)
        return -EINVAL;
    if (file->f_flags & O_LARGEFILE)
        return static_cast<ssize_t>(count);
    auto limit = static_cast<loff_t>(MAX_NON_LFS);
    if (pos >= limit)
        return write ? -EFBIG : 0;
    return static_cast<ssize_t>(std::min<loff_t>(static_cast<loff_t>(count), limit - pos));
}

// Fault rules narrow a transfer: a failed one gives -EIO, a short one moves half the bytes, one
// that reaches a failing range of the file moves the bytes before it.
ssize_t faulted_count(const host_file *hf, size_t count, loff_t pos, bool write)
{
    using ksim::fault_kind;
    fault_kind failed = write ? fault_kind::file_write : fault_kind::file_read;
    if (ksim::should_fail(failed, hf->name.c_str()))
        return -EIO;
    if (ksim::should_fail(write ? fault_kind::file_short_write : fault_kind::file_short_read,
                          hf->name.c_str()))
        return static_cast<ssize_t>(count / 2);
    size_t before = ksim::file_bytes_before_fault(failed, hf->name.c_str(), pos, count);
    return before ? static_cast<ssize_t>(before) : -EIO;
}

// Under KERNEL_DS buf is a host pointer used in place; under USER_DS it must lie in the task's
// user space and the bytes go through a bounce buffer and the user copies.
ssize_t transfer(struct file *file, char __user *buf, size_t count, loff_t *ppos, bool write)
{
    might_sleep();
    host_file *hf = host_of(file);
    if (!access_ok(write ? VERIFY_READ : VERIFY_WRITE, buf, count))
        return -EFAULT;
    ssize_t len = lfs_limit(file, count, *ppos, write);
    if (len > 0)
        len = faulted_count(hf, static_cast<size_t>(len), *ppos, write);
    if (len <= 0)
        return len;
    auto n = static_cast<size_t>(len);
    ssize_t ret;
    std::unique_lock<std::mutex> pages_lock;
    if (write)
        pages_lock = std::unique_lock(hf->inode->pages_mutex);
    if (segment_eq(get_fs(), KERNEL_DS)) {
        ret = host_transfer(hf->fd, buf, n, *ppos, write);
    } else {
        std::vector<char> bounce(n);
        if (write && copy_from_user(bounce.data(), buf, n))
            return -EFAULT;
        ret = host_transfer(hf->fd, bounce.data(), n, *ppos, write);
        if (!write && ret > 0 && copy_to_user(buf, bounce.data(), static_cast<size_t>(ret)))
            return -EFAULT;
    }
    if (ret > 0 && write)
        dirty_pages(hf->inode, *ppos, static_cast<size_t>(ret));
    if (ret > 0) {
        *ppos += ret;
        if (write)
            note_size(&hf->inode->inode, *ppos);
    }
    return ret;
}

ssize_t host_file_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    return transfer(file, buf, count, ppos, false);
}

ssize_t host_file_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    ++write_calls;
    // A write only reads from buf.
    return transfer(file, const_cast<char __user *>(buf), count, ppos, true);
}

int host_file_release(struct inode *, struct file *file)
{
    host_file *hf = host_of(file);
    return close(hf->fd) < 0 ? -errno : 0;
}

const struct file_operations host_file_ops = {
    .read = host_file_read,
    .write = host_file_write,
    .release = host_file_release,
};

// What a kernel open refuses after the host opened the file.
int check_opened(const struct stat &st, int flags)
{
    if (S_ISDIR(st.st_mode) && (flags & O_ACCMODE) != O_RDONLY)
        return -EISDIR;
    if (!(flags & O_LARGEFILE) && st.st_size > static_cast<off_t>(MAX_NON_LFS))
        return -EOVERFLOW;
    return 0;
}

} // namespace

KAPI struct file *filp_open(const char *filename, int flags, int mode)
{
    might_sleep();
    if (ksim::should_fail(ksim::fault_kind::filp_open, filename))
        return static_cast<struct file *>(ERR_PTR(-EACCES));
    int fd = open(filename, host_flags(flags), static_cast<mode_t>(mode));
    if (fd < 0)
        return static_cast<struct file *>(ERR_PTR(-errno));
    struct stat st;
    int err = fstat(fd, &st) < 0 ? -errno : check_opened(st, flags);
    if (err) {
        close(fd);
        return static_cast<struct file *>(ERR_PTR(err));
    }
    auto *hf = new host_file;
    hf->fd = fd;
    hf->name = filename;
    hf->inode = get_inode(st, fd, filename);
    struct file *file = &hf->file;
    file->f_path.dentry = &hf->inode->dentry;
    file->f_op = &host_file_ops;
    atomic_set(&file->f_count, 1);
    file->f_flags = static_cast<unsigned>(flags);
    file->f_mode = file_mode(flags);
    file->f_mapping = hf->inode->inode.i_mapping;
    ++live_files;
    return file;
}

KAPI void fput(struct file *file)
{
    if (!atomic_dec_and_test(&file->f_count))
        return;
    host_file *hf = host_of(file);
    if (file->f_op->release)
        file->f_op->release(&hf->inode->inode, file);
    put_inode(hf->inode);
    delete hf;
    --live_files;
}

KAPI int filp_close(struct file *filp, fl_owner_t id)
{
    if (!file_count(filp)) {
        printk(KERN_ERR "VFS: Close: file count is 0\n");
        return 0;
    }
    int ret = filp->f_op->flush ? filp->f_op->flush(filp, id) : 0;
    fput(filp);
    return ret;
}

namespace
{

// The host's figures, or the test's, for the filesystem of sb.
int statfs_of(struct super_block *sb, struct kstatfs *buf, const std::function<int()> &fill)
{
    might_sleep();
    ++statfs_count;
    if (!sb->s_op || !sb->s_op->statfs)
        return -ENOSYS;
    std::optional<ksim::statfs_override> figures;
    {
        std::lock_guard lock(statfs_mutex);
        figures = statfs_figures;
    }
    if (figures && figures->error)
        return figures->error;
    memset(buf, 0, sizeof(*buf));
    int ret = fill();
    if (ret)
        return ret;
    if (!buf->f_frsize)
        buf->f_frsize = buf->f_bsize;
    if (figures && figures->bavail)
        buf->f_bavail = *figures->bavail;
    if (figures && figures->bsize)
        buf->f_bsize = *figures->bsize;
    return 0;
}

} // namespace

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 18)
KAPI int vfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    struct super_block *sb = dentry->d_inode->i_sb;
    return statfs_of(sb, buf, [&] { return sb->s_op->statfs(dentry, buf); });
}
#else
KAPI int vfs_statfs(struct super_block *sb, struct kstatfs *buf)
{
    return statfs_of(sb, buf, [&] { return sb->s_op->statfs(sb, buf); });
}
#endif

KAPI int filemap_fdatawrite(struct address_space *mapping)
{
    might_sleep();
    return mapping->a_ops && mapping->a_ops->writepages ? mapping->a_ops->writepages(mapping) : 0;
}

// Writeback is synchronous here: once started it is over, and only its errors are left to report.
KAPI int filemap_fdatawait(struct address_space *mapping)
{
    might_sleep();
    int err = 0;
    if (test_and_clear_bit(AS_ENOSPC, &mapping->flags))
        err = -ENOSPC;
    if (test_and_clear_bit(AS_EIO, &mapping->flags))
        err = -EIO;
    return err;
}

KAPI int filemap_write_and_wait(struct address_space *mapping)
{
    int err = filemap_fdatawrite(mapping);
    int wait_err = filemap_fdatawait(mapping);
    return err ? err : wait_err;
}

namespace
{

void balance_dirty_pages(unsigned long nr_pages_dirtied)
{
    might_sleep();
    ++balance_count;
    balance_pages += nr_pages_dirtied;
}

} // namespace

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 17)
KAPI void balance_dirty_pages_ratelimited_nr(struct address_space *, unsigned long nr_pages_dirtied)
{
    balance_dirty_pages(nr_pages_dirtied);
}
#else
KAPI void balance_dirty_pages_ratelimited(struct address_space *)
{
    balance_dirty_pages(1);
}
#endif

namespace ksim
{

void set_statfs_override(const statfs_override &figures)
{
    std::lock_guard lock(statfs_mutex);
    statfs_figures = figures;
}

void clear_statfs_override()
{
    std::lock_guard lock(statfs_mutex);
    statfs_figures.reset();
}

long statfs_calls()
{
    return statfs_count;
}
long file_write_calls()
{
    return write_calls;
}
long dirty_balance_calls()
{
    return balance_count;
}
unsigned long dirty_balance_pages()
{
    return balance_pages;
}
long host_file_syncs()
{
    return host_sync_count;
}
// Runs fn on the inode of the file at path, if a kernel-opened file has it, with the inode's pages
// locked; false when none has.
bool with_file_pages(const std::string &path, const std::function<void(host_inode *)> &fn)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    std::lock_guard lock(vfs_mutex);
    auto it = inodes.find({st.st_dev, st.st_ino});
    if (it == inodes.end())
        return false;
    std::lock_guard pages_lock(it->second->pages_mutex);
    fn(it->second);
    return true;
}

bool write_back_file_pages(const std::string &path)
{
    return with_file_pages(path, write_back_locked);
}

// The lost pages read as zeros from now on; the file's other pages hold what the cache held, or,
// where the host's own writeback failed, what the host's disk holds.
bool drop_file_pages(const std::string &path)
{
    return with_file_pages(path, [&](host_inode *i) {
        write_back_locked(i);
        int fd = open(path.c_str(), host::wronly | host::cloexec);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0) {
            const std::vector<char> zeros(PAGE_SIZE, 0);
            for (auto [index, state] : i->pages) {
                auto at = static_cast<off_t>(index) * static_cast<off_t>(PAGE_SIZE);
                if (at < st.st_size)
                    host_transfer(fd, const_cast<char *>(zeros.data()),
                                  static_cast<size_t>(std::min<off_t>(PAGE_SIZE, st.st_size - at)),
                                  at, true);
            }
        }
        if (fd >= 0)
            close(fd);
        i->pages.clear();
        posix_fadvise(i->fd, 0, 0, host::fadv_dontneed);
    });
}

size_t file_pages_off_device(const std::string &path)
{
    size_t pages = 0;
    with_file_pages(path, [&](host_inode *i) { pages = i->pages.size(); });
    return pages;
}

long files_live()
{
    return live_files;
}

long file_inodes_live()
{
    std::lock_guard lock(vfs_mutex);
    return static_cast<long>(inodes.size());
}

} // namespace ksim
