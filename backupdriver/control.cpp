// The control device: the records of each command copied in from the agent, handled, and copied
// back. Results are the entry's plain values, not error numbers.
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <asm/uaccess.h>
#include <asm/semaphore.h>

#include "control.h"
#include "change_records.h"
#include "change_tracking.h"
#include "commands.h"
#include "lifecycle.h"
#include "registry.h"
#include "vzt.h"
#include "vztdriver.h"

// The control device carries its commands only through ioctl. Read, write, poll, mmap, open and
// release all do nothing and report success.
static ssize_t cow_read(struct file *, char __user *, size_t, loff_t *)
{
    return 0;
}
static ssize_t cow_write(struct file *, const char __user *, size_t, loff_t *)
{
    return 0;
}
static unsigned int cow_poll(struct file *, struct poll_table_struct *)
{
    return 0;
}
static int cow_mmap(struct file *, struct vm_area_struct *)
{
    return 0;
}
static int cow_open(struct inode *, struct file *)
{
    return 0;
}
static int cow_release(struct inode *, struct file *)
{
    return 0;
}

// With owner NULL, an open of the control device holds no reference on the module.
struct file_operations cow_file_opts = {
    .owner = NULL,
    .read = cow_read,
    .write = cow_write,
    .poll = cow_poll,
    .ioctl = cow_ioctl,
    .mmap = cow_mmap,
    .open = cow_open,
    .release = cow_release,
};

static bool copy_record_in(void *kbuf, unsigned long arg, size_t size)
{
    // The record is zeroed before the copy, so it starts from known bytes. The result is true only
    // when every byte came across.
    memset(kbuf, 0, size);
    return copy_from_user(kbuf, (const void __user *)arg, size) == 0;
}

static bool copy_record_out(unsigned long uaddr, const void *kbuf, size_t size)
{
    return copy_to_user((void __user *)uaddr, kbuf, size) == 0;
}

// Returns NULL both when the allocation fails and when the copy from the agent fails. In the
// second case the buffer is freed here.
static struct snap_shot_request *ssr_in(unsigned long arg)
{
    struct snap_shot_request *ssr =
        (struct snap_shot_request *)kmalloc(sizeof(struct snap_shot_request), GFP_KERNEL);
    if (ssr && !copy_record_in(ssr, arg, sizeof(*ssr))) {
        kfree(ssr);
        return NULL;
    }
    return ssr;
}

// The session is started under workLock, and if the reply cannot reach the agent it is ended again
// under the same lock. That way no session keeps running whose id the agent never learned. If the
// wait for the lock is interrupted, no session is started, but the record still goes back with
// active_sessions, and the call returns -1.
static int ioctl_start(unsigned long arg)
{
    struct snap_shot_request *ssr = ssr_in(arg);
    if (!ssr)
        return -1;
    bool locked = down_interruptible(&workLock) == 0;
    struct cow_session *cs = locked ? ioctl_start_vzt_session(ssr) : NULL;
    ssr->active_sessions = session_count;
    bool delivered = copy_record_out(arg, ssr, sizeof(*ssr));
    if (cs && !delivered) {
        end_cow_session(cs);
    }
    if (locked)
        up(&workLock);
    kfree(ssr);
    return cs && delivered ? 0 : -1;
}

// workLock is not taken here because ioctl_stop_vzt_session takes it itself. The record goes back
// to the agent whatever the stop's result, and any nonzero result or a failed copy becomes -1.
static int ioctl_stop(unsigned long arg)
{
    struct snap_shot_request *ssr = ssr_in(arg);
    if (!ssr)
        return -1;
    int ret = ioctl_stop_vzt_session(ssr);
    ssr->active_sessions = session_count;
    bool delivered = copy_record_out(arg, ssr, sizeof(*ssr));
    kfree(ssr);
    return delivered && ret == 0 ? 0 : -1;
}

// The record is copied back only when a session matched. The not-found value 255 passes through as
// it is, and only a failed copy becomes -1.
static int ioctl_device(unsigned long arg)
{
    struct snap_shot_request *ssr = ssr_in(arg);
    if (!ssr)
        return -1;
    int ret = ioctl_get_vzt_device(ssr);
    if (ret == 0 && !copy_record_out(arg, ssr, sizeof(*ssr)))
        ret = -1;
    kfree(ssr);
    return ret;
}

// The record goes back to the agent even when the handler reports 255. The handler's result is
// returned unless that copy fails.
static int ioctl_text(unsigned long arg, int (*handler)(struct get_string *))
{
    struct get_string *gs = (struct get_string *)kmalloc(sizeof(struct get_string), GFP_KERNEL);
    if (!gs)
        return -1;
    if (!copy_record_in(gs, arg, sizeof(*gs))) {
        kfree(gs);
        return -1;
    }
    int ret = handler(gs);
    if (!copy_record_out(arg, gs, sizeof(*gs)))
        ret = -1;
    kfree(gs);
    return ret;
}

static int ioctl_session_list_fixed(unsigned long arg)
{
    // The fixed listing lives on the stack and is copied in first. Entries that no session fills
    // therefore go back as the agent sent them. Copy faults return 1 here, not -1.
    struct session_list ls[SESSION_LIST_FIXED_ENTRIES];
    if (!copy_record_in(ls, arg, sizeof(ls)))
        return 1;
    ioctl_get_session_list(ls, SESSION_LIST_FIXED_ENTRIES);
    return copy_record_out(arg, ls, sizeof(ls)) ? 0 : 1;
}

