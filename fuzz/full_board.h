// A full sandbox board, laid out once per process by tools/mkboard (board
// type NVR-7816-B, installed B1234P04, no root file system named on the
// kernel command line), and removed at exit. Sandbox builds only.
#pragma once

#include "fuzz_support.h"
#include "platform/platform.h"

#include <cstdlib>
#include <string>

#ifdef UPDATE_SANDBOX_BUILD
// The board's root (host path); the process is rooted in it.
inline const std::string &FUZZ_FullBoard()
{
    static const std::string root = [] {
        char tmpl[] = "/tmp/fzXXXXXX";
        FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
        std::string cmd = std::string("python3 " UPDATE_SOURCE_DIR "/tools/mkboard ") + tmpl +
                          " --tools " UPDATE_BINARY_DIR " --rootfs none --board-type NVR-7816-B --pub B1234P04"
                          " --inn KPLQW714T268M55-R1 --uboot-rev UB57-2019 >/dev/null";
        FUZZ_CHECK(PLAT_System(cmd.c_str()) == 0);
        PLAT_SandboxSetRoot(tmpl);
        static std::string s_root = tmpl;
        std::atexit([] { (void)PLAT_System(("rm -rf '" + s_root + "'").c_str()); });
        return s_root;
    }();
    return root;
}
#endif
