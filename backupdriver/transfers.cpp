// Transfers between requests and chunk copies in memory.
#include <linux/kernel.h>
#include <linux/highmem.h>
#include <linux/string.h>

#include "transfers.h"
#include "work_records.h"

// Byte position of the request's first sector, counted from the start of the partition; the
// session and chunk are not used. For example, sector 400 gives 400 << 9 = 204800.
u64 calc_bio_disk_pos(struct cow_session *, struct cow_chunk *, struct bio *bio)
{
    return bio->bi_sector << 9;
}

u64 calc_bio_file_pos(struct cow_session *cs, struct cow_chunk *cc, struct bio *bio)
{
    u64 chunk_start = cc->old_chunk * cs->chunk_size;
    u64 p = calc_bio_disk_pos(cs, cc, bio);
    // A request that starts before the chunk is clamped to the chunk's first byte. For example,
    // with chunk_size 65536, old_chunk 3 and new_chunk 7, sector 400 gives p 204800 and offset
    // 8192, so the result is 458752 + 8192 = 466944.
    u64 offset = p > chunk_start ? p - chunk_start : 0;
    return cc->new_chunk * cs->chunk_size + offset;
}

unsigned bvec_to_if_bvec(struct bio_vec *bio_bvec, u64 bio_bvec_disk_pos, struct bio_vec *if_bvec,
                         u64 if_bvec_disk_pos, int rw)
{
    u64 p = bio_bvec_disk_pos, q = if_bvec_disk_pos;
    // Only one offset is non-zero: it skips the bytes of whichever page starts earlier. For
    // example, a segment at 4096 and a copy page at 6144, each 4096 long, give bio_off 2048,
    // if_off 0 and to_copy min(4096, 2048) = 2048.
    unsigned bio_off = p < q ? (unsigned)(q - p) : 0;
    unsigned if_off = q < p ? (unsigned)(p - q) : 0;
    unsigned to_copy = min_t(unsigned, if_bvec->bv_len - if_off, bio_bvec->bv_len - bio_off);
    // Two atomic slots are used so both pages are mapped at once.
    char *req = (char *)kmap_atomic(bio_bvec->bv_page, KM_USER0);
    char *copy = (char *)kmap_atomic(if_bvec->bv_page, KM_USER1);
    char *req_at = req + bio_bvec->bv_offset + bio_off;
    char *copy_at = copy + if_bvec->bv_offset + if_off;
    if (rw == 1)
        memmove(copy_at, req_at, to_copy);
    else
        memmove(req_at, copy_at, to_copy);
    kunmap_atomic(req, KM_USER0);
    kunmap_atomic(copy, KM_USER1);
    return to_copy;
}

unsigned bvec_to_if_chunk(struct cow_session *, struct if_chunk *ic, struct bio_vec *bio_bvec,
                          u64 bio_bvec_disk_pos, int rw)
{
    unsigned n = 0;
    u64 p = bio_bvec_disk_pos, lc = bio_bvec->bv_len;
    struct file_copy *fc;
    // The pages of each file_copy's request lie one after another from its disk_start. Only the
    // pages that overlap the segment are touched, and the result is the total of their bytes.
    list_for_each_entry(fc, &ic->fc_list_head, fc_list)
    {
        u64 q = fc->disk_start;
        for (int i = 0; i < fc->bio->bi_vcnt; i++) {
            struct bio_vec *bv = &fc->bio->bi_io_vec[i];
            u64 li = bv->bv_len;
            // Half-open ranges: pages that merely touch at an edge are skipped.
            if (p < q + li && q < p + lc)
                n += bvec_to_if_bvec(bio_bvec, p, bv, q, rw);
            q += li;
        }
    }
    return n;
}

unsigned io_on_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct cow_chunk *,
                        struct bio *bio, int rw)
{
    // Each segment's position follows the one before it.
    u64 p = bio->bi_sector << 9;
    unsigned n = 0;
    for (int i = 0; i < bio->bi_vcnt; i++) {
        n += bvec_to_if_chunk(cs, ic, &bio->bi_io_vec[i], p, rw);
        p += bio->bi_io_vec[i].bv_len;
    }
    return n;
}
