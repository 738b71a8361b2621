#define LOG_MODULE "update_comm"
#include "core/log.h"
#include "core/paths.h"

#include "fetch/http.h"

#include "core/runner.h"
#include "fetch/curl_api.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>

namespace
{

// Where the sandbox board keeps its certificate store (the device uses the
// library's own default store).
constexpr const char kBoardCaFile[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char kAllowedProtocols[] = "http,https";
constexpr const char kHttpsOnly[] = "https";
constexpr long kLowSpeedLimit = 1; // bytes per second ...
constexpr long kLowSpeedTime = 30; // ... for this many seconds ends an attempt
constexpr long kMaxRedirs = 3;
constexpr std::int32_t kMinPackageLen = 10240;
// UPDATE_HttpMustCheckCrc: set by the fetch on the worker thread (or on the
// main thread of the hand-over path), read by the partition sequence.
std::atomic<bool> g_bMustCheckCrc{false};

// libcurl's entry points; only called once UPDATE_HttpGetFile has loaded
// them (the table is then the process's for good).
const FETCH_CURL_API_S &Curl()
{
    return *FETCH_Curl(nullptr);
}

struct CurlCleanup {
    void operator()(CURL *h) const { Curl().pfnEasyCleanup(h); }
};
using CURL_PTR = std::unique_ptr<CURL, CurlCleanup>;

// libcurl reports unknown lengths as -1; a negative or non-finite count is 0.
std::uint32_t ToU32(double d)
{
    if (!(d > 0.0)) {
        return 0;
    }
    if (d >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(d);
}

std::int32_t ToI32(double d)
{
    if (std::isnan(d)) {
        return 0;
    }
    if (d <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (d >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(d);
}

void RemovePartial()
{
    UPDATE_CMD_BUF cmd;
    if (UPDATE_FormatCmd(cmd, "rm -rf %s %s", PLAT_Path(UPDATE_PACKAGE_PATH).sz, PLAT_Path(UPDATE_STAT_PATH).sz)) {
        (void)UPDATE_ShellCmd(cmd);
    }
}

void SetStat(DOWNLOAD_STAT_S *pstStat, std::uint32_t ulStat)
{
    UPDATE_LockProgress();
    pstStat->ulStat = ulStat;
    UPDATE_UnlockProgress();
}

// Only HTTP and HTTPS, also where a redirect points: a server must not send
// the client to file:, ftp: or any other scheme. A download that did not
// start in plain HTTP follows redirects to HTTPS only, so that a server (or
// whoever answers in its name) cannot move it into the clear. libcurl before
// 7.85 knows only the bit-mask form of these options (the recorder's library
// may be that old); the restriction is the same either way.
bool RestrictProtocols(CURL *h, bool bHttpsOnly)
{
    const char *pszRedirect = bHttpsOnly ? kHttpsOnly : kAllowedProtocols;
    CURLcode rc = Curl().pfnEasySetopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    if (rc == CURLE_UNKNOWN_OPTION) {
        constexpr long kMask = CURLPROTO_HTTP | CURLPROTO_HTTPS;
        const long lRedirectMask = bHttpsOnly ? long{CURLPROTO_HTTPS} : kMask;
        return Curl().pfnEasySetopt(h, CURLOPT_PROTOCOLS, kMask) == CURLE_OK &&
               Curl().pfnEasySetopt(h, CURLOPT_REDIR_PROTOCOLS, lRedirectMask) == CURLE_OK;
    }
    return rc == CURLE_OK && Curl().pfnEasySetopt(h, CURLOPT_REDIR_PROTOCOLS_STR, pszRedirect) == CURLE_OK;
}

// Whether pszUrl names the scheme (given as "name://", lower case) itself;
// libcurl takes a scheme in any case.
bool HasScheme(const char *pszUrl, std::string_view scheme)
{
    std::string_view url(pszUrl);
    if (url.size() < scheme.size()) {
        return false;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) {
            return false;
        }
    }
    return true;
}

// A download that began over HTTPS is followed to HTTPS only, never into
// the clear.
bool RedirectsHttpsOnly(const char *pszUrl)
{
    return HasScheme(pszUrl, "https://");
}

// The options of the transfer; false when libcurl refuses one of them.
bool SetOptions(CURL *h, const char *pszUrl, FILE *fp)
{
    bool ok = Curl().pfnEasySetopt(h, CURLOPT_URL, pszUrl) == CURLE_OK;
    ok = ok && Curl().pfnEasySetopt(h, CURLOPT_WRITEFUNCTION, &UPDATE_HttpWriteCallback) == CURLE_OK;
    ok = ok && Curl().pfnEasySetopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && Curl().pfnEasySetopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit) == CURLE_OK;
    ok = ok && Curl().pfnEasySetopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime) == CURLE_OK;
    ok = ok && Curl().pfnEasySetopt(h, CURLOPT_WRITEDATA, fp) == CURLE_OK;
    ok = ok && Curl().pfnEasySetopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    ok = ok && Curl().pfnEasySetopt(h, CURLOPT_PROGRESSFUNCTION, &UPDATE_HttpProgressCallback) == CURLE_OK;
    ok = ok && Curl().pfnEasySetopt(h, CURLOPT_PROGRESSDATA, nullptr) == CURLE_OK;
    ok = ok && Curl().pfnEasySetopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    ok = ok && Curl().pfnEasySetopt(h, CURLOPT_MAXREDIRS, kMaxRedirs) == CURLE_OK;
    ok = ok && RestrictProtocols(h, RedirectsHttpsOnly(pszUrl));
    if (PLAT_IsSandbox()) {
        // Verification stays on; the sandbox board brings its own store.
        ok = ok && Curl().pfnEasySetopt(h, CURLOPT_CAINFO, PLAT_Path(kBoardCaFile).sz) == CURLE_OK;
    }
    return ok;
}

// Whether an attempt that ended with res (response code lCode; dTotal
// announced, dNow received) failed in transport rather than by the server's
// or the package's doing. Such an attempt is resumed from the bytes held:
// at once when it brought data, else within kRetryBudget.
//  - CURLE_COULDNT_CONNECT: refused (a server being restarted) or unreachable;
//  - CURLE_OPERATION_TIMEDOUT: a stall (the low-speed limit) or a connect
//    that timed out;
//  - CURLE_SSL_CONNECT_ERROR: the TLS handshake cut or reset (a certificate
//    the store does not trust has results of its own and is never retried);
//  - CURLE_GOT_NOTHING: an empty reply;
//  - CURLE_PARTIAL_FILE: closed before the announced length had arrived;
//  - CURLE_RECV_ERROR: reset while receiving, or a TLS stream that ended
//    without its close;
//  - CURLE_SEND_ERROR: reset while sending;
//  - no error, but a 200 or 206 that announced no length and brought
//    nothing: the connection closed inside the response header.
// The response, if one began, must be 200 or 206: a body under an HTTP
// error code, a refused range (CURLE_RANGE_ERROR) and every other result
// end the download.
bool TransportFailure(CURLcode res, long lCode, double dTotal, double dNow)
{
    if (lCode != 0 && lCode != 200 && lCode != 206) {
        return false;
    }
    switch (res) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return true;
    case CURLE_OK:
        return lCode != 0 && dTotal < 0.0 && !(dNow > 0.0);
    default:
        return false;
    }
}

// Attempts in a row that failed in transport without bringing a byte (a
// server stopped for a restart, early cuts) are retried after growing
// pauses, within one budget of retries and time. The pauses of the full
// budget add up to 121 s, so a server that is back within two minutes is
// reached again; a dead one fails once they are spent. The time counts the
// failed attempts themselves as well (a connect that hangs, a stall), so
// no retry starts once the run of failures has taken 150 s; the last
// attempt ends within libcurl's own connect time-out or the low-speed
// limit. An attempt that brings data ends the run of failures.
struct RETRY_BUDGET_S {
    unsigned uiRetries;    // retries in a row at the most
    unsigned uiSeconds;    // failed attempts and pauses in a row at the most
    unsigned uiFirstPause; // seconds, doubled for each further retry ...
    unsigned uiMaxPause;   // ... up to this
};
constexpr RETRY_BUDGET_S kRetryBudget = {8, 150, 1, 30};

// The run of failed attempts so far.
struct RETRY_STATE_S {
    unsigned uiRetries = 0;
    double dSeconds = 0.0;
};

// The pause before the next retry, or 0 when the budget is spent; charges
// the failed attempt (dAttempt seconds) and the pause to pstRetry.
unsigned NextPause(RETRY_STATE_S *pstRetry, double dAttempt)
{
    pstRetry->dSeconds += dAttempt > 0.0 ? dAttempt : 0.0;
    if (pstRetry->uiRetries >= kRetryBudget.uiRetries) {
        return 0;
    }
    unsigned pause = kRetryBudget.uiFirstPause;
    for (unsigned i = 0; i < pstRetry->uiRetries && pause < kRetryBudget.uiMaxPause; ++i) {
        pause *= 2;
    }
    pause = std::min(pause, kRetryBudget.uiMaxPause);
    if (pstRetry->dSeconds + pause > kRetryBudget.uiSeconds) {
        return 0;
    }
    pstRetry->dSeconds += pause;
    ++pstRetry->uiRetries;
    return pause;
}

} // namespace

