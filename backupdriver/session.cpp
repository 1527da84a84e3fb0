// The session record's failure mark and user count.
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/compiler.h>

#include "session.h"

// The failure mark. The flag goes first: the session is failed from then on, whatever its text
// reads yet.
void invalidate_session(struct cow_session *cs, const char *reason)
{
    if (!cs)
        return;
    WRITE_ONCE(cs->error, 1);
    // The reason, cut to the field and zero-padded to its end. The agent may read the text while
    // it is written, so each byte is stored on its own.
    size_t n = strnlen(reason, SESSION_ERROR_TEXT);
    for (size_t i = 0; i < SESSION_ERROR_TEXT; i++)
        WRITE_ONCE(cs->errorMsg[i], i < n ? reason[i] : 0);
}

void read_session_error(struct cow_session *cs, char *text)
{
    for (size_t i = 0; i < SESSION_ERROR_TEXT; i++)
        text[i] = READ_ONCE(cs->errorMsg[i]);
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
