// A whole package on a sandbox board with nothing flashed: the worker's road
// from the local package to its images, as far as it goes without writing
// flash: head and compatibility list, sub-image table, validity check, package
// CRC, then the extraction of every image and of the update tool. Input: one
// byte of switches (bit 0: write the true payload CRC into head field 3, so
// that mutated packages get past the CRC check; bit 1: forced run), then the
// package from its first byte. The board is NVR-7816-B with B1234P04.
#include "core/request.h"
#include "fetch/loadfile.h"
#include "flash/profile.h"
#include "full_board.h"
#include "fuzz_support.h"
#include "package/crc.h"
#include "package/extract.h"
#include "package/package.h"
#include "package/valid.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace
{

struct TableFree {
    void operator()(PACKAGE_FILE_S *p) const { UPDATE_FreeFileStruct(p); }
};

std::uint32_t PayloadCrc(const std::vector<std::uint8_t> &pkg)
{
    return pkg.size() > PACKAGE_HEADER_AREA
               ? CRC_Mpeg2Bytewise(0xFFFFFFFFu, pkg.data() + PACKAGE_HEADER_AREA, pkg.size() - PACKAGE_HEADER_AREA)
               : 0xFFFFFFFFu;
}

// Head field 3 replaced by the decimal CRC, when the head has that field and
// the result still fits.
void FillInCrc(std::vector<std::uint8_t> *pkg)
{
    std::size_t avail = pkg->size() < PACKAGE_HEAD_LEN ? pkg->size() : PACKAGE_HEAD_LEN;
    std::string head(reinterpret_cast<const char *>(pkg->data()), avail);
    head = head.substr(0, head.find('\0'));
    std::size_t at = std::string::npos;
    for (std::size_t i = 0, seen = 0; i < head.size(); ++i) {
        if (head[i] == '$' && ++seen == 3) {
            at = i;
            break;
        }
    }
    if (at == std::string::npos || pkg->size() < PACKAGE_HEAD_LEN) {
        return;
    }
    std::size_t end = head.find('$', at + 1);
    std::string rebuilt = head.substr(0, at + 1) + std::to_string(PayloadCrc(*pkg)) +
                          (end == std::string::npos ? std::string() : head.substr(end));
    if (rebuilt.size() > PACKAGE_HEAD_LEN) {
        return;
    }
    std::memset(pkg->data(), 0, PACKAGE_HEAD_LEN);
    std::memcpy(pkg->data(), rebuilt.data(), rebuilt.size());
}

// What an extraction of (offset, length) must yield: the bytes the package
// holds there, cut at its end.
std::string_view Expected(const std::vector<std::uint8_t> &pkg, std::uint32_t offset, std::uint32_t length)
{
    if (offset >= pkg.size()) {
        return {};
    }
    std::size_t n = pkg.size() - offset < length ? pkg.size() - offset : length;
    return {reinterpret_cast<const char *>(pkg.data()) + offset, n};
}

void CheckExtraction(int rc, const std::string &dest, const std::vector<std::uint8_t> &pkg, const PACKAGE_FILE_S &e)
{
    if (e.FileOffset >= 0x80000000u) {
        FUZZ_CHECK(rc == -1); // a negative file offset
        return;
    }
    FUZZ_CHECK(rc == 0);
    FILE *fp = std::fopen(dest.c_str(), "rb");
    FUZZ_CHECK(fp != nullptr);
    std::string got;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
        got.append(buf, n);
    }
    std::fclose(fp);
    FUZZ_CHECK(got == Expected(pkg, e.FileOffset, e.FileLength));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_QuietStdout();
    if (size < 1) {
        return 0;
    }
    const std::string &root = FUZZ_FullBoard();
    static const bool s_profile = UPDATE_SelectDevProfile(&g_pstDevProfile) == 0;
    FUZZ_CHECK(s_profile);
    const bool fillCrc = (data[0] & 1u) != 0;
    const unsigned force = (data[0] & 2u) != 0 ? 1 : 0;
    std::vector<std::uint8_t> pkg(data + 1, data + size);
    if (fillCrc) {
        FillInCrc(&pkg);
    }
    const std::string dir = root + "/pkg";
    const std::string path = dir + "/Program.bin";
    (void)PLAT_System(("mkdir -p '" + dir + "'").c_str());
    FUZZ_WriteFile(path, std::string_view(reinterpret_cast<const char *>(pkg.data()), pkg.size()));

    char head[PACKAGE_HEAD_LEN + 1] = {};
    std::vector<char> compat(PACKAGE_COMPAT_LEN + 1, '\0');
    FUZZ_CHECK(UPDATE_GetRemoteVersion(UPDATE_TRANS_LOCAL, "", "admin", "", path.c_str(), "", head, compat.data()) ==
               0);
    // (an empty package gives an empty head, and no bytes to compare)
    FUZZ_CHECK(std::strlen(head) == 0 || std::memcmp(head, pkg.data(), std::strlen(head)) == 0);
    std::uint32_t count = 0;
    std::unique_ptr<PACKAGE_FILE_S, TableFree> table(UPDATE_GetFileStruct(path.c_str(), &count));
    if (!table) {
        return 0;
    }
    FUZZ_CHECK(count >= 1 && count <= PACKAGE_MAX_COUNT);
    std::uint32_t crc = 0;
    int valid = UPDATE_CheckUpdateValid(force, head, compat.data(), &crc);
    FUZZ_CHECK(valid == 0 || valid == -2 || valid == -3);
    if (valid != 0) {
        return 0;
    }
    int crcOk = UPDATE_CheckCrc(crc, path.c_str());
    FUZZ_CHECK(crcOk == (crc == PayloadCrc(pkg) ? 0 : -1));
    if (crcOk != 0 && force == 0) {
        return 0;
    }
    const std::string dest = root + "/tmp/image";
    for (std::uint32_t slot = 0; slot < count && slot < 16; ++slot) {
        const PACKAGE_FILE_S *e = UPDATE_GetSlot(table.get(), count, slot);
        if (e->FileLength != 0) {
            CheckExtraction(UPDATE_UnpackFile(path.c_str(), e->FileOffset, e->FileLength, dest.c_str()), dest, pkg, *e);
        }
    }
    const PACKAGE_FILE_S *tool =
        UPDATE_GetSlot(table.get(), count, g_pstDevProfile->stActivex.ulImageIndex + UPDATE_TOOL_SLOT_OFFSET);
    if (tool->FileLength != 0) {
        // The update tool comes out whole or not at all: an entry that lies
        // outside the payload (past the end, or in the header area, which no
        // CRC covers) leaves no /tmp/busybox.
        const std::string busybox = root + "/tmp/busybox";
        (void)unlink(busybox.c_str());
        int rc = UPDATE_ReplaceUpdate(tool, path.c_str());
        bool inside = tool->FileOffset >= PACKAGE_HEADER_AREA && tool->FileOffset < 0x80000000u &&
                      tool->FileLength < 0x80000000u &&
                      static_cast<std::uint64_t>(tool->FileOffset) + tool->FileLength <= pkg.size();
        if (inside) {
            CheckExtraction(rc, busybox, pkg, *tool);
        } else {
            FUZZ_CHECK(rc == -1 && access(busybox.c_str(), F_OK) != 0);
        }
    }
    char binDir[UPDATE_PATH_LEN] = {};
    FUZZ_CHECK(UPDATE_GetBinDir(path.c_str(), binDir, sizeof binDir) == 0 && binDir == dir + "/");
    return 0;
}
