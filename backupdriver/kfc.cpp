// Backing-file I/O from kernel context. Each function lifts the task's address limit to the
// kernel's around the file operation, so the filesystem takes kernel addresses for the name
// and the data, and puts it back before it returns.
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/bio.h>
#include <linux/highmem.h>
#include <linux/sched.h>
#include <asm/uaccess.h>

#include "kfc.h"
#include "vzt.h"

#define BACKING_FILE_FLAGS (O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE)
static_assert(BACKING_FILE_FLAGS == 0x8242, "the i386 open flags of a backing file");

struct file *kernel_open_file(const char *file_name)
{
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    struct file *file = filp_open(file_name, BACKING_FILE_FLAGS, 0);
    set_fs(old_fs);
    return IS_ERR(file) ? NULL : file;
}

void kernel_close_file(struct file *file)
{
    if (!file)
        return;
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    filp_close(file, current->files);
    set_fs(old_fs);
}

ssize_t buf_to_file_f_op(int rw, struct file *file, void *m_buf, loff_t pos, ssize_t s)
{
    loff_t at = pos;
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    ssize_t done = rw ? file->f_op->write(file, (const char __user *)m_buf, s, &at)
                      : file->f_op->read(file, (char __user *)m_buf, s, &at);
    set_fs(old_fs);
    if (done == s)
        return s;
    printk("<3>%s: ERROR: An error occurred while writing to file: offset %llu, length %i\n",
           VZT_NAME, (unsigned long long)pos, (int)s);
    return done <= 0 ? done : -EIO;
}

ssize_t bvec_to_file_f_op(int rw, struct file *file, struct bio_vec *bvec, loff_t pos)
{
    char *mapped = (char *)kmap(bvec->bv_page);
    ssize_t ret = buf_to_file_f_op(rw, file, mapped + bvec->bv_offset, pos, bvec->bv_len);
    kunmap(bvec->bv_page);
    return ret;
}
