/* Preloaded into a benchmark process: counts the C library's transcendental calls made by the
 * rows (every caller in the process goes through these wrappers) and measures the cost of one
 * call of each, so that a row's floor comes from its own count and this machine's cost. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>
#include <time.h>

typedef double (*unary_fn)(double);
typedef double (*binary_fn)(double, double);

enum { PROBE_POW, PROBE_EXP, PROBE_LOG, PROBE_LOG10, PROBE_ATAN2, PROBE_COUNT };
static const char* const probe_names[PROBE_COUNT] = {"pow", "exp", "log", "log10", "atan2"};
static _Atomic unsigned long long probe_calls[PROBE_COUNT];
static void* probe_real[PROBE_COUNT];

static void* real_fn(int which) {
    void* f = atomic_load_explicit((void* _Atomic*)&probe_real[which], memory_order_relaxed);
    if (f == NULL) {
        f = dlsym(RTLD_NEXT, probe_names[which]);
        atomic_store_explicit((void* _Atomic*)&probe_real[which], f, memory_order_relaxed);
    }
    return f;
}

#define COUNT(which) atomic_fetch_add_explicit(&probe_calls[which], 1, memory_order_relaxed)

double pow(double x, double y) {
    COUNT(PROBE_POW);
    return ((binary_fn)real_fn(PROBE_POW))(x, y);
}
double exp(double x) {
    COUNT(PROBE_EXP);
    return ((unary_fn)real_fn(PROBE_EXP))(x);
}
double log(double x) {
    COUNT(PROBE_LOG);
    return ((unary_fn)real_fn(PROBE_LOG))(x);
}
double log10(double x) {
    COUNT(PROBE_LOG10);
    return ((unary_fn)real_fn(PROBE_LOG10))(x);
}
double atan2(double y, double x) {
    COUNT(PROBE_ATAN2);
    return ((binary_fn)real_fn(PROBE_ATAN2))(y, x);
}

int probe_index(const char* name) {
    for (int i = 0; i < PROBE_COUNT; ++i)
        if (strcmp(name, probe_names[i]) == 0) return i;
    return -1;
}

void probe_reset(void) {
    for (int i = 0; i < PROBE_COUNT; ++i) atomic_store(&probe_calls[i], 0);
}

unsigned long long probe_count(int which) { return atomic_load(&probe_calls[which]); }

/* Nanoseconds per call of the real function over n independent calls on arguments spread like
 * model data (pressures, temperatures, ratios), best of `repeat`. */
double probe_cost_ns(int which, int n, int repeat) {
    void* f = real_fn(which);
    volatile double sink = 0.0;
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        double acc = 0.0;
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        for (int i = 0; i < n; ++i) {
            const double x = 0.5 + (double)(i % 997) * 0.00113;
            const double y = 0.2857 + (double)(i % 13) * 0.01;
            acc += which == PROBE_POW || which == PROBE_ATAN2 ? ((binary_fn)f)(x, y) : ((unary_fn)f)(x);
        }
        clock_gettime(CLOCK_MONOTONIC, &b);
        sink += acc;
        const double ns = ((double)(b.tv_sec - a.tv_sec) * 1e9 + (double)(b.tv_nsec - a.tv_nsec)) / n;
        if (ns < best) best = ns;
    }
    (void)sink;
    return best;
}
