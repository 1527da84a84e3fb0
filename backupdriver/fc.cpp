// Hand-off of work to the session threads. A hand-off appends, counts and wakes under the
// thread's list lock and never sleeps; the thread takes its whole queue at once.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/bio.h>
#include <linux/blkdev.h>

#include "cow.h"
#include "chunk.h"
#include "fc.h"
#include "session.h"

struct writer_thread *new_write_thread(void)
{
    struct writer_thread *wt = (struct writer_thread *)kmalloc(sizeof(struct writer_thread), GFP_NOIO);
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
