#define LOG_MODULE "update_comm"
#include "core/log.h"

#include "custom/custom.h"

#include "core/request.h"
#include "core/runner.h"
#include "custom/zipnames.h"
#include "package/extract.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace
{

constexpr std::size_t kLineSize = 512; // a device line: 511 characters

constexpr const char kOemDir[] = "/tmp/oem";
constexpr const char kManuInfoTmp[] = "/tmp/oem/manuinfoTmp.txt";
constexpr const char kLogoName[] = "bootlogo_non.gz";
constexpr const char kResTarball[] = "res_compress.tar.gz";
// What unzip gives for an archive it cannot unpack; also the status of one
// refused before unzip sees it.
constexpr int kUnzipFailed = 1;

// Words whose delivered lines (each line whose key begins with one) are
// replaced by this device's own NVRAM line of the same key, so that a
// customised package keeps the identity of the device it lands on. List
// order decides when several could match.
constexpr std::array<std::string_view, 4> kCarriedKeys = {
    "DEVICE_SERIAL_NUMBER",
    "MAC_ADDRESS",
    "BOARD_SERIAL_NUMBER",
    "ACTIVE_CODE",
};

bool Exists(const char *path)
{
    return access(path, F_OK) == 0;
}

// The host path of a file in the OEM working directory.
PLAT_PATH_S OemFile(const char *pszName)
{
    char board[PLAT_PATH_MAX];
    (void)TEXT_Format(board, "%s/%s", kOemDir, pszName);
    return PLAT_Path(board);
}

// Host path of "/tmp/<name>".
PLAT_PATH_S TmpFile(const char *pszName)
{
    char board[PLAT_PATH_MAX];
    (void)TEXT_Format(board, "/tmp/%s", pszName);
    return PLAT_Path(board);
}

// "loadtools FILE KIND" through the shell, logged first: the tool's status,
// with the shell's 127 when it cannot be started.
int RunLoadtools(const char *pszFile, const char *pszKind)
{
    UPDATE_CMD_BUF cmd = "loadtools ";
    if (TEXT_AppendShellWord(cmd, sizeof cmd, pszFile) != 0 || TEXT_Append(cmd, " %s", pszKind) != 0) {
        LOGP("command line too long, not run: loadtools %s %s", pszFile, pszKind);
        return -1;
    }
    LOGT("%s", cmd);
    return UPDATE_ShellCmd(cmd);
}

// One line of a stream at a time, of any length, NUL bytes included.
class LineReader
{
  public:
    explicit LineReader(FILE *fp) : m_fp(fp) {}
    // The next line with its line end; false at the end or on a read error.
    bool next(std::string_view *line)
    {
        char *raw = m_buf.release();
        ssize_t n = getline(&raw, &m_cap, m_fp);
        m_buf.reset(raw);
        if (n < 0) {
            return false;
        }
        *line = std::string_view(m_buf.get(), static_cast<std::size_t>(n));
        return true;
    }

  private:
    FILE *m_fp;
    PLAT_MALLOC<char> m_buf;
    std::size_t m_cap = 0;
};

// The key of a manufacture-information line: the text before the first ':'
// (the whole line, without its line end, when there is none).
std::string_view KeyOf(std::string_view line)
{
    std::size_t end = line.find(':');
    if (end == std::string_view::npos) {
        end = line.find_first_of("\r\n");
    }
    return line.substr(0, end);
}

// The carried word whose device command finds the line's key, or empty: the
// key begins with it (MAC_ADDRESS_BAK and BOARD_SERIAL_NUMBER2 are carried
// too); the first word in list order wins.
std::string_view CarriedWordOf(std::string_view key)
{
    for (std::string_view word : kCarriedKeys) {
        if (key.substr(0, word.size()) == word) {
            return word;
        }
    }
    return {};
}

// The device's own line for a carried key: the first line printed by
// "cat /proc/nvram | grep WORD" whose whole key is the key (grep also finds
// MAC_ADDRESS_BAK for MAC_ADDRESS, and values that hold the word). False
// when there is none. Only the fixed word reaches the shell, never the key.
bool DeviceLine(std::string_view word, std::string_view key, char (&out)[kLineSize])
{
    UPDATE_CMD_BUF cmd;
    if (!UPDATE_FormatCmd(cmd, "cat %s | grep %.*s", PLAT_Path("/proc/nvram").sz, static_cast<int>(word.size()),
                          word.data())) {
        return false;
    }
    PLAT_PIPE pipe = PLAT_Popen(cmd);
    if (!pipe) {
        return false;
    }
    bool found = false;
    bool lineStart = true;
    char part[kLineSize];
    // Read to the end either way: the pipe's writer must not be left blocked.
    while (std::fgets(part, sizeof(part), pipe.get()) != nullptr) {
        std::string_view text(part);
        if (!found && lineStart && KeyOf(text) == key) {
            (void)TEXT_Copy(out, text);
            found = true;
        }
        lineStart = !text.empty() && text.back() == '\n';
    }
    return found;
}

} // namespace

