// Test support: a fixture for in-process HTTP downloads onto a fresh
// sandbox board (root file system "none").
#pragma once

#include "support/peers.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <string>

class DownloadBoard : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok());
        PEER_PrepareDownload(board);
    }
    void TearDown() override;

    // UPDATE_HttpDownload of url, its output in out.
    int download(const std::string &url);

    SandboxBoard board{{"--rootfs", "none"}};
    std::string out;
};
