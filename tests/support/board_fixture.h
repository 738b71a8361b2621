// Test support for in-process calls of the library on a sandbox board.
#pragma once

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Roots this test process in the board for in-process calls and resets the
// library's process-wide state as a fresh process has it: the tool's sleeps
// short (UPDATE_SLEEP_SCALE 0.001), the progress and download state zeroed,
// no trace log open, the application not yet killed, no versions read.
void UT_UseBoardInProcess(const SandboxBoard &board);

// Makes boardPath a tool of this test process's own (PLAT_CopyFileWhole,
// mode 0700) holding content: the in-process library then runs it as a
// file this run made. True when it was made.
bool UT_MakeOwnTool(const SandboxBoard &board, std::string_view boardPath, std::string_view content);

// A fixture owning a fresh sandbox board (mkboard options from the
// constructor) that its SetUp roots this process in (UT_UseBoardInProcess).
// Fixtures derived from it call its SetUp first.
class InProcessBoard : public testing::Test
{
  protected:
    explicit InProcessBoard(const std::vector<std::string> &mkboardArgs = {}) : board(mkboardArgs) {}
    void SetUp() override;

    SandboxBoard board;
};
