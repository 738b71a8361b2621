// The download status file and the progress blend on arbitrary bytes. Input:
// one byte that selects the percentage to publish (its value modulo 102) and
// one byte of switches (bit 0: this process has downloaded over HTTP, so the
// blend is on; bit 1: no status file), then the status file's content.
// Whatever the file holds, a publication never reports the run finished
// before it is (100 only for 100), a failed download marks the run failed
// (101) and removes the file, and a record written is read back unchanged.
#include "custom_board.h"
#include "fetch/progress.h"
#include "fuzz_support.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace
{

bool Exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_QuietStdout();
    if (size < 2) {
        return 0;
    }
    const std::string &root = FUZZ_Board();
    const std::string statFile = root + "/tmp/download_stat.log";
    const std::string rateFile = root + "/tmp/update_rate.log";
    const std::uint32_t value = data[0] % 102u;
    const bool blend = (data[1] & 1u) != 0;
    const bool noFile = (data[1] & 2u) != 0;
    std::string_view content(reinterpret_cast<const char *>(data + 2), size - 2);

    UPDATE_InitProgressState();
    if (blend) {
        std::strcpy(g_stDownloadStat.szUrl, "http://127.0.0.1/Program.bin");
    }
    (void)unlink(statFile.c_str());
    if (!noFile) {
        FUZZ_WriteFile(statFile, content);
    }
    // What the status file says, read independently of the tool.
    unsigned stat = noFile ? 4 : 0;
    unsigned rate = 0;
    if (!noFile) {
        std::string text(content.substr(0, content.find('\0')));
        (void)std::sscanf(text.c_str(), "Stat:%u,DownladRate:%u", &stat, &rate);
    }

    UPDATE_SetRate(value);
    UPDATE_PROGRESS_S st = UPDATE_GetProgress();
    std::string published = FUZZ_ReadFile(rateFile);
    if (value == 101 || (blend && stat != 0 && stat != 1)) {
        FUZZ_CHECK(published == "101" && st.iErrCode == -1);
        FUZZ_CHECK(value == 101 || !Exists(statFile));
    } else {
        FUZZ_CHECK(st.iErrCode == 0 && st.iFinish == 0);
        FUZZ_CHECK(published == std::to_string(st.iRate));
        FUZZ_CHECK(st.iRate >= 0 && st.iRate <= 100);
        // Only the end of the run publishes 100.
        FUZZ_CHECK(st.iRate < 100 || value == 100);
        if (!blend) {
            FUZZ_CHECK(st.iRate == static_cast<std::int32_t>(value));
        } else {
            FUZZ_CHECK(static_cast<std::uint32_t>(st.iRate) >= value / 2);
        }
    }

    // A record written is read back as written.
    g_stDownloadStat.ulStat = static_cast<std::uint32_t>(content.size() > 0 ? content[0] & 7 : 0);
    g_stDownloadStat.ulRate = size > 3 ? static_cast<std::uint32_t>(data[2]) << 24 | data[3] : 0;
    g_stDownloadStat.szUrl[0] = '\0';
    FUZZ_CHECK(UPDATE_WriteDownloadStat() == 0);
    std::uint32_t gotRate = 0xFFFFFFFFu;
    std::uint32_t gotStat = 0xFFFFFFFFu;
    UPDATE_GetDownloadStat(&gotRate, &gotStat);
    FUZZ_CHECK(gotStat == g_stDownloadStat.ulStat && gotRate == g_stDownloadStat.ulRate);
    return 0;
}
