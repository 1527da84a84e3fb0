// A session's start and stop, in the order they set up and take down its parts, and the shutdown
// step.
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/blkdev.h>

#include "lifecycle.h"
#include "change_records.h"
#include "change_tracking.h"
#include "clone.h"
#include "copy_thread.h"
#include "fc.h"
#include "generation.h"
#include "kfc.h"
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

int start_cow_session(struct cow_session *cs)
{
    struct block_device *bdev = bdget(cs->dev);
    if (!bdev)
        START_FAIL("<3>%s: ERROR: could not get block device for device (%d,%d).\n");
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

    if (!cts_running(cs->cts)) {
        if (set_mrf(bdev, cow_request, &savedMRFS)) {
            printk("<3>%s: ERROR: could not set MRF for new session on device (%d,%d)\n", VZT_NAME,
                   MAJOR(cs->dev), MINOR(cs->dev));
            thaw_bdev(bdev, sb);
            return 1;
        }
        cs->set_mrf = 1;
    }
    list_session(cs);
    if (cs->cts) {
        cts_clear_error(cs->cts);
        start_cts(cs->cts);
    }
    thaw_bdev(bdev, sb);
    struct timespec thaw_time = current_kernel_time();

    cs->cow_file = kernel_open_file(cs->other_info->backing_file);
    if (!cs->cow_file) {
        unlist_session(cs);
        printk("<3>%s: ERROR: could not open backing file: '%s'.\n", VZT_NAME,
               cs->other_info->backing_file);
        return 1;
    }
    cs->clone_id = blkdev_clone(cs->dev, cs, virt_request);
    if (cs->clone_id < 0) {
        unlist_session(cs);
        START_FAIL("<3>%s: ERROR: could not set up clone device for device (%d,%d)\n");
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

int stop_cow_session(struct cow_session *cs)
{
    int result = 0;
    // Raised under the list lock: a request that has not taken its node by now never will.
    down(&session_list_lock);
    atomic_inc(&cs->sd);
    up(&session_list_lock);

    blkdev_unclone(cs->clone_id);

    if (!cts_running(cs->cts) && cs->set_mrf == 1) {
        if (unset_mrf_dev(cs->dev, cs->major, cs->first_minor, &savedMRFS)) {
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
    if (cs->clone_id > 0)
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
    shutdown_flush_changed_recores();
    put_released_cts();
    printk("<6>%s: INFO: vzt driver has been shutdown.\n", VZT_NAME);
    up(&workLock);
    return 0;
}
