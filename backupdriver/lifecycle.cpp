// A session's start and stop, in the order they set up and take down its parts, and the shutdown
// step.
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/blkdev.h>
#include <linux/rcupdate.h>

#include "lifecycle.h"
#include "change_records.h"
#include "change_tracking.h"
#include "clone.h"
#include "copy_thread.h"
#include "disks.h"
#include "fc.h"
#include "generation.h"
#include "kfc.h"
#include "module_entries.h"
#include "mrf.h"
#include "origin.h"
#include "registry.h"
#include "session_new.h"
#include "virt_request.h"
#include "virt_thread.h"

struct semaphore workLock;
atomic_t shutdown_requested;

void calcTimeDiff(struct timespec *start, struct timespec *end, struct timespec *timeDiff)
{
    memset(timeDiff, 0, sizeof(*timeDiff));
    timeDiff->tv_sec = end->tv_sec - start->tv_sec;
    timeDiff->tv_nsec = end->tv_nsec - start->tv_nsec;
    if (timeDiff->tv_nsec < 0) {
        timeDiff->tv_sec -= 1;
        timeDiff->tv_nsec += 1000000000L;
    }
}

static int fs_type_of(struct super_block *sb)
{
    if (!sb)
        return 0;
    const char *name = sb->s_type->name;
    if (!strcmp(name, "ext3") || !strcmp(name, "ext2") || !strcmp(name, "ext4"))
        return FS_TYPE_EXT;
    if (!strcmp(name, "reiserfs"))
        return FS_TYPE_REISERFS;
    return 0;
}

#define START_FAIL(msg)                                                                            \
    do {                                                                                           \
        printk(msg, VZT_NAME, MAJOR(cs->dev), MINOR(cs->dev));                                     \
        return 1;                                                                                  \
    } while (0)

static void hook_failed(struct cow_session *cs, struct block_device *bdev, struct super_block *sb)
{
    printk("<3>%s: ERROR: could not set MRF for new session on device (%d,%d)\n", VZT_NAME,
           MAJOR(cs->dev), MINOR(cs->dev));
    thaw_bdev(bdev, sb);
}

// The disk was replaced under the same numbers since change tracking hooked it, and the new one
// has another queue: the trackings' holds move to it. 1 when the old queue has other holders
// (sessions of the old disk still running): the hook cannot be on both queues.
static int rehook_replaced_disk(struct cow_session *cs)
{
    int holds = cts_holds_of_disk(cs->major, cs->first_minor);
    return !holds || move_mrf_holds(cs->bdev, holds, cow_request, &savedMRFS);
}

// The start's last steps, once the session is listed: its backing file and its virtual device.
// On failure the session is off the list again.
static int open_file_and_device(struct cow_session *cs)
{
    // The session's threads and the origin path read the file without a lock: it is published
    // once it is open.
    rcu_assign_pointer(cs->cow_file, kernel_open_file(cs->other_info->backing_file));
    if (!cs->cow_file) {
        unlist_session(cs);
        printk("<3>%s: ERROR: could not open backing file: '%s'.\n", VZT_NAME,
               cs->other_info->backing_file);
        return 1;
    }
    if (blkdev_clone(cs->dev, cs, virt_request) < 0) {
        unlist_session(cs);
        START_FAIL("<3>%s: ERROR: could not set up clone device for device (%d,%d)\n");
    }
    return 0;
}

