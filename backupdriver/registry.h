#pragma once

// The registry of running sessions, and the matching of origin requests to them.
// session_list_lock guards the list (and the change-tracking registry); changes of the list are
// also made under the ioctl entry's big kernel lock, on which the query commands rely.
#include <linux/types.h>
#include <linux/list.h>
#include <asm/semaphore.h>

#include "session.h"

struct bio;

extern struct list_head session_list_head;
extern int session_count;
extern struct semaphore session_list_lock;

// Adds a session to the list, or takes it off, under session_list_lock.
void list_session(struct cow_session *cs);
void unlist_session(struct cow_session *cs);
struct cow_session *find_session(int id);
int get_cow_session_count(void);

// One origin request's counted reference to a session.
struct session_node {
    struct cow_session *cs;
    struct list_head list;
};

void check_bio(struct bio *bio);
struct session_node *get_session_node(struct cow_session *cs);
void put_session_node(struct session_node *node);
// Takes a node of every live session whose partition holds the request's first sector; the
// caller holds session_list_lock.
u64 get_cow_sessions(struct bio *bio, struct list_head *nodes);
void put_cow_sessions(struct list_head *nodes);
struct cow_session *get_cow_session(struct bio *bio);
int get_session_and_chunk(struct bio *bio, struct cow_session **csp, sector_t *chunk);