std::size_t UPDATE_HttpWriteCallback(void *pData, std::size_t size, std::size_t count, void *pStream)
{
    // The stream is unbuffered (set once when it was opened), so the data
    // reach the file at once; the flush covers a caller's buffered stream.
    FILE *fp = static_cast<FILE *>(pStream);
    std::size_t written = std::fwrite(pData, size, count, fp);
    std::fflush(fp);
    PLAT_SleepMs(1);
    return written;
}

int UPDATE_HttpProgressCallback(void * /*pUser*/, double dTotal, double dNow, double /*dUpTotal*/, double /*dUpNow*/)
{
    UPDATE_LockProgress();
    g_stDownloadStat.ulStat = DOWNLOAD_STAT_RUNNING;
    g_stDownloadStat.dTotal = dTotal;
    g_stDownloadStat.dNow = dNow;
    g_stDownloadStat.ulRate = dTotal > 0.0 ? ToU32(dNow * 100.0 / dTotal) : 0;
    UPDATE_UnlockProgress();
    // Its failure is already reported; the transfer goes on regardless.
    (void)UPDATE_WriteDownloadStat();
    return 0;
}

int UPDATE_HttpDownload(const char *pszUrl)
{
    PLAT_PATH_S local = PLAT_Path(UPDATE_PACKAGE_PATH);
    // A package that the caller placed there is used as it is; a link there
    // (even one to nothing) is no package and is never written through.
    struct stat st = {};
    if (lstat(local.sz, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            LOGP("%s is not a regular file, not used\n", local.sz);
            return -1;
        }
        g_bMustCheckCrc.store(true);
        return 0;
    }
    int rc = UPDATE_InitDownloadStat(&g_stDownloadStat);
    if (rc != 0) {
        LOGP("failed to init download stat");
        return rc;
    }
    UPDATE_LockProgress();
    (void)TEXT_Copy(g_stDownloadStat.szUrl, pszUrl != nullptr ? pszUrl : "");
    int cut = TEXT_Copy(g_stDownloadStat.szLocalFile, local.sz);
    UPDATE_UnlockProgress();
    if (cut != 0) {
        // Only a sandbox root can make the rooted path this long.
        LOGP("Fail to open file");
        return -1;
    }
    return UPDATE_HttpGetFile(&g_stDownloadStat);
}

