/*
 * Runs pkgtool for tests by turning each request into one shell command. The PKG_ functions only
 * choose the subcommand and word order; Run quotes every argument and returns RunShell's result
 * unchanged, so a failure shows only in the status and output.
 */
#include "support/pkgtool.h"

#include "support/emulation.h"

namespace
{

// Each single quote closes the string, adds an escaped one and reopens it.
std::string Quote(const std::string &word)
{
    std::string q = "'";
    for (char c : word) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

RunResult Run(const std::vector<std::string> &args)
{
    std::string cmd = UT_TargetCommand(std::string(UPDATE_BINARY_DIR) + "/pkgtool");
    for (const std::string &a : args) {
        cmd += " " + Quote(a);
    }
    return RunShell(cmd);
}

} // namespace

RunResult PKG_Build(const std::string &path, const std::vector<std::string> &options)
{
    std::vector<std::string> args{"build", "-o", path};
    args.insert(args.end(), options.begin(), options.end());
    return Run(args);
}

RunResult PKG_Inspect(const std::string &path)
{
    return Run({"inspect", path});
}

RunResult PKG_Keygen(const std::string &secret, const std::string &publicKey)
{
    return Run({"keygen", secret, publicKey});
}

RunResult PKG_Sign(const std::string &secret, const std::string &path)
{
    return Run({"sign", "--key", secret, path});
}
