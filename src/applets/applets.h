// The flashcp and flash_eraseall applets (argv[0] is the applet name).
#pragma once

int APPLET_FlashcpMain(int argc, char **argv);
int APPLET_FlashEraseallMain(int argc, char **argv);
