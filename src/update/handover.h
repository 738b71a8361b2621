// The hand-over to the update tool a package carries: the package checked,
// the tool cut out to /tmp/busybox, the package directory found, the
// request's words encoded and the tool launched on them. The same hand-over
// serves a command line with words this tool does not know and a step of the
// partition sequence; the encoders of the words live here too.
#pragma once

#include "core/request.h"
#include "package/package.h"

#include <cstdint>
#include <string_view>

struct UPDATE_LINK_S;

// Who hands over: the words of the launched command line and the messages
// of a failure differ.
enum UPDATE_HANDOVER_E {
    UPDATE_HANDOVER_WORDS = 0, // a command line with unknown words: every part, -f, -w, the words (and -c)
    UPDATE_HANDOVER_STEP       // a step of the partition sequence: its parts (or all of the request's), -f, -w
};

struct UPDATE_HANDOVER_S {
    UPDATE_HANDOVER_E eFrom;
    const UPDATE_REQUEST_S *pstRequest;
    const char *pszBinFile;        // the package
    const PACKAGE_FILE_S *pstTool; // its update-tool entry
    std::uint32_t ulCrc;           // the CRC the head expects
    bool bCheckCrc;                // check the package CRC first (else the caller did)
    const char *pszExtraArgs;      // WORDS: the unknown words (shell words, each followed by a blank)
    std::uint32_t ulStepType;      // STEP: the step's mask without the hand-over bit
    bool bSeveralSteps;            // STEP: the request has several steps: all of its parts go over
    const char *pszStepName;       // STEP: the step label, for the package link
    UPDATE_LINK_S *pstLink;        // STEP: the link record the step restores afterwards
};

// Checks (when asked), extracts, places, encodes and launches. 0 or the
// launched tool's mapped status; -4 for a package that failed its CRC; -1 or
// the failing step's status otherwise, after its message. The run-control
// hand-over publishes its failures itself; a step's are its caller's.
[[nodiscard]] int UPDATE_HandOver(const UPDATE_HANDOVER_S *pstHandOver);

// Append to the 512-byte parameter text. Return 0, or -1 when the text would
// not fit (the buffer then keeps what it held before the call).
[[nodiscard]] int UPDATE_AppendPara(char *szUpdatePara, std::string_view text);
[[nodiscard]] int UPDATE_EncodeType(unsigned ulMask, int iQuiet, char *szUpdatePara);
[[nodiscard]] int UPDATE_EncodeFlags(unsigned usForceFlag, unsigned usRebootFlag, char *szUpdatePara);
// Every part of the mask as file words ("all " where it holds all of 0xa3,
// then a word for each further part): the request the launched tool splits
// into its own steps.
[[nodiscard]] int UPDATE_EncodeParts(unsigned ulMask, char *szUpdatePara);
// The hand-over words of a request: every part of the mask as file words
// ("all" where it holds all of 0xa3), "-f ", "-w ", then the extra words
// (shell words, as UPDATE_ParseArgs keeps them).
[[nodiscard]] int UPDATE_EncodePara(const UPDATE_REQUEST_S *req, const char *szExtraArgs, char *szUpdatePara);
