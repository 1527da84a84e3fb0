#pragma once
#include <asm/semaphore.h>