namespace
{

// Each attempt that failed in transport is resumed from the bytes received
// so far, appending to the same stream: at once when it brought data, after
// a pause within kRetryBudget when it did not. A file that changed on the
// server between attempts gives a mixed package, which its CRC refuses
// before anything is written. The last attempt's result; *puAttempts counts
// the attempts.
CURLcode PerformWithResume(CURL *h, unsigned *puAttempts)
{
    long lResumeFrom = 0;
    RETRY_STATE_S stRetry;
    CURLcode res;
    while (true) {
        ++*puAttempts;
        res = Curl().pfnEasyPerform(h);
        long lCode = 0;
        (void)Curl().pfnEasyGetinfo(h, CURLINFO_RESPONSE_CODE, &lCode);
        if (res != CURLE_OK || lCode != 200) {
            LOGP("Http breakpoint transmission fails. err is %d/%d\n", static_cast<int>(res), static_cast<int>(lCode));
        }
        double dTotal = -1.0;
        double dNow = 0.0;
        (void)Curl().pfnEasyGetinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dTotal);
        (void)Curl().pfnEasyGetinfo(h, CURLINFO_SIZE_DOWNLOAD, &dNow);
        lResumeFrom += ToI32(dNow);
        (void)Curl().pfnEasySetopt(h, CURLOPT_RESUME_FROM, lResumeFrom);
        if (!TransportFailure(res, lCode, dTotal, dNow)) {
            return res;
        }
        if (ToU32(dNow) != 0) {
            // An attempt that failed after the whole announced length is
            // not resumed.
            if (ToU32(dTotal) == ToU32(dNow)) {
                return res;
            }
            stRetry = RETRY_STATE_S{};
            continue;
        }
        double dAttempt = 0.0;
        (void)Curl().pfnEasyGetinfo(h, CURLINFO_TOTAL_TIME, &dAttempt);
        unsigned pause = NextPause(&stRetry, dAttempt);
        if (pause == 0) {
            LOGP("Http download gave up after %u retries", stRetry.uiRetries);
            return res;
        }
        LOGP("Http download retry %u of %u in %u s", stRetry.uiRetries, kRetryBudget.uiRetries, pause);
        PLAT_Sleep(pause);
    }
}

