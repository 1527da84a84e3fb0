#pragma once

// One facility for every failure the driver must survive. A rule makes calls of one kind fail:
// the next `count` calls, or only the `nth` call from now (1 = the next one). A rule may be
// narrowed to a name (a slab cache's name, a chrdev major as text, a file path).
#include <string>

namespace ksim
{

enum class fault_kind {
    kmalloc,
    vmalloc,
    slab,            // kmem_cache_alloc; name = the cache's name
    slab_create,     // kmem_cache_create; name = the cache's name
    pages,           // alloc_pages
    mempool,         // mempool_create, and mempool_alloc without __GFP_WAIT
    bio,             // bio_alloc
    register_chrdev, // name = the major as text, or empty for any
    register_blkdev,
    copy_to_user,
    copy_from_user,
    kernel_thread,
    filp_open,  // name = the path
    file_read,  // the backing file's read operation fails with -EIO
    file_write, // the backing file's write operation fails with -EIO
    file_short_read,
    file_short_write,
    file_writeback, // writing back a page of the file fails; name = the path it was opened by
    bdget,
    alloc_disk,
    blk_alloc_queue,
    // A pause point only (no rule fails it): generic_make_request between reading a queue's
    // make_request_fn and calling it; name = the disk's name. A task paused there has not passed
    // a quiescent state, as a CPU busy in that stretch has not.
    make_request_call,
    // A pause point only: complete_all before it signals the completion (no name). A task paused
    // there has done all it did before signalling, and its completion is still unsignalled.
    complete_all,
    count_
};

// Fails the next `count` calls of `kind` (matching `name` when it is not empty).
void fail_next(fault_kind kind, int count = 1, const std::string &name = {});
// Fails only the nth matching call from now.
void fail_nth(fault_kind kind, int nth, const std::string &name = {});
// Removes every rule.
void clear_faults();
// How many calls of `kind` failed because of a rule since the last clear.
int faults_hit(fault_kind kind);

// Pauses the next matching call of `kind`: it waits, in the calling task, until release_paused,
// and then goes on as any call does (failing if a rule says so). A test stops a task at a point
// of the driver's path this way, to run something else while it stands there.
void pause_next(fault_kind kind, const std::string &name = {});
// Calls waiting now.
int paused_calls();
// Calls of `kind` waiting now (matching `name` when it is not empty).
int paused_calls(fault_kind kind, const std::string &name = {});
// Lets every waiting call go on. clear_faults releases them too.
void release_paused();
// Lets the waiting calls of `kind` go on (matching `name` when it is not empty), the others wait
// on: a test orders tasks paused at different points this way.
void release_paused(fault_kind kind, const std::string &name = {});
// Fails the bytes [offset, offset + length) of the file opened by `path` from kernel context, as
// a medium with a bad spot: a read or write that reaches into them moves the bytes before them
// and stops there (a short transfer), one that starts inside them fails with -EIO. Each such
// transfer counts as a hit of file_read or file_write. clear_faults removes it.
void fail_file_range(const std::string &path, long long offset, long long length);

// Called by the platform at each fault point; true when this call must fail.
bool should_fail(fault_kind kind, const char *name = nullptr);
// Called by the platform at a point where a call can be paused but not failed.
void pause_point(fault_kind kind, const char *name = nullptr);
// Called by the file operations: how many of the `count` bytes at `pos` of the file opened by
// `path` come before a failing range (count when none is in the way).
size_t file_bytes_before_fault(fault_kind kind, const char *path, long long pos, size_t count);

} // namespace ksim