int UPDATE_AdaptManuInfo(const char *pszSrc, const char *pszDst)
{
    PLAT_FILE src(std::fopen(pszSrc, "re"));
    if (!src) {
        LOGP("Read MaunInfoFile: %s failed", pszSrc);
        return -1;
    }
    UPDATE_CMD_BUF cmd;
    if (UPDATE_FormatCmd(cmd, "rm -rf %s", pszDst)) {
        (void)PLAT_System(cmd);
    }
    PLAT_FD dst(open(pszDst, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
    if (!dst.valid()) {
        LOGP("Write MaunInfoFile: %s failed", pszDst);
        return -1;
    }
    LineReader reader(src.get());
    std::string_view line;
    while (reader.next(&line)) {
        std::string_view out = line;
        char device[kLineSize];
        std::string_view key = KeyOf(line);
        std::string_view word = CarriedWordOf(key);
        if (!word.empty() && DeviceLine(word, key, device)) {
            out = device;
        }
        if (PLAT_WriteAll(dst.get(), out.data(), out.size()) != 0) {
            LOGP("Write MaunInfoFile: %s failed", pszDst);
            return -1;
        }
    }
    // A read error would otherwise pass a cut file off as the adapted one.
    if (std::ferror(src.get()) != 0) {
        LOGP("Read MaunInfoFile: %s failed", pszSrc);
        return -1;
    }
    return 0;
}

int UPDATE_LoadManuInfo(const char *pszFile)
{
    LOGT("UPDATE_LoadManuInfo file : %s.", pszFile);
    if (!Exists(pszFile)) {
        return 0;
    }
    PLAT_PATH_S adapted = PLAT_Path(kManuInfoTmp);
    int ret = UPDATE_AdaptManuInfo(pszFile, adapted);
    if (ret != 0) {
        LOGT("UPDATE_AdaptManuInfo file failed: %s.", pszFile);
        return ret;
    }
    return RunLoadtools(adapted, "ManuInfo");
}

int UPDATE_LoadCfgInfo(const char *pszFile)
{
    if (!Exists(pszFile)) {
        return 0;
    }
    return RunLoadtools(pszFile, "CfgInfo");
}

int UPDATE_LoadLogoFile(const char *pszName)
{
    if (!Exists(OemFile(pszName))) {
        return 0;
    }
    UPDATE_CMD_BUF cmd;
    if (!UPDATE_FormatCmd(cmd, "mv %s/%s %s/", PLAT_Path(kOemDir).sz, pszName, PLAT_Path("/tmp").sz)) {
        return -1;
    }
    (void)UPDATE_ShellCmd(cmd);
    if (!UPDATE_FormatCmd(cmd, "flash_tool w %s", TmpFile(pszName).sz)) {
        return -1;
    }
    LOGT("%s", cmd);
    return UPDATE_ShellCmd(cmd);
}

int UPDATE_LoadResFile(const char *pszName)
{
    if (!Exists(OemFile(pszName))) {
        return 0;
    }
    PLAT_PATH_S tarball = TmpFile(kResTarball);
    UPDATE_CMD_BUF cmd;
    if (!UPDATE_FormatCmd(cmd, "cd %s;tar zcvf %s %s;cd -", PLAT_Path(kOemDir).sz, tarball.sz, pszName)) {
        return -1;
    }
    // The command's status is that of "cd -", so a failed pack would hand the
    // tarball of an earlier run to flash_tool: never let one lie there. tar
    // writes into a file made anew here, never through what someone placed
    // at the name; one that it left empty is no tarball.
    if (PLAT_MakeFresh(tarball, PLAT_DATA_MODE) != 0) {
        return -1;
    }
    (void)UPDATE_ShellCmd(cmd);
    if (struct stat st{}; lstat(tarball, &st) == 0 && st.st_size == 0) {
        (void)unlink(tarball);
    }
    if (!UPDATE_FormatCmd(cmd, "flash_tool w %s", tarball.sz)) {
        return -1;
    }
    LOGT("%s", cmd);
    return UPDATE_ShellCmd(cmd);
}

int UPDATE_LoadCustom(const char *pszArchive)
{
    // The archive unpacks into /tmp, beside this tool's own files: one whose
    // names could reach outside it, or replace what is there, is refused
    // before anything is unpacked.
    char szWhy[256];
    if (CUSTOM_CheckZipNames(pszArchive, szWhy, sizeof szWhy) != 0) {
        LOGT("custom archive %s refused: %s", pszArchive, szWhy);
        LOGT("tar file %s failed.", pszArchive);
        return kUnzipFailed;
    }
    char quoted[PLAT_PATH_MAX + 64];
    UPDATE_CMD_BUF cmd;
    const PLAT_PATH_S oem = PLAT_Path(kOemDir);
    if (TEXT_ShellQuote(quoted, pszArchive) != 0 ||
        !UPDATE_FormatCmd(cmd, "mkdir -p %s;unzip -n %s -d %s", oem.sz, quoted, PLAT_Path("/tmp").sz)) {
        LOGT("tar file %s failed.", pszArchive);
        return -1;
    }
    // Nothing that exists is overwritten, so what an earlier run left in the
    // working directory would be taken for this archive's: it goes first. A
    // second step of the run finds its files outside it and keeps them.
    if (int rc = PLAT_RemoveTree(oem.sz); rc != 0) {
        LOGT("rm oem : rm -rf %s failed.", oem.sz);
        LOGT("tar file %s failed.", pszArchive);
        return rc;
    }
    LOGT("%s .", cmd);
    int ret = UPDATE_ShellCmd(cmd);
    if (ret != 0) {
        LOGT("tar file %s failed.", pszArchive);
        return ret;
    }
    // Each piece is optional and independent: a broken one must not keep the
    // others, or the partitions, from being installed.
    if (UPDATE_LoadManuInfo(OemFile("manuinfo.txt")) != 0) {
        LOGT("UPDATE_LoadManuInfo failed.");
    }
    if (UPDATE_LoadCfgInfo(OemFile("cfginfo.txt")) != 0) {
        LOGT("UPDATE_LoadCfgInfo failed.");
    }
    if (UPDATE_LoadLogoFile(kLogoName) != 0) {
        LOGT("UPDATE_LoadLogoFile %s failed.", kLogoName);
    }
    if (UPDATE_LoadResFile("res.zip") != 0) {
        LOGT("UPDATE_LoadLogoFile %s failed.", "res.zip");
    }
    return 0;
}

int UPDATE_RunCustomStep(const char *pszBinFile, const PACKAGE_FILE_S *pstLogo, const PACKAGE_FILE_S *pstCustom,
                         std::uint32_t ulType)
{
    static constexpr PACKAGE_FILE_S kEmpty{};
    const PACKAGE_FILE_S &custom = pstCustom != nullptr ? *pstCustom : kEmpty;
    const PACKAGE_FILE_S &logo = pstLogo != nullptr ? *pstLogo : kEmpty;

    LOGT("customization length: %d.", static_cast<int>(custom.FileLength));
    // A boot-loader step leaves the customisation to the steps that follow it.
    if (custom.FileLength == 0 || (ulType & UPDATE_TYPE_UBOOT) != 0) {
        return 0;
    }

    // An empty boot-logo slot hands nothing: a 0-byte logo could blank the
    // device's boot logo.
    int ret = 0;
    if (logo.FileLength != 0) {
        PLAT_PATH_S logoPath = TmpFile(kLogoName);
        ret = UPDATE_UnpackFile(pszBinFile, logo.FileOffset, logo.FileLength, logoPath);
        if (ret != 0) {
            LOGT("update unpack custom file failed.");
            return ret;
        }
        UPDATE_CMD_BUF cmd;
        if (!UPDATE_FormatCmd(cmd, "flash_tool w %s", logoPath.sz)) {
            return -1;
        }
        // The board tool's exit code (or -1 for a signal), not the raw wait
        // status: 768 is exit code 3, which as a status would end the run as 0.
        ret = UPDATE_ShellCmd(cmd);
        if (ret != 0) {
            LOGT("UPDATE_LoadLogoFile %s failed.", kLogoName);
            return ret;
        }
    } else {
        LOGT("no boot logo in the package, none written.");
    }

    LOGT("update custom file.");
    PLAT_PATH_S archive = PLAT_Path("/tmp/custom.zip");
    ret = UPDATE_UnpackFile(pszBinFile, custom.FileOffset, custom.FileLength, archive);
    if (ret != 0) {
        LOGT("update unpack custom file failed.");
        return ret;
    }
    LOGT("update UPDATE_LoadCustom.");
    if (UPDATE_LoadCustom(archive) != 0) {
        LOGT("load custom failed.");
    }
    return 0;
}