// A transfer that failed: the handle and the stream closed, the status
// published, the partial package removed. DOWNLOAD_STAT_FAILED.
int FailedDownload(DOWNLOAD_STAT_S *pstStat, const char *szUrl, CURLcode res, CURL_PTR &h, PLAT_FILE &fp)
{
    if (res == CURLE_UNSUPPORTED_PROTOCOL && HasScheme(szUrl, "https://")) {
        LOGP("Http redirect away from https not followed");
    }
    h.reset();
    SetStat(pstStat, DOWNLOAD_STAT_FAILED);
    fp.reset();
    (void)UPDATE_WriteDownloadStat();
    RemovePartial();
    LOGP("Fail to call curl_easy_perform, err:%d", static_cast<int>(res));
    return DOWNLOAD_STAT_FAILED;
}

} // namespace

int UPDATE_HttpGetFile(DOWNLOAD_STAT_S *pstStat)
{
    // Loaded before the output file exists: a download that cannot start
    // leaves no empty package behind.
    const char *pszWhy = nullptr;
    if (FETCH_Curl(&pszWhy) == nullptr) {
        LOGP("failed to load libcurl: %s", pszWhy);
        return -1;
    }
    // Made anew (mode 0600): nothing placed at the name is written through.
    PLAT_FILE fp = PLAT_CreateFreshStream(pstStat->szLocalFile, PLAT_DATA_MODE, "w+b");
    if (!fp) {
        LOGP("Fail to open file");
        return -1;
    }
    (void)std::setvbuf(fp.get(), nullptr, _IONBF, 0);
    char szUrl[256];
    (void)TEXT_Format(szUrl, "%s", pstStat->szUrl);
    // A download that cannot start removes the empty file it created: a
    // package left in place would be taken as already downloaded next time.
    auto notStarted = [&]() {
        fp.reset();
        (void)std::remove(pstStat->szLocalFile);
        LOGP("NULL pointer");
        return -1;
    };
    CURL_PTR h(Curl().pfnEasyInit());
    if (!h) {
        return notStarted();
    }
    if (!SetOptions(h.get(), szUrl, fp.get())) {
        return notStarted();
    }

    // A download of more than one attempt has its CRC checked even in a
    // forced run (PerformWithResume).
    g_bMustCheckCrc.store(false);
    unsigned uAttempts = 0;
    const CURLcode res = PerformWithResume(h.get(), &uAttempts);
    g_bMustCheckCrc.store(uAttempts > 1);
    if (res != CURLE_OK) {
        return FailedDownload(pstStat, szUrl, res, h, fp);
    }
    double dTotal = -1.0;
    (void)Curl().pfnEasyGetinfo(h.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dTotal);
    if (ToI32(dTotal) >= kMinPackageLen) {
        SetStat(pstStat, DOWNLOAD_STAT_RUNNING);
    } else {
        SetStat(pstStat, DOWNLOAD_STAT_TOO_SMALL);
        (void)UPDATE_WriteDownloadStat();
        LOGP("File too small, maybe no file on website.");
    }
    return static_cast<int>(pstStat->ulStat);
}

bool UPDATE_HttpMustCheckCrc()
{
    return g_bMustCheckCrc.load();
}
