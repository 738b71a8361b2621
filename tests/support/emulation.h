// Test support for cross builds whose test programs run under a user-mode
// emulator (the armhf build under qemu-arm).
//
// The machine runs programs of the target only through the emulator: there is
// no binfmt registration, so a target program that starts another target
// program by exec (the tool re-executing itself from /tmp/memupdate, the
// hand-over to a package's copy, the applets started as children) fails with
// ENOEXEC. SandboxBoard starts the real binary and boardtool through the
// emulator, so runs and stand-ins that reach them work; a test whose flow
// makes the tool exec a target program itself skips with
// UT_SKIP_UNDER_EMULATION, a fixture whose every test does so is built on
// UT_NativeOnly. On the target itself (the device tier's ARM guest)
// UPDATE_TEST_EMULATOR="" in the environment runs everything natively.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// True when this test program runs under the build's emulator.
bool UT_UnderEmulation();

// The emulator's command words (program first), empty for a native build.
const std::vector<std::string> &UT_EmulatorCommand();

// The start of a /bin/sh command line that runs the target program at path
// (a tool of this build such as pkgtool): the path shell-quoted, behind the
// quoted emulator words under emulation. Append the arguments.
std::string UT_TargetCommand(const std::string &path);

// Skips the running test under emulation, naming what it needs that the
// emulation cannot provide, e.g.
//   UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
#define UT_SKIP_UNDER_EMULATION(needs)                                                                                 \
    do {                                                                                                               \
        if (UT_UnderEmulation()) {                                                                                     \
            GTEST_SKIP() << "under emulation: needs " << (needs)                                                       \
                         << ", and target programs cannot exec target programs there (no binfmt)";                     \
        }                                                                                                              \
    } while (0)

// A fixture whose every test needs what the emulation cannot provide (needs,
// worded as for UT_SKIP_UNDER_EMULATION): under emulation its SetUp skips the
// test before the fixture's own SetUp runs. Fixtures derived from it call its
// SetUp first and return when IsSkipped(). The ARM tier
// (tests/device/armhf/unit.host.sh) finds the fixtures built on it, and
// those derived from them, by this name.
template <class Fixture, const char *needs> class UT_NativeOnly : public Fixture
{
  protected:
    void SetUp() override
    {
        UT_SKIP_UNDER_EMULATION(needs);
        Fixture::SetUp();
    }
};
