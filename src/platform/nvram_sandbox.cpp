// The sandbox board's NVRAM device, emulated on a plain file.
//
// "<root>/dev/hal_nvram" holds the variables as "name=value" lines.
// "<root>/dev/hal_nvram.fail" containing "get" or "set" makes that request fail.
// Both requests also pass the board's fault plan (flashfault_sandbox.cpp),
// which may fail one of them or cut the power before or after it.
#include "platform/board.h"
#include "platform/platform.h"
#include "platform/sandbox_impl.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace
{

using VARS = std::vector<std::pair<std::string, std::string>>;

// Splits each line at its first '=', so "a=b=c" gives the name "a" and the value "b=c". Lines
// without '=' or with nothing before it are skipped, and since Set stores the loaded list back,
// the next successful set drops them from the file.
bool NvramLoad(const std::string &path, VARS *vars)
{
    std::string text;
    if (!SBX_ReadWholeFile(path, &text)) {
        return false;
    }
    vars->clear();
    for (std::string &line : SBX_Split(text, '\n')) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            continue;
        }
        vars->emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return true;
}

// Replaces the variables file in one rename, as the driver stores the
// environment in one piece.
bool NvramStore(const std::string &path, const VARS &vars)
{
    std::string text;
    for (const auto &[k, v] : vars) {
        text += k + "=" + v + "\n";
    }
    std::string tmp = path + ".new";
    FILE *fp = std::fopen(tmp.c_str(), "wb");
    if (fp == nullptr) {
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    // The stream is closed even after a short write, and the result of fclose counts because
    // buffered bytes may only fail when they are flushed.
    ok = (std::fclose(fp) == 0) && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// A substring search, so a file holding "get set" fails both requests; when the file cannot be
// read, no failure is injected.
bool NvramFails(const char *what)
{
    std::string text;
    if (!SBX_ReadWholeFile(SBX_Root() + "/dev/hal_nvram.fail", &text)) {
        return false;
    }
    return text.find(what) != std::string::npos;
}

// With duplicate names the first one wins. An unknown name gives ENOENT, which keeps it apart from
// the EIO of a failed request.
int Get(const std::string &path, NVRAM_ENV_S *env, const std::string &name)
{
    VARS vars;
    if (NvramFails("get") || !NvramLoad(path, &vars)) {
        errno = EIO;
        return -1;
    }
    for (const auto &[k, v] : vars) {
        if (k == name) {
            std::memset(env->szValue, 0, sizeof env->szValue);
            (void)TEXT_Copy(env->szValue, v);
            return 0;
        }
    }
    errno = ENOENT;
    return -1;
}

// Refuses an empty name, a name with '=' or a newline, and a value with a newline, because
// NvramLoad could not read such an entry back as it was. Duplicates of the name all get the new
// value, and an empty value stays in the file as "name=".
int Set(const std::string &path, const NVRAM_ENV_S *env, const std::string &name)
{
    std::string value(env->szValue, TEXT_FieldLen(env->szValue, sizeof env->szValue));
    VARS vars;
    if (NvramFails("set") || name.empty() || name.find_first_of("=\n") != std::string::npos ||
        value.find('\n') != std::string::npos || !NvramLoad(path, &vars)) {
        errno = EIO;
        return -1;
    }
    bool found = false;
    for (auto &[k, v] : vars) {
        if (k == name) {
            v = value;
            found = true;
        }
    }
    if (!found) {
        vars.emplace_back(name, value);
    }
    if (!NvramStore(path, vars)) {
        errno = EIO;
        return -1;
    }
    // The fixed text takes 12 bytes of the extra 32: ten for "NVRAM_SET ", one for '=' and one for
    // the terminator.
    char line[NVRAM_NAME_LEN + NVRAM_VALUE_LEN + 32];
    (void)TEXT_Format(line, "NVRAM_SET %s=%s", name.c_str(), value.c_str());
    PLAT_SandboxRecord(line);
    return 0;
}

} // namespace

int SBX_NvramIoctl(const std::string &path, unsigned long request, void *arg)
{
    auto *env = static_cast<NVRAM_ENV_S *>(arg);
    std::string name(env->szName, TEXT_FieldLen(env->szName, sizeof env->szName));
    if (request != NVRAM_IOC_GET && request != NVRAM_IOC_SET) {
        errno = ENOTTY;
        return -1;
    }
    // Asked only after the request code has been checked, so an unknown request never reaches the
    // fault plan.
    SBX_FLASH_ACT_E act = SBX_NvramRequest(request == NVRAM_IOC_GET ? "get" : "set", path, name);
    if (act == SBX_FLASH_ACT_E::CutBefore) {
        SBX_PowerCut();
    }
    if (act == SBX_FLASH_ACT_E::Fail) {
        errno = EIO;
        return -1;
    }
    int rc = request == NVRAM_IOC_GET ? Get(path, env, name) : Set(path, env, name);
    // Comes after Get or Set has returned, so a successful set is already in the file when the
    // power goes.
    if (act == SBX_FLASH_ACT_E::CutAfter) {
        SBX_PowerCut();
    }
    return rc;
}
