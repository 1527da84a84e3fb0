#pragma once

// The records the backup agent exchanges with the control device, and the command numbers.
// Layouts are those of i386 (int, unsigned long and pointers 4 bytes, 64-bit members aligned to
// 4) on any host: pointers travel as 32-bit user addresses.
#include <stddef.h>
#include <stdint.h>

#include <asm/ioctl.h>

#define VZT_DEVICE_MAJOR 120
#define VZT_DEVICE_NAME "vztdriver"
#define VZT_IOC_MAGIC '*'

#define VZT_VERSION_MAJOR 4
#define VZT_VERSION_MINOR 0
#define VZT_VERSION_MAINT 1
#define VZT_VERSION_BUILD 9490

typedef int32_t vzt_int;
typedef uint32_t vzt_ulong;                           // unsigned long on i386
// aligned(4) on the typedef lowers a 64-bit member's alignment. In change_record_usr, start_sector
// follows two 16-bit fields and sits at offset 4 instead of 8, so the record is 20 bytes rather
// than 24.
typedef uint64_t vzt_u64 __attribute__((aligned(4))); // 64-bit members align to 4 on i386
typedef uint32_t vzt_uptr;                            // a user-space pointer on i386

// The start, stop and get-device commands all carry this record, so all three share the same
// 12592-byte size.
struct snap_shot_request {
    vzt_int id;
    vzt_int major;
    vzt_int minor;
    vzt_int mode;
    vzt_int active_sessions;
    char device_name[256];
    char device_path[4096];
    char backing_file[4096];
    char backing_dev[4096];
    vzt_ulong time;
    vzt_u64 bfree;
    vzt_ulong sec_get_freez;
    vzt_ulong nsec_get_freez;
    vzt_ulong sec_froze;
    vzt_ulong nsec_froze;
};

struct session_list {
    vzt_int id;
    vzt_ulong time;
    vzt_u64 changed_blocks;
    vzt_ulong block_size;
    vzt_ulong sec_get_freez;
    vzt_ulong nsec_get_freez;
    vzt_ulong sec_froze;
    vzt_ulong nsec_froze;
    vzt_int mode;
    vzt_int error;
};

struct get_string {
    vzt_int id;
    char string[4096];
};

// Pairs a size with sl, the user address of session_list records.
struct session_list_request {
    vzt_int size;
    vzt_uptr sl; // struct session_list *
};

struct change_recrod_request {
    vzt_int size;
    vzt_int tracking;
    vzt_int inqueue;
    vzt_uptr cru; // struct change_record_usr *
};

struct change_record_usr {
    uint16_t major;
    uint16_t minor;
    vzt_u64 start_sector;
    vzt_u64 num_sectors;
};

struct version_info {
    vzt_u64 major;
    vzt_u64 minor;
    vzt_u64 maint;
    vzt_u64 build;
};

#define SESSION_LIST_FIXED_ENTRIES 16

// _IOW puts the write direction in the top bits, the record size in the 14 bits from bit 16, then
// the magic and the number. For the start command: 0x40000000 | 12592 << 16 (0x3130) | '*' << 8
// (0x2a) | 21 (0x15) = 0x71302a15. A record must stay under 16384 bytes to fit the size field.
#define IOCTL_START_VZT_SESSION _IOW(VZT_IOC_MAGIC, 21, struct snap_shot_request)
#define IOCTL_STOP_VZT_SESSION _IOW(VZT_IOC_MAGIC, 22, struct snap_shot_request)
#define IOCTL_GET_SESSION_LIST_FIXED _IOW(VZT_IOC_MAGIC, 23, struct session_list)
#define IOCTL_GET_VZT_DEVICE _IOW(VZT_IOC_MAGIC, 25, struct snap_shot_request)
#define IOCTL_GET_REAL_DEVICE_PATH _IOW(VZT_IOC_MAGIC, 26, struct get_string)
#define IOCTL_GET_BACKING_FILE _IOW(VZT_IOC_MAGIC, 27, struct get_string)
#define IOCTL_GET_SESSION_ERROR _IOW(VZT_IOC_MAGIC, 28, struct get_string)
#define IOCTL_GET_CHANGED_RECORDS _IOW(VZT_IOC_MAGIC, 29, struct change_recrod_request)
#define IOCTL_UNBLOCK_CHANGED_RECORDS _IOW(VZT_IOC_MAGIC, 30, vzt_int)
#define IOCTL_LIST_LOCKS _IOW(VZT_IOC_MAGIC, 31, vzt_int)
#define IOCTL_GET_VERSION _IOW(VZT_IOC_MAGIC, 32, uint64_t)
#define IOCTL_GET_SESSION_LIST _IOW(VZT_IOC_MAGIC, 33, struct session_list_request)
#define IOCTL_GET_SESSION_LIST_COUNT _IOW(VZT_IOC_MAGIC, 34, vzt_int)
#define IOCTL_VZT_UNLOAD _IOW(VZT_IOC_MAGIC, 35, vzt_int)
#define IOCTL_ERROR_ALL_CTS _IOW(VZT_IOC_MAGIC, 36, vzt_int)

