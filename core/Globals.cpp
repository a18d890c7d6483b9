/*
 * Defines the build number and the shutdown flag, initially false.
 */
#include "core/Globals.h"

const qint64 g_currentVersion = 20120710;
bool g_showIsOver = false;
