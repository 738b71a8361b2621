// The one hand-over to a package's own update tool, and the encoders of the
// words it is started with.
#define LOG_MODULE "update"
#include "update/handover.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/runner.h"
#include "fetch/progress.h"
#include "package/extract.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "update/ownpkg.h"
#include "update/update.h"

#include <unistd.h>

#include <cstring>

namespace
{

struct TYPE_WORD_S {
    unsigned ulMask;
    std::string_view word;
};
// A mask is one of these words, or (hand-over path) "all" and single parts.
// clang-format off
constexpr TYPE_WORD_S kTypeWords[] = {
    {UPDATE_TYPE_UIMAGE, "uImage "}, {UPDATE_TYPE_PROGRAM, "program "}, {UPDATE_TYPE_UBOOT, "uboot "},
    {UPDATE_TYPE_CONFIG, "config "}, {UPDATE_TYPE_ACTIVEX, "activex "},
    {UPDATE_TYPE_SLAVE_UBOOT, "slaveuboot "}, {UPDATE_TYPE_SLAVE_KERNEL, "slavekernel "},
    {UPDATE_TYPE_SLAVE_PROGRAM, "slaveprogram "}, {UPDATE_TYPE_ALL, "all "},
};
// clang-format on

// The file words that select exactly the parts of the mask: the launched
// tool must receive the same request, not just a mask of one part.
int EncodeEveryPart(unsigned ulMask, char *szUpdatePara)
{
    for (const TYPE_WORD_S &w : kTypeWords) {
        if (ulMask == w.ulMask) {
            return UPDATE_AppendPara(szUpdatePara, w.word);
        }
    }
    int rc = 0;
    if ((ulMask & UPDATE_TYPE_ALL) == UPDATE_TYPE_ALL) {
        rc = UPDATE_AppendPara(szUpdatePara, "all ");
        ulMask &= ~static_cast<unsigned>(UPDATE_TYPE_ALL);
    }
    for (const TYPE_WORD_S &w : kTypeWords) {
        if (rc == 0 && w.ulMask != UPDATE_TYPE_ALL && (ulMask & w.ulMask) != 0) {
            rc = UPDATE_AppendPara(szUpdatePara, w.word);
        }
    }
    if (rc == 0 && (ulMask & UPDATE_TYPE_TVCONFIG) != 0) {
        rc = UPDATE_AppendPara(szUpdatePara, "tvconfig ");
    }
    return rc;
}

// The words of the launched command line, or -1 after the message when they
// do not fit.
int EncodeWords(const UPDATE_HANDOVER_S *pst, char (&szUpdatePara)[UPDATE_PARA_LEN])
{
    const UPDATE_REQUEST_S *req = pst->pstRequest;
    if (pst->eFrom == UPDATE_HANDOVER_WORDS) {
        // A check-only request stays check-only in the launched tool (without
        // "-c" it would write flash and reboot).
        bool fits = UPDATE_EncodePara(req, pst->pszExtraArgs, szUpdatePara) == 0;
        if (fits && req->usCheckFlag == 1) {
            fits = std::strlen(szUpdatePara) + 3 < sizeof szUpdatePara && TEXT_Append(szUpdatePara, "-c ") == 0;
        }
        if (!fits) {
            LOGP("update parameters too long (more than %u characters), not started\n", UPDATE_PARA_LEN - 1);
            return -1;
        }
        return 0;
    }
    // A request of several steps hands over once, with all of its parts: the
    // launched tool runs every step and publishes 100 only after the last.
    // A request of one step keeps the words of that step.
    const std::uint32_t ulParts = req->usUpdateType & ~static_cast<std::uint32_t>(UPDATE_TYPE_UPDATE);
    const int iWords = pst->bSeveralSteps ? UPDATE_EncodeParts(ulParts, szUpdatePara)
                                          : UPDATE_EncodeType(pst->ulStepType, 0, szUpdatePara);
    if (iWords != 0 || UPDATE_EncodeFlags(req->usForceFlag, 0, szUpdatePara) != 0) {
        LOGP("update parameters too long, not started\n");
        return -1;
    }
    LOGP("after encode, szUpdatePara: %s\n", szUpdatePara);
    return 0;
}

// The package directory the launched tool reads Program.bin from: the
// package's own, or /tmp after a copy there. *pbCopied tells the copy.
int PlacePackage(const UPDATE_HANDOVER_S *pst, char (&szBinDir)[UPDATE_PATH_LEN], bool *pbCopied)
{
    // The run's own copy lies in RAM in a directory only root can reach:
    // the launched tool reads that very file.
    if (UPDATE_IsPrivatePackage(pst->pszBinFile)) {
        *pbCopied = false;
        return UPDATE_GetBinDir(pst->pszBinFile, szBinDir, sizeof szBinDir);
    }
    // The run-control path copies only a package whose path the launched
    // tool could not hand to a flash command; a step also one outside RAM.
    *pbCopied = pst->eFrom == UPDATE_HANDOVER_WORDS ? !UPDATE_IsOneWordPath(pst->pszBinFile)
                                                    : UPDATE_NeedRelocate(pst->pszBinFile);
    if (*pbCopied) {
        return UPDATE_RelocatePackage(pst->pszBinFile, szBinDir, sizeof szBinDir);
    }
    return UPDATE_GetBinDir(pst->pszBinFile, szBinDir, sizeof szBinDir);
}

// The step's second name of the package, so that the launched tool's
// clean-up of Program.bin does not lose it for the following steps.
int LinkPackage(const UPDATE_HANDOVER_S *pst, const char *pszBinDir)
{
    // The run's own copy needs none: no one else removes it, and the
    // launched tool takes it only as long as it has this one name.
    if (UPDATE_IsPrivatePackage(pst->pszBinFile)) {
        return 0;
    }
    UPDATE_LINK_S *pstLink = pst->pstLink;
    // A cut name would link or rename the wrong file.
    if (TEXT_Format(pstLink->szLinkFile, "%s/ln%s", pszBinDir, pst->pszStepName) != 0 ||
        TEXT_Format(pstLink->szBinFile, "%s/%s", pszBinDir, UPDATE_PACKAGE_NAME) != 0) {
        LOGP("package directory too long: %s\n", pszBinDir);
        return -1;
    }
    if (access(pstLink->szLinkFile, F_OK) != 0) {
        if (UPDATE_LinkBinFile(pstLink) != 0) {
            return -1;
        }
        pstLink->bLinked = 1;
    }
    return 0;
}

} // namespace

