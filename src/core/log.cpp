#define LOG_MODULE "update"
#include "core/log.h"
#include "core/paths.h"

#include "platform/platform.h"
#include "platform/text.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace
{

std::atomic<FILE *> g_logFile{nullptr};

void WriteRecord(FILE *fp, const char *module, int line, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));

void WriteRecord(FILE *fp, const char *module, int line, const char *fmt, va_list ap)
{
    std::time_t now = PLAT_Time();
    struct tm tmv {
    };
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
    UPDATE_LogClose();
    PLAT_PATH_S path = PLAT_Path(UPDATE_LOG_PATH);
    FILE *fp = std::fopen(path.sz, "a+");
    if (fp == nullptr) {
        PRINT("Open log file %s failed\n", path.sz);
        return;
    }
    g_logFile.store(fp);
}

void UPDATE_LogClose()
{
    FILE *fp = g_logFile.exchange(nullptr);
    if (fp != nullptr) {
        std::fclose(fp);
    }
}

bool UPDATE_LogIsOpen()
{
    return g_logFile.load() != nullptr;
}

void UPDATE_MaskUrlPassword(const char *pszWord, char *buf, std::size_t size)
{
    std::string_view word(pszWord);
    std::size_t scheme = word.find("://");
    if (scheme != std::string_view::npos) {
        std::size_t start = scheme + 3;
        std::size_t end = word.find_first_of("/?#", start);
        std::string_view authority = word.substr(start, end == std::string_view::npos ? end : end - start);
        std::size_t at = authority.rfind('@');
        std::size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
        if (colon != std::string_view::npos) {
            (void)TEXT_FormatN(buf, size, "%.*s%s%.*s", static_cast<int>(start + colon + 1), word.data(),
                               UPDATE_MASKED_PASSWORD, static_cast<int>(word.size() - (start + at)),
                               word.data() + start + at);
            return;
        }
    }
    (void)TEXT_CopyN(buf, size, word);
}
