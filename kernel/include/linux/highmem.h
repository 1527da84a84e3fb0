#pragma once

#include <linux/mm.h>

enum km_type {
    KM_BOUNCE_READ,
    KM_SKB_SUNRPC_DATA,
    KM_SKB_DATA_SOFTIRQ,
    KM_USER0,
    KM_USER1,
    KM_BIO_SRC_IRQ,
    KM_BIO_DST_IRQ,
    KM_PTE0,
    KM_PTE1,
    KM_IRQ0,
    KM_IRQ1,
    KM_SOFTIRQ0,
    KM_SOFTIRQ1,
    KM_TYPE_NR
};

// kmap may sleep; kmap_atomic makes the task atomic until the matching kunmap_atomic, which
// takes the address that kmap_atomic returned and the same slot.
KAPI void *kmap(struct page *page);
KAPI void kunmap(struct page *page);
KAPI void *kmap_atomic(struct page *page, enum km_type type);
KAPI void kunmap_atomic(void *kvaddr, enum km_type type);
