// Read holds, in a per-session tree under write_list_lock.
#include <linux/kernel.h>
#include <linux/spinlock.h>
#include <linux/completion.h>

#include "read_hold.h"
#include "trees.h"

// A hold leaves the tree, and the session's count of holds, once; the node may outlive it.
static void remove_hold(struct cow_session *cs, struct rb_wl *rbwl)
{
    if (!rbwl->intree)
        return;
    rb_erase(&rbwl->node, &cs->write_locks);
    rbwl->intree = 0;
    atomic_dec(&cs->read_holds);
}

struct rb_wl *take_read_hold(struct cow_session *cs, u64 chunk)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->write_list_lock, flags);
    struct rb_wl *rbwl = rb_serach_wl(&cs->write_locks, chunk);
    if (rbwl)
        rbwl->reads++;
    spin_unlock_irqrestore(&cs->write_list_lock, flags);
    if (rbwl)
        return rbwl;
    rbwl = alloc_rb_wl();
    if (!rbwl)
        return NULL;
    rbwl->n = chunk;
    rbwl->reads = 1;
    rbwl->writes = 0;
    init_completion(&rbwl->done);
    spin_lock_irqsave(&cs->write_list_lock, flags);
    rb_instert_wl(&cs->write_locks, rbwl);
    rbwl->intree = 1;
    atomic_inc(&cs->read_holds);
    spin_unlock_irqrestore(&cs->write_list_lock, flags);
    return rbwl;
}

void release_read_hold(struct cow_session *cs, struct rb_wl *rbwl)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->write_list_lock, flags);
    // The last reader takes the hold out of the tree, so that no writer registers on it any
    // more, but keeps its count until `done` is signalled: a writer that gives up without
    // waiting then finds a reader still there and leaves the record to it.
    bool last = rbwl->reads == 1;
    bool writers = rbwl->writes != 0;
    if (last)
        remove_hold(cs, rbwl);
    else
        rbwl->reads--;
    spin_unlock_irqrestore(&cs->write_list_lock, flags);
    if (!last)
        return;
    complete_all(&rbwl->done);
    if (writers) {
        spin_lock_irqsave(&cs->write_list_lock, flags);
        rbwl->reads = 0;
        bool unused = rbwl->writes == 0;
        spin_unlock_irqrestore(&cs->write_list_lock, flags);
        if (!unused)
            return; // the last writer frees it
    }
    put_rbwl(rbwl);
}

struct rb_wl *register_writer_on_hold(struct cow_session *cs, u64 chunk)
{
    // The usual rewrite: no virtual-device read in flight on the session at all.
    if (atomic_read(&cs->read_holds) == 0)
        return NULL;
    unsigned long flags;
    spin_lock_irqsave(&cs->write_list_lock, flags);
    struct rb_wl *rbwl = rb_serach_wl(&cs->write_locks, chunk);
    if (rbwl)
        rbwl->writes++;
    spin_unlock_irqrestore(&cs->write_list_lock, flags);
    return rbwl;
}

void drop_writer_on_hold(struct cow_session *cs, struct rb_wl *rbwl)
{
    unsigned long flags;
    spin_lock_irqsave(&cs->write_list_lock, flags);
    rbwl->writes--;
    bool unused = rbwl->reads == 0 && rbwl->writes == 0;
    if (unused)
        remove_hold(cs, rbwl);
    spin_unlock_irqrestore(&cs->write_list_lock, flags);
    if (unused)
        put_rbwl(rbwl);
}

void release_writer_on_hold(struct cow_session *cs, struct rb_wl *rbwl)
{
    wait_for_completion(&rbwl->done);
    drop_writer_on_hold(cs, rbwl);
}