// The kernel array of a listing or of the change records: size entries, zeroed. NULL, before
// anything is allocated, for a negative size or one whose array does not fit in 32 bits: on i386
// the byte count would wrap to a small buffer that the entries then overrun.
static void *alloc_user_array(int size, size_t entry)
{
    // The check keeps size times entry within 32 bits. With a 64-byte entry, ~0U / 64 is 67108863,
    // so a size of 67108864 is refused, because 67108864 times 64 is 2^32 and would wrap to 0.
    if (size < 0 || (u32)size > (u32)~0U / entry)
        return NULL;
    size_t bytes = (size_t)size * entry;
    void *array = kmalloc(bytes, GFP_KERNEL);
    if (array)
        memset(array, 0, bytes);
    return array;
}

static int ioctl_session_list(unsigned long arg)
{
    struct session_list_request slr;
    if (!copy_record_in(&slr, arg, sizeof(slr)))
        return 1;
    struct session_list *ls =
        (struct session_list *)alloc_user_array(slr.size, sizeof(struct session_list));
    if (!ls)
        return 1;
    ioctl_get_session_list(ls, slr.size);
    // slr.sl is the agent's address for the array. All size entries are copied there, and those no
    // session filled go back zeroed from alloc_user_array.
    bool delivered = copy_record_out(slr.sl, ls, (size_t)slr.size * sizeof(struct session_list));
    kfree(ls);
    return delivered ? 0 : 1;
}

static int ioctl_changed_records(unsigned long arg)
{
    struct change_recrod_request crr;
    if (!copy_record_in(&crr, arg, sizeof(crr)))
        return -1;
    struct change_record_usr *cru =
        (struct change_record_usr *)alloc_user_array(crr.size, sizeof(struct change_record_usr));
    if (!cru)
        return -1;
    // Both the request record and the array are copied back. A fault in either one calls
    // error_all_cts and returns -1, whatever ioctl_get_changed_records returned.
    int ret = ioctl_get_changed_records(&crr, cru);
    bool failed = false;
    if (!copy_record_out(arg, &crr, sizeof(crr))) {
        printk("<3>%s: ERROR: failed to copy crr to user space, change tracking is now being "
               "disabled.\n",
               VZT_NAME);
        failed = true;
    }
    if (!copy_record_out(crr.cru, cru, (size_t)crr.size * sizeof(struct change_record_usr))) {
        printk("<3>%s: ERROR: failed to copy cru to user space, change tracking is now being "
               "disabled.\n",
               VZT_NAME);
        failed = true;
    }
    kfree(cru);
    if (failed) {
        error_all_cts();
        return -1;
    }
    return ret;
}

static int ioctl_version(unsigned long arg)
{
    struct version_info vi;
    ioctl_get_version(&vi);
    if (!copy_record_out(arg, &vi, sizeof(vi))) {
        printk("<3>%s: ERROR: failed to copy version info to user space.\n", VZT_NAME);
        return 1;
    }
    return 0;
}

static int ioctl_session_count(unsigned long arg)
{
    int count = ioctl_get_session_list_count();
    return copy_record_out(arg, &count, sizeof(count)) ? 0 : 1;
}

// Results differ by command. Start, stop, device, the text queries, changed records and unknown
// commands fail with -1, while the listings, the version and the count fail with 1. Unblock and
// error_all_cts always return 0, and unload returns what vzt_unload returns.
int cow_ioctl(struct inode *, struct file *, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case IOCTL_START_VZT_SESSION:
        return ioctl_start(arg);
    case IOCTL_STOP_VZT_SESSION:
        return ioctl_stop(arg);
    case IOCTL_GET_SESSION_LIST_FIXED:
        return ioctl_session_list_fixed(arg);
    case IOCTL_GET_VZT_DEVICE:
        return ioctl_device(arg);
    case IOCTL_GET_REAL_DEVICE_PATH:
        return ioctl_text(arg, ioctl_get_real_device_path);
    case IOCTL_GET_BACKING_FILE:
        return ioctl_text(arg, ioctl_get_backing_file);
    case IOCTL_GET_SESSION_ERROR:
        return ioctl_text(arg, ioctl_get_session_error);
    case IOCTL_GET_CHANGED_RECORDS:
        return ioctl_changed_records(arg);
    case IOCTL_UNBLOCK_CHANGED_RECORDS:
        unblock_changed_records();
        return 0;
    case IOCTL_LIST_LOCKS:
        return ioctl_list_locks();
    case IOCTL_GET_VERSION:
        return ioctl_version(arg);
    case IOCTL_GET_SESSION_LIST:
        return ioctl_session_list(arg);
    case IOCTL_GET_SESSION_LIST_COUNT:
        return ioctl_session_count(arg);
    case IOCTL_VZT_UNLOAD:
        return vzt_unload();
    case IOCTL_ERROR_ALL_CTS:
        error_all_cts();
        return 0;
    default:
        printk("<3>%s: ERROR: ioctl command not found.\n", VZT_NAME);
        return -1;
    }
}
