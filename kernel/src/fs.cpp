// Mounted filesystems on block devices: the super block, the filesystem writer that a freeze
// stops, and fsync_bdev, freeze_bdev and thaw_bdev.
//
// A freeze stops the filesystem, not the device: only writes that come through the filesystem
// (the harness's writer) wait, while bios submitted to the device keep flowing. Neither a sync nor
// a freeze waits for a quiet moment: a sync waits for the writes that began before it, a freeze
// first stops new writes and then waits for those in flight, so writers that never pause delay
// neither.
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <ksim/disk.h>
#include <ksim/fs.h>
#include "blockdev.h"

#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/fs.h>
#include <linux/wait.h>
#include <asm/semaphore.h>

namespace ksim
{

struct mount {
    std::string type_name;
    struct file_system_type type = {};
    struct super_block sb = {};
    struct block_device *bdev = nullptr;
    spinlock_t lock; // orders writers entering against a freeze starting
    // Writers take tickets in the order they enter; those still writing are kept by ticket, so
    // that a sync can wait for the writes older than itself. Both under lock.
    uint64_t next_ticket = 0;
    std::set<uint64_t> writes_in_flight;
    wait_queue_head_t write_ended; // woken whenever the oldest write in flight ends
};

} // namespace ksim

namespace
{

std::mutex registry_mutex;
// By the bdev mounted on. Shared, so that an fsync_bdev racing with the unmount still has it.
std::map<struct block_device *, std::shared_ptr<ksim::mount>> mounts;

std::mutex events_mutex;
std::vector<ksim::fs_event> events;
std::function<void(const ksim::fs_event &)> event_hook;

std::shared_ptr<ksim::mount> mount_on(struct block_device *bdev)
{
    std::lock_guard lock(registry_mutex);
    auto it = mounts.find(bdev);
    return it == mounts.end() ? nullptr : it->second;
}

void record_event(ksim::fs_event_kind kind, struct block_device *bdev, struct super_block *sb)
{
    ksim::fs_event ev{kind, bdev->bd_dev, sb};
    std::function<void(const ksim::fs_event &)> hook;
    {
        std::lock_guard lock(events_mutex);
        events.push_back(ev);
        hook = event_hook;
    }
    if (hook)
        hook(ev);
}

int frozen(const struct super_block *sb)
{
    return READ_ONCE(sb->s_frozen);
}

unsigned char blocksize_bits(unsigned long blocksize)
{
    unsigned char bits = 0;
    while ((1UL << bits) < blocksize)
        ++bits;
    return bits;
}

// A writer enters only while the filesystem is not frozen; the check and the ticket are taken
// under the lock a freeze takes to raise s_frozen, so a freeze never misses a writer.
uint64_t begin_fs_write(ksim::mount *m)
{
    for (;;) {
        wait_event(m->sb.s_wait_unfrozen, frozen(&m->sb) == SB_UNFROZEN);
        spin_lock(&m->lock);
        bool entered = frozen(&m->sb) == SB_UNFROZEN;
        uint64_t ticket = entered ? m->next_ticket++ : 0;
        if (entered)
            m->writes_in_flight.insert(ticket);
        spin_unlock(&m->lock);
        if (entered)
            return ticket;
    }
}

void end_fs_write(ksim::mount *m, uint64_t ticket)
{
    spin_lock(&m->lock);
    bool oldest = *m->writes_in_flight.begin() == ticket;
    m->writes_in_flight.erase(ticket);
    spin_unlock(&m->lock);
    if (oldest)
        wake_up_all(&m->write_ended);
}

bool writes_before_ended(ksim::mount *m, uint64_t ticket)
{
    spin_lock(&m->lock);
    bool ended = m->writes_in_flight.empty() || *m->writes_in_flight.begin() >= ticket;
    spin_unlock(&m->lock);
    return ended;
}

// Waits for the writes that entered before this call; later ones do not hold it up.
void sync_writes(ksim::mount *m)
{
    spin_lock(&m->lock);
    uint64_t now = m->next_ticket;
    spin_unlock(&m->lock);
    wait_event(m->write_ended, writes_before_ended(m, now));
}

void set_frozen(ksim::mount *m, int level)
{
    spin_lock(&m->lock);
    WRITE_ONCE(m->sb.s_frozen, level);
    spin_unlock(&m->lock);
}

} // namespace

