// The commands on the sessions. The queries take no lock of their own: every change of the
// session list is made under the ioctl entry's big kernel lock, which they run under.
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/string.h>
#include <asm/semaphore.h>

#include "commands.h"
#include "clone.h"
#include "lifecycle.h"
#include "registry.h"
#include "session_maps.h"
#include "session_new.h"

// Compares at most the field's size in bytes, so two names that agree over that whole length count
// as the same backing file even if the agent's string runs on past it.
static bool same_backing_file(struct cow_session *cs, const char *backing_file)
{
    return strncmp(cs->other_info->backing_file, backing_file,
                   sizeof(cs->other_info->backing_file)) == 0;
}

// Refuses a start once shutdown_requested is 1, or when a listed session already writes to the
// same backing file, in which case ssr->id is set to -2 before NULL is returned. On success the
// record gets the new session's id and its freeze times, and the session itself is returned.
struct cow_session *ioctl_start_vzt_session(struct snap_shot_request *ssr)
{
    if (atomic_read(&shutdown_requested) == 1) {
        printk("<3>%s: ERROR: Driver is currently not accepting new Tarnwick sessions request.\n",
               VZT_NAME);
        return NULL;
    }
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list)
    {
        if (same_backing_file(cs, ssr->backing_file)) {
            ssr->id = -2;
            printk("<3>%s: ERROR: Backing file `%s' is already in use by another active session.\n",
                   VZT_NAME, ssr->backing_file);
            return NULL;
        }
    }
    cs = new_cow_session(ssr);
    if (!cs) {
        printk("<3>%s: ERROR: could not create new session for device:(%d,%d).\n", VZT_NAME,
               ssr->major, ssr->minor);
        return NULL;
    }
    printk("<6>%s: INFO: starting new session on device:(%d,%d).\n", VZT_NAME, MAJOR(cs->dev),
           MINOR(cs->dev));
    // A session that was created but failed to start is stopped and then put before NULL is
    // returned, so the caller never sees it.
    if (start_cow_session(cs) != 0) {
        printk("<3>%s: ERROR: could not start new session for device:(%d,%d).\n", VZT_NAME,
               MAJOR(cs->dev), MINOR(cs->dev));
        stop_cow_session(cs);
        put_cow_session(cs);
        return NULL;
    }
    printk("<6>%s: INFO: session started for device:(%d,%d) with session id: vzt%d\n", VZT_NAME,
           MAJOR(cs->dev), MINOR(cs->dev), cs->clone_id);
    ssr->id = cs->clone_id;
    ssr->time = cs->snap_info->snap_time;
    ssr->sec_get_freez = cs->snap_info->sec_get_freez;
    ssr->nsec_get_freez = cs->snap_info->nsec_get_freez;
    ssr->sec_froze = cs->snap_info->sec_froze;
    ssr->nsec_froze = cs->snap_info->nsec_froze;
    return cs;
}

// Takes workLock itself, and returns 1 without waiting further if interrupted. An id that matches
// no session changes nothing and returns 0. The safe walk reads the next entry before the body
// runs, so the loop goes on even if end_cow_session unlinks or frees cs.
int ioctl_stop_vzt_session(struct snap_shot_request *ssr)
{
    if (down_interruptible(&workLock))
        return 1;
    int result = 0;
    struct cow_session *cs, *next;
    list_for_each_entry_safe(cs, next, &session_list_head, list)
    {
        if (cs->clone_id != ssr->id)
            continue;
        // From here on the device cannot be opened, unless it is open (mounted, say) already.
        if (close_replica_to_opens(ssr->id)) {
            printk("<3>%s: ERROR: Can not stop mounted vzt session vzt%d, please unmount and try "
                   "again.\n",
                   VZT_NAME, ssr->id);
            up(&workLock);
            return 1;
        }
        printk("<6>%s: INFO: stopping vzt session vzt%d.\n", VZT_NAME, ssr->id);
        // The reply names the backing file of the session being stopped; when no session matches,
        // the agent's own text goes back unchanged.
        strcpy(ssr->backing_file, cs->other_info->backing_file);
        // The agent stops a session when it is done with its image: a session whose disk has
        // gone is stopped all the same, and the stop says that its image was not the disk's.
        if (origin_replaced(cs))
            result = 1;
        end_cow_session(cs);
        printk("<6>%s: INFO: vzt session vzt%d stopped.\n", VZT_NAME, ssr->id);
    }
    up(&workLock);
    return result;
}

// Answers with the first session whose origin numbers match. When none matches it returns 255, the
// same not-found value the text queries use.
int ioctl_get_vzt_device(struct snap_shot_request *ssr)
{
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list)
    {
        if (MAJOR(cs->dev) == (unsigned)ssr->major && MINOR(cs->dev) == (unsigned)ssr->minor) {
            ssr->id = cs->clone_id;
            return 0;
        }
    }
    return 255;
}

// The pointer to member picks which 4096-byte text field of the session's other_info is copied, so
// one helper serves every text query. It returns 255 when no session has gs->id.
static int copy_session_text(struct get_string *gs, char (other_info::*text)[4096])
{
    struct cow_session *cs = find_session(gs->id);
    if (!cs)
        return 255;
    strcpy(gs->string, cs->other_info->*text);
    return 0;
}

