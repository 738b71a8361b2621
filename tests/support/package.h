// Test support for whole update runs: packages built with the package tool
// (build/<preset>/pkgtool), and runs of the sandbox binary on a pseudo-terminal.
#pragma once

#include "support/sandbox.h"

#include <map>
#include <string>
#include <vector>

// What goes into a package. Slots of profile 7: 0 u-boot, 2 config,
// 3 kernel, 4 program, 5 activex, 7 boot logo, 8 update tool,
// 10 customisation archive, 11 slave u-boot, 12 slave kernel, 13 slave program.
struct TEST_PACKAGE_S {
    std::map<int, std::string> slots;             // slot -> image bytes
    std::string inner = "KPLQW714T268M55-R1.2.4"; // head field 0
    std::string pub = "B3118P06";                 // head field 2 (installed: B3118P05)
    std::string compat = "NVR-7816-B$NVR-7808";
    std::vector<std::string> extra; // more pkgtool options ("--bad-crc")
};

// Random image bytes (fixed per seed).
std::string TestImage(std::size_t len, unsigned seed);

// Writes DIR/Program.bin with the package tool (the images go to DIR/.img).
// Returns the package path, or empty after a test failure.
std::string BuildTestPackage(const std::string &dir, const TEST_PACKAGE_S &pkg);

// The kernel, program, activex and slave images of an "all" package, with
// an optional update tool in slot 8.
TEST_PACKAGE_S AllPackage(const std::string &tool = "");

// The sandbox binary itself, as the update tool of a package.
std::string SandboxToolBytes();

// Runs the sandbox binary on the board with a pseudo-terminal as its
// standard input and output. Waits for the terminal to be switched to raw
// mode, then types answer (unless answer is null: the question then stays
// unanswered). sleepScale is the tool's UPDATE_SLEEP_SCALE. Returns the
// status and everything written to the terminal.
RunResult RunOnTerminal(const SandboxBoard &board, const std::vector<std::string> &args, const char *answer,
                        const char *sleepScale = "0.01");

// Lines of the board's calls file that start with prefix.
std::vector<std::string> CallsStartingWith(const SandboxBoard &board, const std::string &prefix);

// Number of times needle occurs in hay.
std::size_t CountOf(const std::string &hay, const std::string &needle);

// True when the environment copy on dev (size bytes) carries a valid CRC.
bool EnvCopyValid(const SandboxBoard &board, const std::string &dev, std::size_t size = 0x80000);
