// Built where the engine's arithmetic needs SSE2 beyond the architecture's baseline (i386):
// on a processor without it the library stops when it is loaded and says why, rather than
// dying at its first SSE2 instruction. This file itself is built without SSE2.
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void kvRequireSse2()
{
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("sse2")) {
        std::fputs("libkorvanespatialindexpro: this processor has no SSE2, which the spatial "
                   "index's arithmetic needs (Debian: package sse2-support); stopping\n",
                   stderr);
        std::abort();
    }
}

} // namespace
