// Sends messages to stdout and, while a log stream is open, to that stream as time-stamped
// records. The threads share the stream through one atomic pointer: LOG_Print writes to both
// places, LOG_Trace only to the log and LOG_Console only to stdout. UPDATE_LogClose must not run
// while another thread may still be logging, because a writer keeps using the pointer it loaded.
#define LOG_MODULE "update"
#include "main/log.h"

#include "platform/platform.h"
#include "platform/text.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

std::atomic<FILE *> g_logFile{nullptr};

void WriteRecord(FILE *fp, const char *module, int line, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));

void WriteRecord(FILE *fp, const char *module, int line, const char *fmt, va_list ap)
{
    std::time_t now = PLAT_Time();
    struct tm tmv {};
    localtime_r(&now, &tmv);
    char date[12];
    char time[12];
    (void)TEXT_Format(date, "%.4d-%.2d-%.2d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday);
    (void)TEXT_Format(time, "%.2d:%.2d:%.2d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    // One record per call: the stream lock keeps the two threads' records apart.
    flockfile(fp);
    std::fprintf(fp, "%s %s[%s %d]", date, time, module, line);
    std::vfprintf(fp, fmt, ap);
    funlockfile(fp);
    std::fflush(fp);
}

} // namespace

void LOG_Print(const char *module, int line, const char *fmt, ...)
{
    va_list ap;
    FILE *fp = g_logFile.load();
    if (fp != nullptr) {
        va_start(ap, fmt);
        WriteRecord(fp, module, line, fmt, ap);
        va_end(ap);
    }
    // WriteRecord has used up the argument list, so the console pass must start it afresh.
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

void LOG_Trace(const char *module, int line, const char *fmt, ...)
{
    FILE *fp = g_logFile.load();
    if (fp == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    WriteRecord(fp, module, line, fmt, ap);
    va_end(ap);
}

void LOG_Console(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

void UPDATE_LogOpen()
{
    // Without this a second open would leak the earlier stream; if fopen then fails, the pointer
    // stays null and LOG_Trace drops its messages.
    UPDATE_LogClose();
    PLAT_PATH_S path = PLAT_Path("/var/log/update.log");
    FILE *fp = std::fopen(path.sz, "a+");
    if (fp == nullptr) {
        PRINT("Open log file %s failed\n", path.sz);
        return;
    }
    g_logFile.store(fp);
}

void UPDATE_LogClose()
{
    // The exchange gives the stream to one caller, so two closes cannot both fclose it.
    FILE *fp = g_logFile.exchange(nullptr);
    if (fp != nullptr) {
        std::fclose(fp);
    }
}

bool UPDATE_LogIsOpen()
{
    return g_logFile.load() != nullptr;
}
