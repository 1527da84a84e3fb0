#pragma once

// Building a session record from a start request, and freeing it with all it owns.
#include "session.h"

struct snap_shot_request;

struct cow_session *alloc_cow_session(void);
// The session built for the request, or NULL after a message saying what failed.
struct cow_session *new_cow_session(struct snap_shot_request *ssr);
// Frees the session and everything it owns; accepts NULL.
void put_cow_session(struct cow_session *cs);
