#pragma once

// The backing file, read and written from kernel context.
#include <linux/types.h>

struct file;
struct bio_vec;

struct file *kernel_open_file(const char *file_name);
void kernel_close_file(struct file *file);
ssize_t buf_to_file_f_op(int rw, struct file *file, void *m_buf, loff_t pos, ssize_t s);
// The same transfer without a word on failure: what the file's operation returned.
ssize_t file_transfer(int rw, struct file *file, void *m_buf, loff_t pos, ssize_t s);
ssize_t bvec_to_file_f_op(int rw, struct file *file, struct bio_vec *bvec, loff_t pos);
// Writes back what was written to the file and waits for it: 0 once it is all on the file's
// device, or the error its writeback met since the last wait.
int kernel_sync_file(struct file *file);
