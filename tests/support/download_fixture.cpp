// Runs HTTP downloads inside the test process, captures what they print and closes the trace log
// after each test.
#define LOG_MODULE "update"
#include "support/download_fixture.h"

#include "core/log.h"
#include "fetch/http.h"

void DownloadBoard::TearDown()
{
    UPDATE_LogClose();
}

int DownloadBoard::download(const std::string &url)
{
    ::testing::internal::CaptureStdout();
    int rc = UPDATE_HttpDownload(url.c_str());
    out = ::testing::internal::GetCapturedStdout();
    return rc;
}
