// The session threads' common life and the hand-off of work to them. A hand-off appends, counts
// and wakes under the thread's list lock and never sleeps; the thread takes its whole queue at
// once. Each thread holds one user of its session while it runs, signals `done` once it runs and
// once as it ends, and after that runs none of the module's code.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/rcupdate.h>

#include "fc.h"
#include "kfc.h"
#include "work_records.h"
#include "chunk.h"

struct writer_thread *new_write_thread(void)
{
    struct writer_thread *wt =
        (struct writer_thread *)kmalloc(sizeof(struct writer_thread), GFP_NOIO);
    if (!wt)
        return NULL;
    wt->started = 0;
    init_completion(&wt->done);
    INIT_LIST_HEAD(&wt->fc_list);
    spin_lock_init(&wt->fc_list_lock);
    init_waitqueue_head(&wt->wait_writes);
    atomic_set(&wt->stop_tread, 0);
    atomic_set(&wt->writes, 0);
    return wt;
}

int start_thread(struct cow_session *cs, int (*entry)(void *), struct writer_thread *wt)
{
    if (kernel_thread(entry, cs, CLONE_FS | CLONE_FILES | CLONE_SIGHAND) < 0)
        return 1;
    wait_for_completion(&wt->done);
    wt->started = 1;
    return 0;
}

void stop_thread(struct writer_thread *wt)
{
    if (!wt || wt->started <= 0)
        return;
    atomic_inc(&wt->stop_tread);
    wake_up(&wt->wait_writes);
    wait_for_completion(&wt->done);
}

bool has_work_or_stop(struct writer_thread *wt)
{
    return atomic_read(&wt->writes) != 0 || atomic_read(&wt->stop_tread) != 0;
}

int run_session_thread(void *data, const char *name_format,
                       struct writer_thread *cow_session::*block, thread_wake_fn wake,
                       bool needs_file, thread_work_fn work)
{
    struct cow_session *cs = (struct cow_session *)data;
    if (!cs) {
        printk("<3>%s: ERROR: started new thread without a session, thread exiting.\n", VZT_NAME);
        return 1;
    }
    struct writer_thread *wt = cs->*block;
    inc_users(cs);
    daemonize(name_format, cs->other_info->device_name, MAJOR(cs->dev), MINOR(cs->dev));
    current->flags |= PF_NOFREEZE;
    set_user_nice(current, -20);
    complete(&wt->done);

    for (;;) {
        wait_event_interruptible(wt->wait_writes, wake(wt));
        if (needs_file && !rcu_dereference(cs->cow_file) && !atomic_read(&wt->stop_tread)) {
            schedule();
            continue;
        }
        work(cs);
        if (atomic_read(&wt->stop_tread) && atomic_read(&wt->writes) == 0)
            break;
    }
    dec_users(cs);
    // The stopper may free the session, and an unload the module's code, once it sees `done`:
    // the thread ends without returning into that code.
    complete_and_exit(&wt->done, 1);
}

// A written page is only in the file's cache; its writeback may yet fail, and the page then reads
// back as whatever the device holds. Under file_lock, which every transfer of the file takes, so
// that no reader of the file passes between an error and the session's failure mark.
bool sync_backing_file(struct cow_session *cs, const char *reason)
{
    down(&cs->file_lock);
    int err = is_valid_session(cs) ? kernel_sync_file(cs->cow_file) : 0;
    if (err) {
        printk("<3>%s: ERROR: could not write back the backing file of session vzt%d: error %d\n",
               VZT_NAME, session_id(cs), err);
        invalidate_session(cs, reason);
    }
    bool valid = is_valid_session(cs);
    up(&cs->file_lock);
    return valid;
}

static void hand_off(struct writer_thread *wt, struct list_head *item)
{
    unsigned long flags;
    spin_lock_irqsave(&wt->fc_list_lock, flags);
    list_add_tail(item, &wt->fc_list);
    atomic_inc(&wt->writes);
    wake_up(&wt->wait_writes);
    spin_unlock_irqrestore(&wt->fc_list_lock, flags);
}

void take_thread_work(struct writer_thread *wt, struct list_head *local)
{
    unsigned long flags;
    spin_lock_irqsave(&wt->fc_list_lock, flags);
    struct list_head *pos;
    list_for_each(pos, &wt->fc_list) atomic_dec(&wt->writes);
    list_splice_tail_init(&wt->fc_list, local);
    spin_unlock_irqrestore(&wt->fc_list_lock, flags);
}

int submitMRF(struct cow_session *cs, struct request_queue *q, make_request_fn *savedMRF,
              struct bio *bio)
{
    struct submit_bio *sb = alloc_submit_bio();
    if (!sb)
        return 1;
    sb->bio = bio;
    sb->q = q;
    sb->savedMRF = savedMRF;
    hand_off(cs->mrf_thread, &sb->list);
    return 0;
}

void submit_ic_file_write(struct if_chunk *ic, struct cow_session *cs)
{
    hand_off(cs->real_thread, &ic->submit_list);
}

void submit_virt_fc(struct cow_session *cs, struct file_copy *fc)
{
    hand_off(cs->virt_thread, &fc->list);
}

void doMRF(struct request_queue *q, make_request_fn *savedMRF, struct bio *bio)
{
    if (savedMRF(q, bio))
        generic_make_request(bio);
}

static void submit_work(struct cow_session *cs)
{
    LIST_HEAD(work);
    take_thread_work(cs->mrf_thread, &work);
    struct submit_bio *sb, *next;
    list_for_each_entry_safe(sb, next, &work, list)
    {
        doMRF(sb->q, sb->savedMRF, sb->bio);
        list_del(&sb->list);
        put_submit_bio(sb);
    }
}

int mrf_submit_thread(void *data)
{
    return run_session_thread(data, "%s_submit/%d.%d", &cow_session::mrf_thread, has_work_or_stop,
                              false, submit_work);
}
