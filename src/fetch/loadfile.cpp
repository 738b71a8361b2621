#define LOG_MODULE "update_comm"
#include "core/log.h"
#include "core/paths.h"

#include "fetch/loadfile.h"

#include "core/request.h"
#include "core/runner.h"
#include "fetch/http.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace
{

// A second value for TFTP, served exactly like UPDATE_TRANS_TFTP.
constexpr unsigned kTransTftpAlias = 4;
// True while the TFTP or FTP tool runs (or pauses between its attempts).
std::atomic<bool> g_bShellFetch{false};
constexpr unsigned kTftpBlockSize = 8192;
constexpr unsigned kFetchAttempts = 3;
constexpr std::size_t kHeadLen = 256;
constexpr std::size_t kCompatLen = 1792;
constexpr std::size_t kWordLen = 4 * UPDATE_PATH_LEN + 8; // a quoted word may grow fourfold

bool IsTftp(unsigned usTransType)
{
    return usTransType == UPDATE_TRANS_TFTP || usTransType == kTransTftpAlias;
}

bool IsShellFetch(unsigned usTransType)
{
    return IsTftp(usTransType) || usTransType == UPDATE_TRANS_FTP;
}

const char *OrEmpty(const char *psz)
{
    return psz != nullptr ? psz : "";
}

// A word from outside that the tool would take for an option of its own:
// quoting does not help there, the shell passes "-x" on as it is.
bool IsOptionLike(const char *psz)
{
    return psz != nullptr && psz[0] == '-';
}

// The first word of the fetch that must not begin with '-' but does, with
// what it is: the server and the remote file are positional words of the
// tool (of tftp, the remote file follows -r), the user name is FTP's. The
// password is left as it is: one may begin with '-', and it is always the
// value of -p.
const char *OptionLikeWord(const FETCH_CMD_S *pstFetch, const char **ppszWhat)
{
    struct {
        const char *pszWord;
        const char *pszWhat;
    } const words[] = {
        {pstFetch->pszServer, "server address"},
        {pstFetch->pszRemoteFile, "remote path"},
        {pstFetch->usTransType == UPDATE_TRANS_FTP ? pstFetch->pszUser : nullptr, "ftp user name"},
    };
    for (const auto &w : words) {
        if (IsOptionLike(w.pszWord)) {
            *ppszWhat = w.pszWhat;
            return w.pszWord;
        }
    }
    return nullptr;
}

// Appends one word from outside as the fetch's quoting asks; 0 or -1.
int AppendWord(char *buf, std::size_t size, const char *pszWord, FETCH_QUOTE_E eQuote)
{
    if (eQuote == FETCH_QUOTE_WHEN_NEEDED) {
        return TEXT_AppendShellWord(buf, size, OrEmpty(pszWord));
    }
    char quoted[kWordLen];
    return TEXT_ShellQuote(quoted, OrEmpty(pszWord)) == 0 && TEXT_AppendN(buf, size, "%s", quoted) == 0 ? 0 : -1;
}

// Whether the shell could open the trace log file for the tool's errors: a
// redirection that fails would fail the fetch itself.
bool LogTakesAppends(const char *pszLog)
{
    PLAT_FD fd(PLAT_Open(pszLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
    return fd.valid();
}

// The package fetch into pszCmd (UPDATE_CMD_LEN bytes): /tmp made first, the
// tool's errors appended to the trace log when the log file can take them.
// 0 or -1 (pszCmd then empty).
int BuildShellCmd(unsigned usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                  const char *pszRemoteFile, bool bMaskPassword, char *pszCmd)
{
    PLAT_PATH_S local = PLAT_Path(UPDATE_PACKAGE_PATH);
    const FETCH_CMD_S stFetch = {.usTransType = usTransType,
                                 .pszServer = pszRemote,
                                 .pszUser = pszUser,
                                 .pszPassword = pszPassword,
                                 .pszRemoteFile = pszRemoteFile,
                                 .pszLocalFile = local.sz,
                                 .eQuote = FETCH_QUOTE_ALWAYS};
    char fetch[UPDATE_CMD_LEN];
    const PLAT_PATH_S log = PLAT_Path(UPDATE_LOG_PATH);
    char redirect[PLAT_PATH_MAX + 8] = "";
    if (LogTakesAppends(log.sz) && TEXT_Format(redirect, " 2>>%s", log.sz) != 0) {
        redirect[0] = '\0';
    }
    if (FETCH_BuildCmd(&stFetch, bMaskPassword, fetch, sizeof fetch) != 0 ||
        TEXT_FormatN(pszCmd, UPDATE_CMD_LEN, "mkdir -p %s;%s%s", PLAT_Path("/tmp").sz, fetch, redirect) != 0) {
        pszCmd[0] = '\0';
        return -1;
    }
    return 0;
}

} // namespace

int FETCH_CheckWords(const FETCH_CMD_S *pstFetch)
{
    if (!IsShellFetch(pstFetch->usTransType)) {
        return 0;
    }
    const char *pszWhat = nullptr;
    const char *pszWord = OptionLikeWord(pstFetch, &pszWhat);
    if (pszWord != nullptr) {
        LOGP("refused %s %s: it begins with '-', which %s would take for an option\n", pszWhat, pszWord,
             IsTftp(pstFetch->usTransType) ? "tftp" : "ftpget");
        return -1;
    }
    return 0;
}

int FETCH_BuildCmd(const FETCH_CMD_S *pstFetch, bool bMaskPassword, char *buf, std::size_t size)
{
    buf[0] = '\0';
    const char *pszWhat = nullptr;
    if (OptionLikeWord(pstFetch, &pszWhat) != nullptr) {
        return -1;
    }
    auto text = [&](const char *psz) { return TEXT_AppendN(buf, size, "%s", psz) == 0; };
    auto word = [&](const char *psz) { return AppendWord(buf, size, psz, pstFetch->eQuote) == 0; };
    // The mask is never run: where words are quoted only as needed it stays
    // as it is (its asterisks would be quoted), else it is quoted like the
    // password it stands for.
    auto password = [&]() {
        if (!bMaskPassword) {
            return word(pstFetch->pszPassword);
        }
        const bool bBare = pstFetch->eQuote == FETCH_QUOTE_WHEN_NEEDED;
        return bBare ? text(UPDATE_MASKED_PASSWORD) : word(UPDATE_MASKED_PASSWORD);
    };
    const char *pszLocal = OrEmpty(pstFetch->pszLocalFile);
    bool ok;
    if (IsTftp(pstFetch->usTransType)) {
        ok = text("tftp -g -r ") && word(pstFetch->pszRemoteFile) && text(" -l ") && text(pszLocal) && text(" ") &&
             word(pstFetch->pszServer) && TEXT_AppendN(buf, size, " -b %u", kTftpBlockSize) == 0;
    } else {
        ok = text("ftpget -u ") && word(pstFetch->pszUser) && text(" -p ") && password() && text(" ") &&
             word(pstFetch->pszServer) && text(" ") && text(pszLocal) && text(" ") && word(pstFetch->pszRemoteFile);
    }
    if (!ok) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

int FETCH_RunCmd(const char *pszCmd, const char *pszLocalFile)
{
    int rc = -1;
    for (unsigned attempt = 0; attempt < kFetchAttempts && rc != 0; ++attempt) {
        // tftp removes its local file after a failed attempt: each attempt
        // gets a new one. A missing folder holds nothing placed there; the
        // command makes it.
        if (PLAT_MakeFresh(pszLocalFile, PLAT_DATA_MODE) != 0 && errno != ENOENT) {
            LOGP("cannot make %s anew: %s\n", pszLocalFile, std::strerror(errno));
            return -1;
        }
        rc = UPDATE_ShellCmd(pszCmd) == 0 ? 0 : -1;
        if (rc != 0) {
            PLAT_Sleep(1);
        }
    }
    if (rc != 0) {
        (void)unlink(pszLocalFile); // as tftp leaves it: nothing
    }
    return rc;
}

long long UPDATE_ShellFetchSize()
{
    if (!g_bShellFetch.load()) {
        return -1;
    }
    struct stat st;
    return stat(PLAT_Path(UPDATE_PACKAGE_PATH).sz, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

int UPDATE_GetLoadCmd(unsigned usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                      const char *pszRemoteFile, const char *pszCloudUrl, char *pszCmd)
{
    pszCmd[0] = '\0';
    if (IsShellFetch(usTransType)) {
        const FETCH_CMD_S stWords = {.usTransType = usTransType,
                                     .pszServer = pszRemote,
                                     .pszUser = pszUser,
                                     .pszPassword = pszPassword,
                                     .pszRemoteFile = pszRemoteFile,
                                     .pszLocalFile = nullptr,
                                     .eQuote = FETCH_QUOTE_ALWAYS};
        if (FETCH_CheckWords(&stWords) != 0) {
            return -1;
        }
        if (BuildShellCmd(usTransType, pszRemote, pszUser, pszPassword, pszRemoteFile, false, pszCmd) != 0) {
            LOGP("load command too long\n");
            return -1;
        }
        return 0;
    }
    if (usTransType == UPDATE_TRANS_CLOUD) {
        int rc = UPDATE_HttpDownload(OrEmpty(pszCloudUrl));
        if (rc != 0) {
            LOGP("download version failed.");
        }
        return rc;
    }
    return 0;
}

int UPDATE_LoadRemoteFile(unsigned usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                          const char *pszSrcFile, const char *pszCloudUrl)
{
    char cmd[UPDATE_CMD_LEN + 1] = {};
    int rc = UPDATE_GetLoadCmd(usTransType, pszRemote, pszUser, pszPassword, pszSrcFile, pszCloudUrl, cmd);
    if (rc != 0) {
        LOGP("Get remote bin file failed.");
        return rc;
    }
    if (!IsShellFetch(usTransType)) {
        return 0;
    }

    LOGP("loading Program.bin....");
    // The trace log gets the command with the password masked; the command
    // that runs carries the real one.
    char shown[UPDATE_CMD_LEN + 1] = {};
    (void)BuildShellCmd(usTransType, pszRemote, pszUser, pszPassword, pszSrcFile, true, shown);
    LOGT("loading cmd: %s", shown);
    g_bShellFetch.store(true);
    rc = FETCH_RunCmd(cmd, PLAT_Path(UPDATE_PACKAGE_PATH).sz);
    g_bShellFetch.store(false);
    if (rc == 0) {
        LOGP("done!");
        return 0;
    }
    LOGP("load bin file failed! please try again!");
    return -1;
}

int UPDATE_GetRemoteVersion(unsigned usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                            const char *pszSrcFile, const char *pszCloudUrl, char *pszHead, char *pszCompat)
{
    int rc = UPDATE_LoadRemoteFile(usTransType, pszRemote, pszUser, pszPassword, pszSrcFile, pszCloudUrl);
    if (rc != 0) {
        LOGP("Get remote bin file failed.");
        return rc;
    }
    // The fetched package always lies at /tmp/Program.bin; callers that name
    // that board path for the other types get the same file.
    const char *src = OrEmpty(pszSrcFile);
    PLAT_PATH_S file = IsShellFetch(usTransType) || std::strcmp(src, UPDATE_PACKAGE_PATH) == 0
                           ? PLAT_Path(UPDATE_PACKAGE_PATH)
                           : PLAT_PATH_S{};
    if (file.sz[0] == '\0') {
        (void)TEXT_Copy(file.sz, src);
    }
    LOGT("open file:%s", file.sz);
    // The package at the fixed name is the one this run fetched, or one a
    // caller placed there for a cloud run: never what a link there names.
    const bool bFixed = std::strcmp(file.sz, PLAT_Path(UPDATE_PACKAGE_PATH).sz) == 0;
    PLAT_FD fd(PLAT_Open(file.sz, O_RDONLY | (bFixed ? O_NOFOLLOW : 0)));
    struct stat st = {};
    if (fd.valid() && bFixed && (PLAT_Fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        LOGP("%s is not a regular file, not used\n", file.sz);
        return -1;
    }
    if (!fd.valid()) {
        LOGP("Get version failed (error %s)\n", std::strerror(errno));
        return -1;
    }
    ssize_t headLen = PLAT_ReadAll(fd.get(), pszHead, kHeadLen);
    if (headLen < 0) {
        LOGP("Read version file failed!");
        return -1;
    }
    ssize_t compatLen = PLAT_ReadAll(fd.get(), pszCompat, kCompatLen);
    if (compatLen < 0) {
        LOGP("Read version file failed!");
        return -1;
    }
    // Bounded: a full head or list carries no terminator of its own.
    LOGT("read head:%.*s, compatlist: %.*s\n", static_cast<int>(TEXT_FieldLen(pszHead, kHeadLen)), pszHead,
         static_cast<int>(TEXT_FieldLen(pszCompat, kCompatLen)), pszCompat);
    return 0;
}

void UPDATE_GetBinName(const UPDATE_REQUEST_S *req, char *pszRemoteName, char *pszLocalName)
{
    const PLAT_PATH_S tmpBin = PLAT_Path(UPDATE_PACKAGE_PATH);
    if (req->usPathFlag == 1) {
        (void)TEXT_FormatN(pszRemoteName, UPDATE_PATH_LEN, "%s/%s", req->szPath, UPDATE_PACKAGE_NAME);
        if (req->usTransType == UPDATE_TRANS_TFTP || req->usTransType == UPDATE_TRANS_FTP) {
            (void)TEXT_CopyN(pszLocalName, UPDATE_PATH_LEN, tmpBin.sz);
        } else {
            (void)TEXT_CopyN(pszLocalName, UPDATE_PATH_LEN, pszRemoteName);
        }
        return;
    }
    if (req->usTransType == UPDATE_TRANS_CLOUD) {
        (void)TEXT_CopyN(pszRemoteName, UPDATE_PATH_LEN, tmpBin.sz);
    } else {
        (void)TEXT_CopyN(pszRemoteName, UPDATE_PATH_LEN, UPDATE_PACKAGE_NAME);
    }
    (void)TEXT_CopyN(pszLocalName, UPDATE_PATH_LEN, tmpBin.sz);
}
