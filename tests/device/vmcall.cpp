// vmcall: runs single operations of the library inside the device tier's VM
// (tests/device), where the device build meets the real kernel. It is a test
// entry, not a program of the recorder.
//   vmcall write DEV FILE TYPE FILE_OFFSET LENGTH FLASH_OFFSET
//                                    UPDATE_WriteFlash (profile 7), with
//                                    /tmp/busybox a copy of the installed
//                                    update made by this process, as the
//                                    writer runs only a flash tool its own
//                                    process made
//   vmcall envcrc PUBLIC_VERSION     UPDATE_UpdateEnvCrc for a package of
//                                    that public version
//   vmcall unlock PROFILE            UPDATE_UnlockFlash with that profile
//   vmcall killgc                    UPDATE_KillJffs2Gc
// Exit status: the operation's result (0 for those that return nothing).
#define LOG_MODULE "update"
#include "core/log.h"

#include "bootenv/envcrc.h"
#include "flash/housekeeping.h"
#include "flash/profile.h"
#include "flash/writer.h"
#include "package/valid.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace
{

// Where the tier installs the device build in the guest.
constexpr char kInstalledTool[] = "/usr/bin/update";

std::uint32_t Num(const char *s)
{
    return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 0));
}

int Usage()
{
    std::fprintf(stderr, "usage: vmcall write DEV FILE TYPE FILE_OFFSET LENGTH FLASH_OFFSET | envcrc PUBLIC_VERSION |"
                         " unlock PROFILE | killgc\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (PLAT_Init() != 0 || argc < 2) {
        return argc < 2 ? Usage() : 1;
    }
    std::string_view op = argv[1];
    std::uint32_t profile = op == "unlock" && argc > 2 ? Num(argv[2]) : UPDATE_PROFILE_ID;
    if (UPDATE_SelectDevProfileIds(&g_pstDevProfile, profile, profile) != 0) {
        std::fprintf(stderr, "vmcall: no profile %u\n", profile);
        return 1;
    }
    if (op == "write" && argc == 8) {
        if (PLAT_CopyFileWhole(kInstalledTool, PLAT_Path("/tmp/busybox").sz, PLAT_TOOL_MODE) != 0) {
            std::perror("vmcall: copy of the flash tool");
            return 1;
        }
        return UPDATE_WriteFlash(argv[2], argv[3], Num(argv[4]), Num(argv[5]), Num(argv[6]), Num(argv[7]));
    }
    if (op == "envcrc" && argc == 3) {
        (void)TEXT_Copy(g_szImgPubVersion, argv[2]);
        return UPDATE_UpdateEnvCrc();
    }
    if (op == "unlock") {
        UPDATE_UnlockFlash();
        return 0;
    }
    if (op == "killgc") {
        UPDATE_KillJffs2Gc();
        return 0;
    }
    return Usage();
}
