// Placeholder until the flash applets land.
#include "applets/applets.h"

#include <cstdio>

// Returns 1 without reading the arguments or opening a device; linking flashcp.cpp as well would
// define this function twice.
int APPLET_FlashcpMain(int, char **)
{
    std::fprintf(stderr, "update: flashcp is not available in this build\n");
    return 1;
}

int APPLET_FlashEraseallMain(int, char **)
{
    std::fprintf(stderr, "update: flash_eraseall is not available in this build\n");
    return 1;
}
