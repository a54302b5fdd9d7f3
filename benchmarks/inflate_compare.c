/* Inflate the same zlib streams (chunks of the netCDF-4 benchmark file) with libdeflate and
 * with ISA-L's igzip; prints the best time of each over the streams, and whether they agree.
 * usage: inflate_compare OUT_BYTES STREAM_FILE...   (each file one zlib stream) */
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static unsigned char* slurp(const char* path, size_t* size) {
    FILE* fp = fopen(path, "rb");
    if (!fp) return NULL;
    fseek(fp, 0, SEEK_END);
    *size = (size_t)ftell(fp);
    fseek(fp, 0, SEEK_SET);
    unsigned char* data = malloc(*size);
    if (data && fread(data, 1, *size, fp) != *size) {
        free(data);
        data = NULL;
    }
    fclose(fp);
    return data;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const size_t out_size = (size_t)strtoull(argv[1], NULL, 10);
    unsigned char* a = malloc(out_size);
    unsigned char* b = malloc(out_size);
    struct libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    double total_ld = 0.0, total_isal = 0.0;
    int agree = 1;
    for (int f = 2; f < argc; ++f) {
        size_t in_size = 0;
        unsigned char* in = slurp(argv[f], &in_size);
        if (!in) return 3;
        double best_ld = 1e9, best_isal = 1e9;
        size_t got_ld = 0, got_isal = 0;
        for (int r = 0; r < 5; ++r) {
            double t0 = now();
            if (libdeflate_zlib_decompress(d, in, in_size, a, out_size, &got_ld) != LIBDEFLATE_SUCCESS) return 4;
            double t1 = now();
            struct inflate_state st;
            isal_inflate_init(&st);
            st.crc_flag = ISAL_ZLIB;
            st.next_in = in;
            st.avail_in = (uint32_t)in_size;
            st.next_out = b;
            st.avail_out = (uint32_t)out_size;
            if (isal_inflate_stateless(&st) != ISAL_DECOMP_OK) return 5;
            got_isal = st.total_out;
            double t2 = now();
            if (t1 - t0 < best_ld) best_ld = t1 - t0;
            if (t2 - t1 < best_isal) best_isal = t2 - t1;
        }
        agree = agree && got_ld == got_isal && memcmp(a, b, got_ld) == 0;
        total_ld += best_ld;
        total_isal += best_isal;
        free(in);
    }
    printf("{\"libdeflate_s\": %.6f, \"igzip_s\": %.6f, \"agree\": %s}\n", total_ld, total_isal,
           agree ? "true" : "false");
    libdeflate_free_decompressor(d);
    free(a);
    free(b);
    return 0;
}