KAPI int fsync_bdev(struct block_device *bdev)
{
    might_sleep();
    if (auto m = mount_on(bdev))
        sync_writes(m.get());
    record_event(ksim::fs_event_kind::fsync, bdev, nullptr);
    return 0;
}

KAPI struct super_block *freeze_bdev(struct block_device *bdev)
{
    down(&bdev->bd_mount_sem);
    // bd_mount_sem, held from here until the thaw, keeps the filesystem mounted.
    ksim::mount *m = mount_on(bdev).get();
    struct super_block *sb = m ? &m->sb : nullptr;
    if (m) {
        set_frozen(m, SB_FREEZE_WRITE);
        sync_writes(m);
        set_frozen(m, SB_FREEZE_TRANS);
    }
    record_event(ksim::fs_event_kind::freeze, bdev, sb);
    return sb;
}

KAPI void thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
    if (sb) {
        BUG_ON(sb->s_bdev != bdev);
        ksim::mount *m = mount_on(bdev).get();
        BUG_ON(!m || &m->sb != sb);
        set_frozen(m, SB_UNFROZEN);
        wake_up_all(&sb->s_wait_unfrozen);
    }
    // Recorded before the release, so that a waiting freeze is recorded after this thaw.
    record_event(ksim::fs_event_kind::thaw, bdev, sb);
    up(&bdev->bd_mount_sem);
}

namespace ksim
{

mount *mount_fs(dev_t dev, const std::string &type, unsigned long blocksize)
{
    struct block_device *bdev = open_bdev(dev);
    if (!bdev)
        return nullptr;
    down(&bdev->bd_mount_sem);
    auto m = std::make_shared<mount>();
    m->type_name = type;
    m->type.name = m->type_name.c_str();
    m->bdev = bdev;
    m->sb.s_dev = dev;
    m->sb.s_blocksize = blocksize;
    m->sb.s_blocksize_bits = blocksize_bits(blocksize);
    m->sb.s_type = &m->type;
    m->sb.s_bdev = bdev;
    m->sb.s_frozen = SB_UNFROZEN;
    init_waitqueue_head(&m->sb.s_wait_unfrozen);
    spin_lock_init(&m->lock);
    init_waitqueue_head(&m->write_ended);
    bool taken;
    {
        std::lock_guard lock(registry_mutex);
        taken = !mounts.emplace(bdev, m).second;
    }
    up(&bdev->bd_mount_sem);
    if (taken) {
        close_bdev(bdev);
        errno = EBUSY;
        return nullptr;
    }
    return m.get();
}

void umount_fs(mount *m)
{
    struct block_device *bdev = m->bdev;
    down(&bdev->bd_mount_sem);
    sync_writes(m);
    std::shared_ptr<mount> last;
    {
        std::lock_guard lock(registry_mutex);
        auto it = mounts.find(bdev);
        last = std::move(it->second);
        mounts.erase(it);
    }
    up(&bdev->bd_mount_sem);
    close_bdev(bdev);
}

super_block *mount_super(mount *m)
{
    return &m->sb;
}
block_device *mount_bdev(mount *m)
{
    return m->bdev;
}

ssize_t fs_write(mount *m, loff_t pos, const void *buf, size_t len)
{
    might_sleep();
    uint64_t ticket = begin_fs_write(m);
    // The transfer only reads from buf when it writes.
    ssize_t ret = detail::blkdev_transfer(m->bdev, const_cast<void *>(buf), len, pos, true);
    end_fs_write(m, ticket);
    return ret;
}

std::vector<fs_event> fs_events()
{
    std::lock_guard lock(events_mutex);
    return events;
}

void clear_fs_events()
{
    std::lock_guard lock(events_mutex);
    events.clear();
}

void set_fs_event_hook(std::function<void(const fs_event &)> hook)
{
    std::lock_guard lock(events_mutex);
    event_hook = std::move(hook);
}

} // namespace ksim
