// The session record's failure mark and user count.
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/compiler.h>
#include <linux/spinlock.h>

#include <linux/fs.h>

#include "session.h"
#include "disks.h"

// The failure texts of every session are written and read whole under one lock: the agent reads
// one reason, the latest, never a mix of two given at once nor the start of one being written.
// Failures are rare, and the agent reads a text now and then.
static DEFINE_SPINLOCK(session_error_lock);

// The failure mark. The flag goes first: the session is failed from then on, whatever its text
// reads yet.
void invalidate_session(struct cow_session *cs, const char *reason)
{
    if (!cs)
        return;
    unsigned long flags;
    spin_lock_irqsave(&session_error_lock, flags);
    WRITE_ONCE(cs->error, 1);
    // The reason, cut to the field and zero-padded to its end.
    size_t n = strnlen(reason, SESSION_ERROR_TEXT);
    memcpy(cs->errorMsg, reason, n);
    memset(cs->errorMsg + n, 0, SESSION_ERROR_TEXT - n);
    spin_unlock_irqrestore(&session_error_lock, flags);
}

void read_session_error(struct cow_session *cs, char *text)
{
    unsigned long flags;
    spin_lock_irqsave(&session_error_lock, flags);
    memcpy(text, cs->errorMsg, SESSION_ERROR_TEXT);
    spin_unlock_irqrestore(&session_error_lock, flags);
}

void fail_replaced_origin(struct cow_session *cs)
{
    if (test_and_set_bit(0, &cs->origin_lost))
        return;
    printk("<3>%s: ERROR: the origin disk (%d,%d) of session vzt%d was replaced.\n", VZT_NAME,
           MAJOR(cs->dev), MINOR(cs->dev), session_id(cs));
    invalidate_session(cs, "ORIGIN DISK REPLACED");
}

struct gendisk *origin_disk(struct cow_session *cs)
{
    return cs->bdev->bd_disk;
}

int origin_replaced(struct cow_session *cs)
{
    if (!disk_removed(origin_disk(cs)))
        return 0;
    fail_replaced_origin(cs);
    return 1;
}

int session_id(struct cow_session *cs)
{
    return READ_ONCE(cs->clone_id);
}

int is_error(struct cow_session *cs)
{
    return READ_ONCE(cs->error) != 0;
}
int not_valid_session(struct cow_session *cs)
{
    return READ_ONCE(cs->error) != 0;
}
int is_shutdown(struct cow_session *cs)
{
    return atomic_read(&cs->sd) != 0;
}
int is_valid_session(struct cow_session *cs)
{
    return atomic_read(&cs->sd) == 0 && READ_ONCE(cs->error) == 0;
}

void set_marker(struct cow_session *cs, sector_t debug_info::*marker, sector_t value)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->debug_lock, flags);
    cs->debug_info->*marker = value;
    spin_unlock_irqrestore(&cs->debug_lock, flags);
}

void read_markers(struct cow_session *cs, struct debug_info *copy)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->debug_lock, flags);
    *copy = *cs->debug_info;
    spin_unlock_irqrestore(&cs->debug_lock, flags);
}

void inc_users(struct cow_session *cs)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->users_lock, flags);
    cs->cs_users++;
    spin_unlock_irqrestore(&cs->users_lock, flags);
}

void dec_users(struct cow_session *cs)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->users_lock, flags);
    if (cs->cs_users > 0)
        cs->cs_users--;
    spin_unlock_irqrestore(&cs->users_lock, flags);
}

u64 get_users(struct cow_session *cs)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->users_lock, flags);
    u64 users = cs->cs_users;
    spin_unlock_irqrestore(&cs->users_lock, flags);
    return users;
}
