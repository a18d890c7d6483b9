#pragma once

// Gives the calling thread a lower share of the cores (10 nicer), so that
// background work (walking shares, reading mp3 headers) yields to the window's
// thread on a machine with few cores instead of making it wait for one.
void LowerThreadPriority();
