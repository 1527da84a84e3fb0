#pragma once
#include <asm/uaccess.h>
