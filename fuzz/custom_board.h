// A minimal sandbox board for the customisation fuzz targets: the board's
// NVRAM lines, its tmp and devcap folders, and the stand-ins the sandbox
// build insists on (never run by these targets). Made once per process in a
// short temporary folder and removed at exit.
#pragma once

#include "fuzz_support.h"
#include "platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

inline constexpr std::string_view FUZZ_NVRAM = "DEVICE_SERIAL_NUMBER:DS-0123456789\n"
                                               "MAC_ADDRESS_BAK:11:11:11:11:11:11\n"
                                               "MAC_ADDRESS:00:1a:2b:3c:4d:5e\n"
                                               "BOARD_SERIAL_NUMBER:BS-9876543210\n"
                                               "HW_VERSION:3\n";

// The board's root (host path); the process is rooted in it.
inline const std::string &FUZZ_Board()
{
    static const std::string root = [] {
        char tmpl[] = "/tmp/fzXXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::string dir = tmpl;
        std::error_code ec;
        for (const char *sub : {"/bin", "/proc", "/tmp", "/var/devcap"}) {
            std::filesystem::create_directories(dir + sub, ec);
        }
        for (const char *tool : {"reboot", "killall", "mount", "pidof"}) {
            std::string p = dir + "/bin/" + tool;
            FUZZ_WriteFile(p, "#!/bin/sh\nexit 0\n");
            chmod(p.c_str(), 0755);
        }
        FUZZ_WriteFile(dir + "/proc/nvram", FUZZ_NVRAM);
        PLAT_SandboxSetRoot(dir.c_str());
        std::atexit([] {
            std::error_code e;
            std::filesystem::remove_all(PLAT_SandboxRoot(), e);
        });
        return dir;
    }();
    return root;
}
