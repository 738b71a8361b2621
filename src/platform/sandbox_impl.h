// Internal to the sandbox build of the board boundary: what the path rooting
// (platform_sandbox.cpp), the MTD emulation (mtd_sandbox.cpp), the NVRAM
// emulation (nvram_sandbox.cpp) and the flash fault injection
// (flashfault_sandbox.cpp) share.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct FLASH_ERASE_INFO_S;

// The sandbox root ("" before it is set), no trailing '/'.
const std::string &SBX_Root();

// Whole content of a host file; false when it cannot be read.
bool SBX_ReadWholeFile(const std::string &path, std::string *out);
std::vector<std::string> SBX_Split(const std::string &s, char sep);

// ---- MTD emulation ------------------------------------------------------------

// One emulated MTD device as its description "<dev>.info" gives it.
struct SBX_MTD_S {
    std::string path;
    std::uint8_t type = 0;
    std::uint32_t size = 0;
    std::uint32_t erasesize = 0x20000;
    std::uint32_t writesize = 2048;
    std::uint32_t oobsize = 64;
    bool badblockQuery = true;
    std::set<std::uint32_t> bad; // erase-block indices
    std::set<std::string> fail;  // requests that fail with EIO
    bool writable = false;       // opened for writing (needed to erase or unlock)
};

// Reads "<dev>.info"; false when there is none (the file is no MTD device).
bool SBX_MtdParseInfo(const std::string &infoPath, SBX_MTD_S *dev);
int SBX_MtdIoctl(int fd, const SBX_MTD_S &dev, unsigned long request, void *arg);
ssize_t SBX_MtdRead(int fd, const SBX_MTD_S &dev, void *buf, std::size_t count);
ssize_t SBX_MtdWrite(int fd, const SBX_MTD_S &dev, const void *buf, std::size_t count);
off_t SBX_MtdLseek(int fd, const SBX_MTD_S &dev, off_t offset, int whence);

// ---- NVRAM emulation ------------------------------------------------------------

// Get and set requests on the variables file at path ("name=value" lines).
int SBX_NvramIoctl(const std::string &path, unsigned long request, void *arg);

// ---- flash faults: power cut and failing requests ---------------------------------

// What the fault plan does to one erase or write request of an emulated MTD
// device, or one get or set request of the NVRAM device. Every request is
// counted across all processes of the board.
enum class SBX_FLASH_ACT_E {
    Run,       // carry it out
    Fail,      // refuse it with EIO, flash unchanged
    CutBefore, // power fails before it
    CutMid,    // power fails with part of it done
    CutAfter,  // power fails right after it
};

// Counts one request (kind "erase" or "write", on dev, at offset, length) and
// says what to do with it. Without a fault plan on the board: Run, uncounted.
SBX_FLASH_ACT_E SBX_FlashRequest(const char *kind, const std::string &dev, std::uint64_t offset, std::uint64_t length);
// The same for a request (kind "get" or "set") of the variable name on the
// NVRAM device dev; never CutMid (the device stores a set in one piece).
SBX_FLASH_ACT_E SBX_NvramRequest(const char *kind, const std::string &dev, const std::string &name);
// Models the loss of power: the run's whole process tree stops at once.
[[noreturn]] void SBX_PowerCut();
// Whether writes to the progress file are recorded in the request journal.
bool SBX_FlashPlanActive();
// Records one write of the progress file in the request journal.
void SBX_JournalProgress(std::string_view text);
