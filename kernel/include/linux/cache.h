#pragma once

// The processor's cache line: data that processors update apart, each its own, is aligned to it
// so that no two processors write the same line.
#define L1_CACHE_BYTES 64
#define SMP_CACHE_BYTES L1_CACHE_BYTES
#define ____cacheline_aligned_in_smp __attribute__((__aligned__(SMP_CACHE_BYTES)))
