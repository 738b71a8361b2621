/*
 * Runs the boot loader's command line tools for the tests: bytes go out through temporary files,
 * the tool runs in a shell, and its result comes back in memory. MkEnvImage and FwPrintenv remove
 * their temporary files whatever status the tool returns.
 */
#include "support/bootenv.h"

#include "platform/text.h"

#include <unistd.h>

#include <algorithm>

bool HaveEnvTools()
{
    return RunShell("command -v fw_printenv && command -v mkenvimage").status == 0;
}

std::string TempPath(const char *stem)
{
    char tmpl[64];
    (void)TEXT_Format(tmpl, "/tmp/%sXXXXXX", stem);
    // mkstemp creates the file and fills in the X's of tmpl, so the name stays taken after the
    // descriptor is closed.
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
        close(fd);
    }
    return tmpl;
}

std::string MkEnvImage(const std::vector<std::string> &vars, std::size_t size)
{
    std::string in = TempPath("envin");
    std::string out = TempPath("envout");
    std::string text;
    for (const std::string &v : vars) {
        text += v + "\n";
    }
    WriteFile(in, text);
    RunResult r = RunShell("mkenvimage -s " + std::to_string(size) + " -o " + out + " " + in);
    // A failed mkenvimage gives an empty image, which the caller can tell by its size.
    std::string image = r.status == 0 ? ReadFile(out) : std::string();
    unlink(in.c_str());
    unlink(out.c_str());
    return image;
}

RunResult FwPrintenv(const std::string &copy, std::size_t size)
{
    std::string img = TempPath("envimg");
    std::string cfg = TempPath("envcfg");
    WriteFile(img, copy);
    char line[128];
    (void)TEXT_Format(line, "%s 0x0 0x%zx\n", img.c_str(), size);
    WriteFile(cfg, line);
    RunResult r = RunShell("fw_printenv -c " + cfg);
    unlink(img.c_str());
    unlink(cfg.c_str());
    return r;
}

std::string EnvLines(std::vector<std::string> vars)
{
    std::sort(vars.begin(), vars.end());
    std::string text;
    for (const std::string &v : vars) {
        text += v + "\n";
    }
    return text;
}
