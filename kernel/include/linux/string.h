#pragma once

// The kernel's string library behaves like the C library's for every call the driver makes.
#include <string.h>
#include <stdio.h>
