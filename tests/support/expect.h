// Assertion helpers shared by the tests, for EXPECT_TRUE: each checks every
// part of what it names and reports each part that fails.
#pragma once

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

// Both boot environment copies of the board (main /dev/mtd2, backup
// /dev/mtd7) carry a valid CRC over 512 KiB.
testing::AssertionResult BothEnvCopiesValid(const SandboxBoard &board);

// fw_printenv accepts both copies at each of sizes and lists mainVars on the
// main copy, bakVars on the backup (EnvLines), unless those are empty.
testing::AssertionResult BothEnvCopiesAccepted(const SandboxBoard &board, std::initializer_list<std::size_t> sizes,
                                               const std::vector<std::string> &mainVars = {},
                                               const std::vector<std::string> &bakVars = {});

// secret appears in none of texts (trace log, console output, ...).
testing::AssertionResult SecretHidden(const std::string &secret, const std::vector<std::string> &texts);