#ifdef __cplusplus
// The layouts are an interface format: every size and offset is pinned.
#define VZT_PIN(type, member, off) static_assert(offsetof(type, member) == (off), #type "." #member)

// 12592 is five 4-byte ints (20), one 256-byte and three 4096-byte strings (12544), time (4),
// bfree (8) and four 4-byte times (16).
static_assert(sizeof(struct snap_shot_request) == 12592);
VZT_PIN(snap_shot_request, id, 0);
VZT_PIN(snap_shot_request, major, 4);
VZT_PIN(snap_shot_request, minor, 8);
VZT_PIN(snap_shot_request, mode, 12);
VZT_PIN(snap_shot_request, active_sessions, 16);
VZT_PIN(snap_shot_request, device_name, 20);
VZT_PIN(snap_shot_request, device_path, 276);
VZT_PIN(snap_shot_request, backing_file, 4372);
VZT_PIN(snap_shot_request, backing_dev, 8468);
VZT_PIN(snap_shot_request, time, 12564);
VZT_PIN(snap_shot_request, bfree, 12568);
VZT_PIN(snap_shot_request, sec_get_freez, 12576);
VZT_PIN(snap_shot_request, nsec_get_freez, 12580);
VZT_PIN(snap_shot_request, sec_froze, 12584);
VZT_PIN(snap_shot_request, nsec_froze, 12588);

static_assert(sizeof(struct session_list) == 44);
VZT_PIN(session_list, id, 0);
VZT_PIN(session_list, time, 4);
VZT_PIN(session_list, changed_blocks, 8);
VZT_PIN(session_list, block_size, 16);
VZT_PIN(session_list, sec_get_freez, 20);
VZT_PIN(session_list, nsec_get_freez, 24);
VZT_PIN(session_list, sec_froze, 28);
VZT_PIN(session_list, nsec_froze, 32);
VZT_PIN(session_list, mode, 36);
VZT_PIN(session_list, error, 40);

static_assert(sizeof(struct get_string) == 4100);
VZT_PIN(get_string, id, 0);
VZT_PIN(get_string, string, 4);

static_assert(sizeof(struct session_list_request) == 8);
VZT_PIN(session_list_request, size, 0);
VZT_PIN(session_list_request, sl, 4);

static_assert(sizeof(struct change_recrod_request) == 16);
VZT_PIN(change_recrod_request, size, 0);
VZT_PIN(change_recrod_request, tracking, 4);
VZT_PIN(change_recrod_request, inqueue, 8);
VZT_PIN(change_recrod_request, cru, 12);

// Two 16-bit numbers and two 4-aligned 64-bit counts give 4 + 8 + 8 = 20 bytes, with no padding.
static_assert(sizeof(struct change_record_usr) == 20);
VZT_PIN(change_record_usr, major, 0);
VZT_PIN(change_record_usr, minor, 2);
VZT_PIN(change_record_usr, start_sector, 4);
VZT_PIN(change_record_usr, num_sectors, 12);

static_assert(sizeof(struct version_info) == 32);
VZT_PIN(version_info, major, 0);
VZT_PIN(version_info, minor, 8);
VZT_PIN(version_info, maint, 16);
VZT_PIN(version_info, build, 24);

// These values check the encoding and the record sizes once more, since any size change alters the
// command number the agent sends.
static_assert(IOCTL_START_VZT_SESSION == 0x71302a15);
static_assert(IOCTL_STOP_VZT_SESSION == 0x71302a16);
static_assert(IOCTL_GET_SESSION_LIST_FIXED == 0x402c2a17);
static_assert(IOCTL_GET_VZT_DEVICE == 0x71302a19);
static_assert(IOCTL_GET_REAL_DEVICE_PATH == 0x50042a1a);
static_assert(IOCTL_GET_BACKING_FILE == 0x50042a1b);
static_assert(IOCTL_GET_SESSION_ERROR == 0x50042a1c);
static_assert(IOCTL_GET_CHANGED_RECORDS == 0x40102a1d);
static_assert(IOCTL_UNBLOCK_CHANGED_RECORDS == 0x40042a1e);
static_assert(IOCTL_LIST_LOCKS == 0x40042a1f);
static_assert(IOCTL_GET_VERSION == 0x40082a20);
static_assert(IOCTL_GET_SESSION_LIST == 0x40082a21);
static_assert(IOCTL_GET_SESSION_LIST_COUNT == 0x40042a22);
static_assert(IOCTL_VZT_UNLOAD == 0x40042a23);
static_assert(IOCTL_ERROR_ALL_CTS == 0x40042a24);
#undef VZT_PIN
#endif
