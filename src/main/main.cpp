// Program entry: prepare the board boundary, then dispatch the applet.
#include "main/entry.h"
#include "platform/platform.h"

int main(int argc, char **argv)
{
    if (PLAT_Init() != 0) {
        return 1;
    }
    return UPDATE_Main(argc, argv);
}
