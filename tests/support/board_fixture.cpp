// Roots the test process in a sandbox board and puts the library's globals back to their starting
// values, so that in-process calls of one test do not see what an earlier test left behind.
#define LOG_MODULE "update"
#include "support/board_fixture.h"

#include "core/log.h"
#include "core/runner.h"
#include "fetch/progress.h"
#include "package/valid.h"
#include "platform/platform.h"

#include <unistd.h>

#include <cstdlib>

void UT_UseBoardInProcess(const SandboxBoard &board)
{
    setenv("UPDATE_SLEEP_SCALE", "0.001", 1);
    board.useInProcess(); // reads the sleep scale again
    UPDATE_InitProgressState();
    UPDATE_LogClose();
    g_bAppKilled = 0;
    g_szCurPubVersion[0] = '\0';
    g_szCurInnerVersion[0] = '\0';
    g_szImgPubVersion[0] = '\0';
}

void InProcessBoard::SetUp()
{
    ASSERT_TRUE(board.ok());
    UT_UseBoardInProcess(board);
    ASSERT_EQ(UPDATE_InitProgressLock(), 0);
}

bool UT_MakeOwnTool(const SandboxBoard &board, std::string_view boardPath, std::string_view content)
{
    // PLAT_CopyFileWhole takes a source path and not bytes, so the content goes through a scratch
    // file on the board.
    const std::string scratch = board.path("/.board/own-tool");
    WriteFile(scratch, content);
    const bool made = PLAT_CopyFileWhole(scratch.c_str(), board.path(boardPath).c_str(), PLAT_TOOL_MODE) == 0;
    unlink(scratch.c_str());
    return made;
}
