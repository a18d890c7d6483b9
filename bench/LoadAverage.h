#pragma once

#include <cstdio>

// The machine's load average over the last minute, for printing beside a
// figure: on a busy machine the wall-clock figures grow with it. Free of Qt,
// so that the X11 probe can use it too.
inline double LoadAverage()
{
    double load = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = -1;
        std::fclose(f);
    }
    return load;
}
