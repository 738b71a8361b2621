/*
 * Builds shell commands that start target programs, with the emulator's words in front when there
 * are any.
 */
#include "support/emulation.h"

#include <cstdlib>
#include <sstream>

namespace
{

std::vector<std::string> SplitWords(const char *text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        words.push_back(w);
    }
    return words;
}

std::string ShellQuote(const std::string &word)
{
    std::string q = "'";
    for (char c : word) {
        // A quote inside the word closes the quoted string, adds an escaped quote and opens the
        // string again, so a'b becomes 'a'\''b'.
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

} // namespace

const std::vector<std::string> &UT_EmulatorCommand()
{
    // The build's emulator command, space separated (empty when native);
    // $UPDATE_TEST_EMULATOR replaces it (empty on the target machine itself).
    const char *env = std::getenv("UPDATE_TEST_EMULATOR");
    // Split once, on the first call; a later change of the environment variable has no effect.
    static const std::vector<std::string> words = SplitWords(env ? env : UPDATE_TEST_EMULATOR);
    return words;
}

bool UT_UnderEmulation()
{
    return !UT_EmulatorCommand().empty();
}

std::string UT_TargetCommand(const std::string &path)
{
    std::string cmd;
    for (const std::string &w : UT_EmulatorCommand()) {
        cmd += ShellQuote(w) + " ";
    }
    return cmd + ShellQuote(path);
}