int ioctl_get_real_device_path(struct get_string *gs)
{
    return copy_session_text(gs, &other_info::device_path);
}

// Copies the session's backing_device text.
int ioctl_get_backing_file(struct get_string *gs)
{
    return copy_session_text(gs, &other_info::backing_device);
}

// origin_replaced is called for its effect on the session, and its result is dropped, before the
// error text is read. With no session, the string is zeroed before "NO ERROR" is written, so its
// tail goes back to the agent as zeros.
int ioctl_get_session_error(struct get_string *gs)
{
    struct cow_session *cs = find_session(gs->id);
    if (cs) {
        origin_replaced(cs);
        read_session_error(cs, gs->string);
    } else {
        memset(gs->string, 0, sizeof(gs->string));
        strcpy(gs->string, "NO ERROR");
    }
    return 0;
}

// Fills at most size entries in list order and always returns 0. Entries past the number of
// sessions keep whatever the caller put there. With three sessions and size 2, only the first two
// are reported.
int ioctl_get_session_list(struct session_list *ls, int size)
{
    int n = 0;
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list)
    {
        if (n >= size)
            break;
        struct session_list *e = &ls[n++];
        e->id = cs->clone_id;
        e->time = cs->snap_info->snap_time;
        e->changed_blocks = get_chunk_pos(cs);
        e->block_size = (vzt_ulong)cs->chunk_size;
        e->sec_get_freez = cs->snap_info->sec_get_freez;
        e->nsec_get_freez = cs->snap_info->nsec_get_freez;
        e->sec_froze = cs->snap_info->sec_froze;
        e->nsec_froze = cs->snap_info->nsec_froze;
        e->mode = cs->mode;
        origin_replaced(cs);
        e->error = is_error(cs);
    }
    return 0;
}

int ioctl_get_session_list_count(void)
{
    return get_cow_session_count();
}

void ioctl_get_version(struct version_info *vi)
{
    vi->major = VZT_VERSION_MAJOR;
    vi->minor = VZT_VERSION_MINOR;
    vi->maint = VZT_VERSION_MAINT;
    vi->build = VZT_VERSION_BUILD;
}

// A semaphore that a probe cannot take counts as held.
static int probe_held(struct semaphore *sem)
{
    // down_trylock returns nonzero when it cannot take the semaphore. One that is taken here is
    // released at once, so the probe leaves the lock as it found it.
    if (down_trylock(sem))
        return 1;
    up(sem);
    return 0;
}

static void list_chunk_locks(struct cow_session *cs)
{
    // hash_mask is the highest index, so the loop is inclusive: a mask of 1023 visits chunks 0 to
    // 1023. Each entry found is put again after the probe.
    for (u64 chunk = 0; chunk <= cs->chunk_table.hash_mask; chunk++) {
        struct if_chunk *ic = get_and_inc_if(cs, chunk);
        if (!ic)
            continue;
        int r = probe_held(&ic->real_lock);
        int v = probe_held(&ic->vert_lock);
        // created is set before the entry is published; the counters may move meanwhile.
        if (r || v)
            printk("<3>%s: ERROR: Found IF for chunk %llu - count: %u, r: %d, v: %d, created: %d, "
                   "real_free: %d, processed: %d, real_thread_free, %d \n",
                   VZT_NAME, (unsigned long long)ic->chunk, (unsigned)atomic_read(&ic->count), r, v,
                   ic->created, READ_ONCE(ic->real_free), atomic_read(&ic->processed),
                   READ_ONCE(ic->real_thread_free));
        put_and_dec_if(cs, ic);
    }
}

// Prints diagnostics only, at error level, and always returns 0.
int ioctl_list_locks(void)
{
    printk("<3>%s: ERROR: -- LISTING LOCKS --\n", VZT_NAME);
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list)
    {
        struct debug_info markers;
        struct debug_info *d = &markers;
        // The markers are copied into a local record first, and all the printing then reads from
        // that copy.
        read_markers(cs, d);
        printk("<3>%s: ERROR: Lock list for session %p id: %d with %u chunks.\n", VZT_NAME,
               (void *)cs, cs->clone_id, cs->chunk_table.hash_mask + 1);
        printk("<3>%s: ERROR: cow_write_thread:  working: %llu, virt_lock: %llu, file_lock: "
               "%llu\n",
               VZT_NAME, (unsigned long long)d->cow_write_thread_working,
               (unsigned long long)d->cow_write_thread_has_virt_lock,
               (unsigned long long)d->cow_write_thread_has_file_lock);
        printk("<3>%s: ERROR: cow_virtual_thread: working: %llu, virt_lock: %llu, file_lock: "
               "%llu, in: %llu, out: %llu\n",
               VZT_NAME, (unsigned long long)d->cow_virtual_thread_working,
               (unsigned long long)d->cow_virtual_thread_has_virt_lock,
               (unsigned long long)d->cow_virtual_thread_has_file_lock,
               (unsigned long long)d->virt_in, (unsigned long long)d->virt_out);
        list_chunk_locks(cs);
    }
    return 0;
}
