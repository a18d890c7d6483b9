#include "core/Allocator.h"

#include <cstdlib>  // says which C library this is

#ifdef __GLIBC__
#include <malloc.h>
#endif

void MergeFreedBlocksAtOnce()
{
#ifdef __GLIBC__
    // No "fast bins": the per-thread cache still serves the hottest sizes.
    mallopt(M_MXFAST, 0);
#endif
}
