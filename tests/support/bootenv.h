// Test support for the boot environment: the boot loader's own tools as the
// oracle (fw_printenv from libubootenv-tool, mkenvimage from u-boot-tools).
#pragma once

#include "support/sandbox.h"

#include <cstddef>
#include <string>
#include <vector>

// Whether both tools are installed.
bool HaveEnvTools();

// A fresh temporary file /tmp/STEMXXXXXX (the caller removes it).
std::string TempPath(const char *stem);

// An environment image of the given size built by mkenvimage from NAME=VALUE lines.
std::string MkEnvImage(const std::vector<std::string> &vars, std::size_t size);

// fw_printenv over one copy on its own: a single environment, no flags byte.
// status 0 and the variables, one per line, when the copy is accepted.
RunResult FwPrintenv(const std::string &copy, std::size_t size);

// The variables as fw_printenv lists them (sorted by name).
std::string EnvLines(std::vector<std::string> vars);