int UPDATE_AppendPara(char *szUpdatePara, std::string_view text)
{
    std::size_t used = TEXT_FieldLen(szUpdatePara, UPDATE_PARA_LEN);
    if (used + text.size() >= UPDATE_PARA_LEN) {
        return -1;
    }
    std::memcpy(szUpdatePara + used, text.data(), text.size());
    szUpdatePara[used + text.size()] = '\0';
    return 0;
}

int UPDATE_EncodeType(unsigned ulMask, int iQuiet, char *szUpdatePara)
{
    for (const TYPE_WORD_S &w : kTypeWords) {
        if (ulMask == w.ulMask) {
            return UPDATE_AppendPara(szUpdatePara, w.word);
        }
    }
    return iQuiet == 0 ? UPDATE_AppendPara(szUpdatePara, "all ") : 0;
}

int UPDATE_EncodeFlags(unsigned usForceFlag, unsigned usRebootFlag, char *szUpdatePara)
{
    char saved[UPDATE_PARA_LEN];
    std::memcpy(saved, szUpdatePara, sizeof saved);
    int rc = 0;
    if (usForceFlag == 1) {
        rc = UPDATE_AppendPara(szUpdatePara, " -f");
    }
    if (rc == 0) {
        rc = UPDATE_AppendPara(szUpdatePara, usRebootFlag == 1 ? " -r" : " -w");
    }
    if (rc != 0) {
        std::memcpy(szUpdatePara, saved, sizeof saved);
    }
    return rc;
}

int UPDATE_EncodeParts(unsigned ulMask, char *szUpdatePara)
{
    char saved[UPDATE_PARA_LEN];
    std::memcpy(saved, szUpdatePara, sizeof saved);
    int rc = EncodeEveryPart(ulMask, szUpdatePara);
    if (rc != 0) {
        std::memcpy(szUpdatePara, saved, sizeof saved);
    }
    return rc;
}

int UPDATE_EncodePara(const UPDATE_REQUEST_S *req, const char *szExtraArgs, char *szUpdatePara)
{
    char saved[UPDATE_PARA_LEN];
    std::memcpy(saved, szUpdatePara, sizeof saved);
    int rc = EncodeEveryPart(req->usUpdateType & ~static_cast<unsigned>(UPDATE_TYPE_UPDATE), szUpdatePara);
    if (rc == 0 && req->usForceFlag == 1) {
        rc = UPDATE_AppendPara(szUpdatePara, "-f ");
    }
    if (rc == 0 && req->usRebootFlag == 0) {
        rc = UPDATE_AppendPara(szUpdatePara, "-w ");
    }
    if (rc == 0) {
        rc = UPDATE_AppendPara(szUpdatePara, szExtraArgs);
    }
    if (rc != 0) {
        std::memcpy(szUpdatePara, saved, sizeof saved);
    }
    return rc;
}

int UPDATE_HandOver(const UPDATE_HANDOVER_S *pstHandOver)
{
    const UPDATE_HANDOVER_S *pst = pstHandOver;
    // The run-control path publishes its own failures; a step's are the
    // worker's.
    const bool bPublishes = pst->eFrom == UPDATE_HANDOVER_WORDS;
    // The package's own tool is about to run: never from an unverified
    // package, forced or not.
    if (pst->bCheckCrc && UPDATE_CheckCrc(pst->ulCrc, pst->pszBinFile) != 0) {
        LOGP("update check crc failed.");
        if (bPublishes) {
            UPDATE_SetFailed(UPDATE_CRC_MISMATCH);
        } else {
            UPDATE_RemoveTmpAndRate();
        }
        return UPDATE_CRC_MISMATCH;
    }
    int rc = UPDATE_ReplaceUpdate(pst->pstTool, pst->pszBinFile);
    if (rc != 0) {
        if (bPublishes) {
            LOGP("RelocateUpdate failed.");
            UPDATE_SetFailed(rc);
        }
        return rc;
    }
    char szUpdatePara[UPDATE_PARA_LEN] = {};
    char szBinDir[UPDATE_PATH_LEN] = {};
    bool bCopied = false;
    rc = EncodeWords(pst, szUpdatePara);
    if (rc == 0) {
        rc = PlacePackage(pst, szBinDir, &bCopied);
    }
    if (rc == 0 && pst->eFrom == UPDATE_HANDOVER_STEP) {
        rc = LinkPackage(pst, szBinDir);
        if (rc == 0) {
            UPDATE_SetRate(20);
        }
    }
    if (rc != 0) {
        if (bPublishes) {
            UPDATE_RefuseLaunch();
        }
        return rc;
    }
    rc = UPDATE_LaunchUpdate(szBinDir, szUpdatePara);
    if (bCopied && bPublishes) {
        // This run's copy; the package itself stays where it was.
        (void)unlink(PLAT_Path(UPDATE_PACKAGE_PATH).sz);
    }
    return rc;
}
