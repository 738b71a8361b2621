#include "support/board_fixture.h"

#include "fetch/progress.h"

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
