/*
 * Checks environment copies and texts, and gathers the failures of a check in one string, so that
 * a single run reports them together. Verdict turns the string into the result: empty means
 * success, anything else becomes the failure message.
 */
#include "support/expect.h"

#include "support/bootenv.h"
#include "support/package.h"

namespace
{

constexpr const char *kEnvCopies[] = {"/dev/mtd2", "/dev/mtd7"};

testing::AssertionResult Verdict(const std::string &failures)
{
    return failures.empty() ? testing::AssertionSuccess() : testing::AssertionFailure() << failures;
}

} // namespace

testing::AssertionResult BothEnvCopiesValid(const SandboxBoard &board)
{
    std::string failures;
    for (const char *dev : kEnvCopies) {
        if (!EnvCopyValid(board, dev)) {
            failures += std::string(dev) + " has no valid CRC\n";
        }
    }
    return Verdict(failures);
}

testing::AssertionResult BothEnvCopiesAccepted(const SandboxBoard &board, std::initializer_list<std::size_t> sizes,
                                               const std::vector<std::string> &mainVars,
                                               const std::vector<std::string> &bakVars)
{
    std::string failures;
    for (const char *dev : kEnvCopies) {
        // Compares pointers and not text. That works because dev is taken from kEnvCopies itself:
        // the first pass gets mainVars, the second bakVars.
        const std::vector<std::string> &vars = dev == kEnvCopies[0] ? mainVars : bakVars;
        for (std::size_t size : sizes) {
            const std::string where = std::string(dev) + " at " + std::to_string(size) + " bytes";
            // The CRC covers the copy up to its full size, so the bytes handed over must be cut to
            // the same size that the tool is told.
            RunResult fw = FwPrintenv(board.flash(dev, 0, size), size);
            if (fw.status != 0) {
                failures +=
                    where + ": fw_printenv refuses it (status " + std::to_string(fw.status) + "): " + fw.out + "\n";
            } else if (!vars.empty() && fw.out != EnvLines(vars)) {
                failures += where + ": fw_printenv lists\n" + fw.out + "instead of\n" + EnvLines(vars);
            }
        }
    }
    return Verdict(failures);
}

testing::AssertionResult SecretHidden(const std::string &secret, const std::vector<std::string> &texts)
{
    std::string failures;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // An empty secret is found at position 0 of any text, so the caller must pass a real one.
        if (texts[i].find(secret) != std::string::npos) {
            failures += "text " + std::to_string(i + 1) + " shows the secret:\n" + texts[i] + "\n";
        }
    }
    return Verdict(failures);
}
