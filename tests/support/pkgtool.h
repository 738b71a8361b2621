// Packages for tests, made by the host tool pkgtool (build/<preset>/pkgtool;
// `pkgtool --help` lists the options). No test keeps a binary package.
#pragma once

#include "support/sandbox.h"

#include <string>
#include <vector>

// pkgtool build -o path options...; status 0 when the package was written.
RunResult PKG_Build(const std::string &path, const std::vector<std::string> &options);
// pkgtool inspect path; status 0 when its CRC holds, 1 when not.
RunResult PKG_Inspect(const std::string &path);
// pkgtool keygen secret public; status 0 when both key files were written.
RunResult PKG_Keygen(const std::string &secret, const std::string &publicKey);
// pkgtool sign --key secret path; status 0 when the package was signed.
RunResult PKG_Sign(const std::string &secret, const std::string &path);
