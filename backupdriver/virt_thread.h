#pragma once

// The virtual thread: moves data between the backing file and the virtual device's requests for
// chunks whose copies are written, and completes the requests.
struct cow_session;
struct file_copy;

int virt_file_io_thread(void *data);
// Moves one request part between its pages and the chunk's slot in the backing file.
void io_on_chunk(struct cow_session *cs, struct file_copy *fc);
