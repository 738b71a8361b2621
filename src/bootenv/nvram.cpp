// Placeholder until the boot-environment module lands.
#define LOG_MODULE "update_nvram"
#include "bootenv/nvram.h"

#include "main/log.h"

int UPDATE_UpdateMainEnv(unsigned char)
{
    LOGP("\nFailed to update main env");
    return -1;
}
