#pragma once

// The copy thread: writes queued chunk copies into the session's backing file in batches.
int cow_write_thread(void *data);
