#pragma once

// Starting and stopping sessions, and the shutdown step. workLock serialises them.
#include <linux/time.h>
#include <asm/atomic.h>
#include <asm/semaphore.h>

#include "session.h"

extern struct semaphore workLock;
// Set by the shutdown step: no session is started after it.
extern atomic_t shutdown_requested;

int start_cow_session(struct cow_session *cs);
int stop_cow_session(struct cow_session *cs);
// Stops the session, unlinks it and frees it: how every running session ends.
void end_cow_session(struct cow_session *cs);
void stop_all_cow_sessions(void);
// Unlinks and frees every session; they are stopped.
void put_all_cow_sessions(void);
// The shutdown step: stops and frees every session, releases the change tracking and flushes its
// records.
int vzt_unload(void);
void calcTimeDiff(struct timespec *start, struct timespec *end, struct timespec *timeDiff);
