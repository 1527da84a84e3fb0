#pragma once

// The session threads' common life, and the hand-off of work to them: a control block per thread,
// the functions through which the I/O paths queue work on it, and the submit thread, which sends
// the module's own reads to the disk below the hook.
#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/completion.h>
#include <linux/blkdev.h>
#include <asm/atomic.h>

#include "session.h"

struct if_chunk;
struct file_copy;
struct bio;

struct writer_thread {
    int started;              // set by the start once the thread signalled that it runs
    struct completion done;   // signalled when the thread runs, and as its last act
    struct list_head fc_list; // queued work, oldest first
    spinlock_t fc_list_lock;  // guards fc_list and every change of writes
    wait_queue_head_t wait_writes;
    atomic_t stop_tread;
    atomic_t writes; // items on fc_list
};

struct writer_thread *new_write_thread(void);

// Starts a session thread and waits until it runs; 1 when it could not be started.
int start_thread(struct cow_session *cs, int (*entry)(void *), struct writer_thread *wt);
// Asks a started thread to stop once its queue is empty, and waits for its last act.
void stop_thread(struct writer_thread *wt);

// The life every session thread shares: it holds a use of its session while it runs, wakes when
// wake says so, runs work (not while the session's backing file is not open, if it needs it), and
// ends when stopped with an empty queue.
typedef void (*thread_work_fn)(struct cow_session *cs);
typedef bool (*thread_wake_fn)(struct writer_thread *wt);
bool has_work_or_stop(struct writer_thread *wt);
int run_session_thread(void *data, const char *name_format,
                       struct writer_thread *cow_session::*block, thread_wake_fn wake,
                       bool needs_file, thread_work_fn work);
// Moves the whole queue of a thread to local, keeping its order.
void take_thread_work(struct writer_thread *wt, struct list_head *local);

// Hand-offs: they append, count and wake, and never sleep.
int submitMRF(struct cow_session *cs, struct request_queue *q, make_request_fn *savedMRF,
              struct bio *bio);
void submit_ic_file_write(struct if_chunk *ic, struct cow_session *cs);
void submit_virt_fc(struct cow_session *cs, struct file_copy *fc);

// The submit thread.
int mrf_submit_thread(void *data);
void doMRF(struct request_queue *q, make_request_fn *savedMRF, struct bio *bio);
