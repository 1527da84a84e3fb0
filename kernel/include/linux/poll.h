/*
 * Declares poll_table as a struct that holds a single int field.
 */
#pragma once
#include <linux/fs.h>
typedef struct poll_table_struct {
    int unused;
} poll_table;
