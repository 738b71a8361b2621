// Test support for whole update runs of the real sandbox binary on a fresh
// sandbox board (tests/unit/update_*_test.cpp, one file a flow): packages
// built with the package tool, installed from a local directory (and by
// HTTP from nginx), checked against the emulated flash, the progress file,
// the trace log, the stand-ins' calls and the recorded reboot.
#pragma once

#include "support/emulation.h"
#include "support/package.h"
#include "support/peers.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

// What most runs need that the emulation cannot provide (UT_NativeOnly).
inline constexpr char kToolReexecutes[] = "the tool re-executing itself from /tmp/memupdate";

struct DEV_IMAGE_S {
    const char *dev;
    int slot;
};

// An update tool that records the words it was started with.
constexpr const char kArgsTool[] = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done "
                                   "> \"$UPDATE_SANDBOX/.board/tool-args\"\n";

// Replaces the board tool at boardPath with a shell script.
inline void UT_ReplaceTool(const SandboxBoard &board, const std::string &boardPath, const std::string &script)
{
    const std::string tool = board.path(boardPath);
    RunShell("rm -f '" + tool + "'");
    WriteFile(tool, script);
    RunShell("chmod +x '" + tool + "'");
}

// Where profile 7 writes each slot of an "all" package.
constexpr DEV_IMAGE_S kAllImages[] = {
    {"/dev/mtd4", 3}, {"/dev/mtd5", 4}, {"/dev/mtd6", 5}, {"/dev/mtd10", 12}, {"/dev/mtd11", 13},
};

class UpdateRunFixture : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok());
        dir = board.root() + "/pkg";
    }

    // The directory of the run's own copy of the package, as a launched tool
    // is given it.
    std::string privateDir() const { return board.root() + "/tmp/updatepkg/"; }

    // Serves AllPackage() (kept as pkg) as /fw/Program.bin from root by TFTP
    // on 127.0.0.1:69 (PEER_StartTftpdOnPort69). Empty, or why it cannot.
    std::string serveAllByTftp(const std::string &root, PeerProcess &server)
    {
        RunShell("mkdir -p '" + root + "/fw'");
        pkg = AllPackage();
        if (BuildTestPackage(root + "/fw", pkg).empty()) {
            return "the package cannot be built"; // a failure of the test already
        }
        return PEER_StartTftpdOnPort69(server, root);
    }

    std::string install(const TEST_PACKAGE_S &p)
    {
        pkg = p;
        return BuildTestPackage(dir, p);
    }

    // Records the progress file's content each time a partition is written.
    void hookRates() const
    {
        std::string nw = board.path("/usr/sbin/nandwrite");
        ASSERT_EQ(RunShell("mv '" + nw + "' '" + nw + ".orig'").status, 0);
        WriteFile(nw, "#!/bin/sh\n"
                      "printf '%s\\n' \"$(cat \"$UPDATE_SANDBOX/tmp/update_rate.log\" 2>/dev/null)\" "
                      ">> \"$UPDATE_SANDBOX/.board/rates\"\n"
                      ". \"$0.orig\"\n");
        ASSERT_EQ(RunShell("chmod +x '" + nw + "'").status, 0);
    }
    std::vector<std::string> rates() const
    {
        std::vector<std::string> out;
        std::string text = board.read("/.board/rates");
        std::size_t start = 0;
        for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
            out.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    }

    void expectImage(const char *dev, const std::string &bytes) const
    {
        EXPECT_TRUE(board.flash(dev, 0, bytes.size()) == bytes) << dev << " does not hold the image";
        EXPECT_EQ(board.flash(dev, bytes.size(), 64), std::string(64, '\xff')) << dev << " past the image";
    }
    void expectErased(const char *dev) const
    {
        EXPECT_EQ(board.flash(dev, 0, 4096), std::string(4096, '\xff')) << dev << " was written";
    }
    void expectAllImages() const
    {
        for (const DEV_IMAGE_S &d : kAllImages) {
            expectImage(d.dev, pkg.slots.at(d.slot));
        }
    }
    // Partition writes publish nothing while they run: a clock of 1/100 keeps
    // the watch limit (600 passes, 6 s) above a slow (sanitizer) write.
    RunResult run(const std::vector<std::string> &args, const std::string &stdinText = "") const
    {
        return board.run(args, {{"UPDATE_SLEEP_SCALE", "0.01"}}, stdinText);
    }

    std::size_t reboots() const { return CallsStartingWith(board, "kill -TERM 1").size(); }

    // Installs p with a payload that fails its CRC, then runs the tool.
    RunResult runDamaged(TEST_PACKAGE_S p, const std::vector<std::string> &args)
    {
        p.extra = {"--bad-crc"};
        EXPECT_NE(install(p), "");
        return run(args);
    }
    // The run refused its package on the CRC: nothing written, no progress
    // file, the reboot of a failed update.
    void expectCrcRefused(const RunResult &r) const
    {
        EXPECT_EQ(r.status, 252) << r.out;
        EXPECT_NE(r.out.find("update check crc failed."), std::string::npos);
        EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/nandwrite").empty());
        EXPECT_FALSE(board.exists("/tmp/update_rate.log"));
        EXPECT_EQ(reboots(), 3U);
    }
    std::string log() const { return board.read("/var/log/update.log"); }

    SandboxBoard board;
    std::string dir;
    TEST_PACKAGE_S pkg;
};
