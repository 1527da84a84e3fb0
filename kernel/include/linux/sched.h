#pragma once

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <asm/atomic.h>

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_DEAD 64

#define TASK_COMM_LEN 16

#define PF_KTHREAD_K 0x00000001 /* platform: a kernel thread made by kernel_thread */
#define PF_EXITING 0x00000004
#define PF_NOFREEZE 0x00008000

#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_KERNEL (CLONE_FS | CLONE_FILES | CLONE_SIGHAND)

#define MAX_SCHEDULE_TIMEOUT 0x7fffffffL

typedef struct {
    unsigned long seg;
} mm_segment_t;

struct bio;
struct files_struct;
struct fs_struct;
struct mm_struct;
struct task_private;

struct task_struct {
    long state;          // read and written atomically
    unsigned long flags; // PF_*
    pid_t pid;
    char comm[TASK_COMM_LEN];
    int nice;
    int preempt_count; // spinlocks held and atomic mappings open: the task may not sleep
    int hardirq;       // the task is an interrupt handler
    int lock_depth;    // big kernel lock nesting, -1 when not held
    unsigned long sigpending;
    int signals_ignored;  // kernel threads after daemonize
    struct bio *bio_list; // bios submitted from inside a make_request function, run afterwards
    struct bio **bio_tail;
    mm_segment_t addr_limit;
    struct files_struct *files;
    struct fs_struct *fs;
    struct mm_struct *mm;
    struct task_private *priv; // the platform's own bookkeeping
};

// The running task. The kernel keeps it in the processor's own data and reads it with one
// instruction; here every task runs on a host thread of its own, which keeps it in its own
// storage. The kernel library is loaded with the program, so that storage is reached directly
// (no __tls_get_addr), from modules too. A harness thread has no task until its first use of
// `current` makes one.
extern "C" KSYM_EXPORT __thread struct task_struct *current_task
    __attribute__((tls_model("initial-exec")));
KAPI struct task_struct *first_current(void);

static inline struct task_struct *get_current(void)
{
    struct task_struct *t = current_task;
    return likely(t != NULL) ? t : first_current();
}
#define current get_current()

KAPI void schedule(void);
KAPI long schedule_timeout(long timeout);
KAPI void yield(void);
KAPI int cond_resched(void);
KAPI int wake_up_process(struct task_struct *task);
KAPI void set_task_state_k(struct task_struct *task, long state);
#define set_current_state(s) set_task_state_k(current, (s))
#define __set_current_state(s) set_task_state_k(current, (s))
#define set_task_state(t, s) set_task_state_k((t), (s))

KAPI int signal_pending(struct task_struct *task);

KAPI int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
KAPI void daemonize(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
KAPI void set_user_nice(struct task_struct *task, long nice);
KAPI int task_nice(const struct task_struct *task);
