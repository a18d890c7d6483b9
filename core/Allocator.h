#pragma once

// Makes the C library's allocator merge each small freed block when it is
// freed. By default it keeps them aside and merges them all at the next large
// request: after a big listing or share has been freed piece by piece, that
// one request takes 100 ms or more, on whichever thread makes it (often the
// window's). Called once at start, before any thread exists.
void MergeFreedBlocksAtOnce();
