/*
 * Packs ioctl command numbers into one unsigned int and unpacks them: _IOC shifts direction, type,
 * number and argument size into fixed bit fields, the _IO/_IOR/_IOW/_IOWR forms take the size from
 * a type with sizeof, and the _IOC_ accessors shift each field down and mask it.
 */
#pragma once

// i386 ioctl number layout: 8 bits nr, 8 bits type, 14 bits size, 2 bits direction.
#define _IOC_NRBITS 8
#define _IOC_TYPEBITS 8
#define _IOC_SIZEBITS 14
#define _IOC_DIRBITS 2
#define _IOC_NRSHIFT 0
#define _IOC_TYPESHIFT (_IOC_NRSHIFT + _IOC_NRBITS)
#define _IOC_SIZESHIFT (_IOC_TYPESHIFT + _IOC_TYPEBITS)
// Shifts add up to 8 + 8 + 14 = 30, so direction fills bits 30 and 31.
#define _IOC_DIRSHIFT (_IOC_SIZESHIFT + _IOC_SIZEBITS)
#define _IOC_NONE 0U
#define _IOC_WRITE 1U
#define _IOC_READ 2U

#define _IOC(dir, type, nr, size)                                                                  \
    ((unsigned int)(((dir) << _IOC_DIRSHIFT) | ((type) << _IOC_TYPESHIFT) |                        \
                    ((nr) << _IOC_NRSHIFT) | ((size) << _IOC_SIZESHIFT)))
#define _IO(type, nr) _IOC(_IOC_NONE, (type), (nr), 0)
// Example: _IOR(0x12, 3, int) gives 2 << 30 | 4 << 16 | 0x12 << 8 | 3 = 0x80041203.
#define _IOR(type, nr, T) _IOC(_IOC_READ, (type), (nr), sizeof(T))
#define _IOW(type, nr, T) _IOC(_IOC_WRITE, (type), (nr), sizeof(T))
#define _IOWR(type, nr, T) _IOC(_IOC_READ | _IOC_WRITE, (type), (nr), sizeof(T))
#define _IOC_NR(nr) (((nr) >> _IOC_NRSHIFT) & ((1 << _IOC_NRBITS) - 1))
#define _IOC_TYPE(nr) (((nr) >> _IOC_TYPESHIFT) & ((1 << _IOC_TYPEBITS) - 1))
#define _IOC_SIZE(nr) (((nr) >> _IOC_SIZESHIFT) & ((1 << _IOC_SIZEBITS) - 1))
