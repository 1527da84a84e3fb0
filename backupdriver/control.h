#pragma once

// The control device (character major 120, "vztdriver"): its file operations, whose ioctl entry
// serves the agent's fifteen commands.
#include <linux/fs.h>

extern struct file_operations cow_file_opts;

int cow_ioctl(struct inode *ino, struct file *file, unsigned int cmd, unsigned long arg);
