#pragma once

// Hand-off of work to a session's threads: a control block per thread, and the functions
// through which the I/O paths queue work on it.
#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/completion.h>
#include <linux/blkdev.h>
#include <asm/atomic.h>

struct cow_session;
struct if_chunk;
struct file_copy;
struct bio;

struct writer_thread {
    int started;                 // set by the start once the thread signalled that it runs
    struct completion done;      // signalled when the thread runs, and as its last act
    struct list_head fc_list;    // queued work, oldest first
    spinlock_t fc_list_lock;     // guards fc_list and every change of writes
    wait_queue_head_t wait_writes;
    atomic_t stop_tread;
    atomic_t writes;             // items on fc_list
};

struct writer_thread *new_write_thread(void);

int submitMRF(struct cow_session *cs, struct request_queue *q, make_request_fn *savedMRF,
              struct bio *bio);
void submit_ic_file_write(struct if_chunk *ic, struct cow_session *cs);
void submit_virt_fc(struct cow_session *cs, struct file_copy *fc);
void doMRF(struct request_queue *q, make_request_fn *savedMRF, struct bio *bio);

// Moves the whole queue of a thread to local, keeping its order.
void take_thread_work(struct writer_thread *wt, struct list_head *local);
