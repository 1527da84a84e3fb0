/*
 * A virtual memory area, known here only by its bounds.
 */
#pragma once
struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;
};
