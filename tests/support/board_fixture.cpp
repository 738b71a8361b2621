#include "support/board_fixture.h"

#include "fetch/progress.h"
#include "platform/platform.h"

#include <unistd.h>

#include <cstdlib>

void UT_UseBoardInProcess(const SandboxBoard &board)
{
    setenv("UPDATE_SLEEP_SCALE", "0.001", 1);
    board.useInProcess();
    UPDATE_InitProgressState();
}

void InProcessBoard::SetUp()
{
    ASSERT_TRUE(board.ok());
    UT_UseBoardInProcess(board);
    ASSERT_EQ(UPDATE_InitProgressLock(), 0);
}

bool UT_MakeOwnTool(const SandboxBoard &board, std::string_view boardPath, std::string_view content)
{
    const std::string scratch = board.path("/.board/own-tool");
    WriteFile(scratch, content);
    const bool made = PLAT_CopyFileWhole(scratch.c_str(), board.path(boardPath).c_str(), PLAT_TOOL_MODE) == 0;
    unlink(scratch.c_str());
    return made;
}