// The start's steps on the device the session holds.
static int start_on_device(struct cow_session *cs, struct block_device *bdev)
{
    if (start_thread(cs, mrf_submit_thread, cs->mrf_thread))
        START_FAIL("<3>%s: ERROR: could not start submit thread for device (%d,%d).\n");
    if (start_thread(cs, cow_write_thread, cs->real_thread))
        START_FAIL("<3>%s: ERROR: could not start cow write threat for device (%d,%d).\n");
    if (start_thread(cs, virt_file_io_thread, cs->virt_thread))
        START_FAIL("<3>%s: ERROR: could not start virt file io thread for device (%d,%d).\n");

    for (int i = 0; i < 3; i++)
        fsync_bdev(bdev);

    struct timespec freeze_time = current_kernel_time();
    struct super_block *sb = freeze_bdev(bdev);
    struct timespec frozen_time = current_kernel_time();
    cs->snap_info->snap_time = seconds_now();
    cs->fs_type = fs_type_of(sb);

    // The disk was removed since the session was built: what is frozen now is no disk's image.
    if (disk_removed(origin_disk(cs))) {
        printk("<3>%s: ERROR: the disk of device (%d,%d) was removed.\n", VZT_NAME, MAJOR(cs->dev),
               MINOR(cs->dev));
        thaw_bdev(bdev, sb);
        return 1;
    }
    // Trackings of these numbers that hold an earlier disk have missed this one's writes until
    // now (they stay marked for the agent to see), and follow it from here on.
    bool keep_mark = cts_running(cs->cts) && cs->cts->disk != origin_disk(cs);
    if (!hook_on_current_queue(bdev, &savedMRFS) && rehook_replaced_disk(cs)) {
        hook_failed(cs, bdev, sb);
        return 1;
    }
    cts_follow_disk(cs->major, cs->first_minor, origin_disk(cs));
    if (!cts_running(cs->cts)) {
        if (set_mrf(bdev, cow_request, &savedMRFS)) {
            hook_failed(cs, bdev, sb);
            return 1;
        }
        cs->set_mrf = 1;
    }
    // The id the session's device will have (the one in its backing file's name), set before any
    // path can find the session on the list, and never changed after.
    cs->clone_id = next_replica();
    list_session(cs);
    int had_missed_writes = cts_has_error(cs->cts);
    if (cs->cts) {
        if (!keep_mark)
            cts_clear_error(cs->cts);
        start_cts(cs->cts);
    }
    thaw_bdev(bdev, sb);
    struct timespec thaw_time = current_kernel_time();

    if (open_file_and_device(cs)) {
        // The tracking runs on, but no session started that could vouch for it: the writes it
        // missed before are missed still.
        cts_restore_error(cs->cts, had_missed_writes);
        return 1;
    }

    struct timespec diff;
    calcTimeDiff(&freeze_time, &frozen_time, &diff);
    cs->snap_info->sec_get_freez = diff.tv_sec;
    cs->snap_info->nsec_get_freez = diff.tv_nsec;
    calcTimeDiff(&freeze_time, &thaw_time, &diff);
    cs->snap_info->sec_froze = diff.tv_sec;
    cs->snap_info->nsec_froze = diff.tv_nsec;
    session_count++;
    return 0;
}

int start_cow_session(struct cow_session *cs)
{
    // The device the session was built on, held since: another disk under the same numbers
    // since then is not this session's.
    return start_on_device(cs, cs->bdev);
}

int stop_cow_session(struct cow_session *cs)
{
    int result = 0;
    // Raised under the list lock: a request that has not taken its node by now never will.
    down(&session_list_lock);
    atomic_inc(&cs->sd);
    up(&session_list_lock);

    // The device is made at the start's last step that can fail: a session has it only when its
    // start completed.
    bool counted = replica_serves(cs->clone_id, cs);
    blkdev_unclone(cs->clone_id);

    if (!cts_running(cs->cts) && cs->set_mrf == 1) {
        if (unset_mrf(cs->bdev, &savedMRFS)) {
            printk("<3>%s: ERROR: could not set MRF to original MRF for device (%d,%d)\n", VZT_NAME,
                   MAJOR(cs->dev), MINOR(cs->dev));
            result = 1;
        }
    }

    while (get_users(cs) > 3)
        schedule();

    stop_thread(cs->real_thread);
    stop_thread(cs->virt_thread);
    stop_thread(cs->mrf_thread);

    if (cs->cow_file)
        kernel_close_file(cs->cow_file);
    if (counted)
        session_count--;
    return result;
}

void end_cow_session(struct cow_session *cs)
{
    stop_cow_session(cs);
    unlist_session(cs);
    put_cow_session(cs);
}

void stop_all_cow_sessions(void)
{
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list) stop_cow_session(cs);
}

void put_all_cow_sessions(void)
{
    while (!list_empty(&session_list_head)) {
        struct cow_session *cs = list_first_entry(&session_list_head, struct cow_session, list);
        unlist_session(cs);
        put_cow_session(cs);
    }
}

int vzt_unload(void)
{
    down(&workLock);
    atomic_set(&shutdown_requested, 1);
    stop_all_cow_sessions();
    put_all_cow_sessions();
    stop_all_cts(&savedMRFS);
    // Every hook is off its queue, but a request may have read a hooked queue's function just
    // before and not have entered it yet: the grace period lets each such request in, where it
    // is counted and still finds the saved function. The requests inside then leave, and only
    // then are the change tracking they may be recording in and the record queue taken down.
    wait_for_grace_period();
    wait_for_requests_inside_module();
    shutdown_flush_changed_recores();
    put_released_cts();
    printk("<6>%s: INFO: vzt driver has been shutdown.\n", VZT_NAME);
    up(&workLock);
    return 0;
}
