#pragma once
// WRF_WIDE_LANES on a function whose loops run over independent lanes: on
// x86-64 the compiler also builds it for AVX2 and picks the build at run time.
// Every lane runs the same IEEE operations either way (contraction stays
// off), so results do not depend on the build; other machines run the
// portable one.
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define WRF_WIDE_LANES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef WRF_WIDE_LANES
#define WRF_WIDE_LANES
#endif
