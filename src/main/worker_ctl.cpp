// Run control's worker thread, its end pipe and the watch loop.
#define LOG_MODULE "update"
#include "main/runctl.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/runner.h"
#include "fetch/loadfile.h"
#include "fetch/progress.h"
#include "flash/housekeeping.h"
#include "flash/profile.h"
#include "main/cmdline.h"
#include "package/extract.h"
#include "package/package.h"
#include "package/valid.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "update/handover.h"
#include "update/ownpkg.h"
#include "update/update.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace
{

constexpr int kWatchIdleLimit = 600;        // passes without a new highest percentage
constexpr unsigned kWorkerTailPolls = 6000; // 100 ms each: the worker's record and clean-up

// The worker as started by UPDATE_StartWorker: the entry, its own copy of
// the request (made before the thread starts, and never released: run
// control frees and changes its request when the watch gives up on a worker
// that still runs) and whether it has returned. One worker per process.
struct WORKER_CTX_S {
    UPDATE_WORKER_FN pfnWorker;
    UPDATE_REQUEST_S stReq;
};
WORKER_CTX_S g_stWorker{};
std::atomic<bool> g_bWorkerEnded{false};
// The worker's end, for the watch loop to wait on: the trampoline writes one
// byte when the worker has returned, and the read end stays readable.
int g_aiWorkerEndPipe[2] = {-1, -1};

void *WorkerTrampoline(void *)
{
    g_stWorker.pfnWorker(&g_stWorker.stReq);
    g_bWorkerEnded.store(true);
    if (g_aiWorkerEndPipe[1] >= 0) {
        const char c = 'e';
        (void)PLAT_Write(g_aiWorkerEndPipe[1], &c, 1);
    }
    return nullptr;
}

// What the watch loop counts as progress besides the worker's own
// percentage: a launched tool's percentages in the progress file and the
// growth of a package that a shell fetch is bringing in.
struct WATCH_OUTSIDE_S {
    unsigned uLaunches = 0;     // hand-overs seen so far
    int iToolHighest = -1;      // highest percentage of the current launched tool
    long long llFetchSize = -1; // package size at the previous pass of a shell fetch
};

bool OutsideProgress(WATCH_OUTSIDE_S *pstOut)
{
    bool progress = false;
    unsigned launches = UPDATE_HandOverCount();
    if (launches != pstOut->uLaunches) {
        // A new tool starts from its own first percentage.
        pstOut->uLaunches = launches;
        pstOut->iToolHighest = -1;
        progress = true;
    }
    if (UPDATE_HandOverRunning()) {
        int rate = UPDATE_ReadRateFile();
        if (rate >= 0 && rate <= 100 && rate > pstOut->iToolHighest) {
            pstOut->iToolHighest = rate;
            progress = true;
        }
    }
    long long size = UPDATE_ShellFetchSize();
    if (size > pstOut->llFetchSize && pstOut->llFetchSize >= 0) {
        progress = true;
    }
    pstOut->llFetchSize = size;
    return progress;
}

// The worker publishes 100 before it writes the update record and removes the
// package; the end phase must not end the process under it (with "-wait"
// nothing else would wait for it). Each poll wakes as soon as the worker's
// end makes its pipe readable.
void WaitTail()
{
    for (unsigned i = 0; i < kWorkerTailPolls && !g_bWorkerEnded.load(); ++i) {
        if (PLAT_WaitReadable(g_aiWorkerEndPipe[0], 100) < 0) {
            PLAT_SleepMs(100); // the poll failed at once: the limit still counts in time
        }
    }
}

} // namespace

void UPDATE_WaitWorkerTail()
{
    WaitTail();
}

bool UPDATE_WorkerEnded()
{
    return g_bWorkerEnded.load();
}

int UPDATE_StartWorker(UPDATE_WORKER_FN pfnWorker, UPDATE_REQUEST_S *req)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return -1;
    }
    int rc = -1;
    if (g_aiWorkerEndPipe[0] < 0 && pipe2(g_aiWorkerEndPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_aiWorkerEndPipe[0] = g_aiWorkerEndPipe[1] = -1; // the watch then only sleeps
    }
    char drain[16];
    while (g_aiWorkerEndPipe[0] >= 0 && PLAT_Read(g_aiWorkerEndPipe[0], drain, sizeof drain) > 0) {
        // the end of an earlier worker of this process
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) {
        g_stWorker = {pfnWorker, *req};
        g_bWorkerEnded.store(false);
        pthread_t tid;
        rc = pthread_create(&tid, &attr, WorkerTrampoline, nullptr) == 0 ? 0 : -1;
    }
    (void)pthread_attr_destroy(&attr);
    return rc;
}

int UPDATE_Watch()
{
    LOGP("Begin to start watch!");
    int iHighest = 0;
    int iIdle = 0;
    WATCH_OUTSIDE_S stOutside;
    for (;;) {
        // Read before the state: the worker publishes its end before it returns.
        bool bEnded = g_bWorkerEnded.load();
        UPDATE_PROGRESS_S st = UPDATE_GetProgress();
        if (st.iErrCode != 0) {
            // A failed download marks the run failed (-1) through its status
            // file before the worker fails the run with the download's own
            // code; the worker's last code is the run's status, whichever of
            // the two this pass happened to see.
            if (g_stWorker.pfnWorker != nullptr) {
                WaitTail();
                st = UPDATE_GetProgress();
            }
            LOGP("err:%d!\n", st.iErrCode);
            return st.iErrCode;
        }
        if (st.iFinish == 1 || st.iRate >= 100) {
            return 0;
        }
        if (bEnded) {
            LOGP("err:%d!\n", -1); // the worker returned without an outcome
            return -1;
        }
        bool bProgress = OutsideProgress(&stOutside);
        if (st.iRate > iHighest) {
            iHighest = st.iRate;
            bProgress = true;
        }
        iIdle = bProgress ? 0 : iIdle + 1;
        if (iIdle > kWatchIdleLimit) {
            return UPDATE_NO_PROGRESS;
        }
        // One second, or less when the worker ends meanwhile.
        (void)PLAT_WaitReadable(g_aiWorkerEndPipe[0], 1000);
    }
}
