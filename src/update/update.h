// Update orchestration: the worker thread's flow from the fetched package to
// the last written partition, the partition sequence and its hand-over steps,
// the slave chip images, and the debug load-and-write mode.
#pragma once

#include "core/request.h"
#include "package/package.h"

#include <cstddef>
#include <cstdint>

// One step of the partition sequence. The worker fills pstRequest,
// pszBinFile, pstFileStruct, ulFileCount and ulCrc; UPDATE_RunSteps sets
// ulType and pszName per step. Nothing here is owned by the step.
struct UPDATE_STEP_S {
    const UPDATE_REQUEST_S *pstRequest;
    std::uint32_t ulType;                // UPDATE_TYPE_E mask of this step
    const char *pszName;                 // step label ("All.bin", "uImage.bin", ...)
    const char *pszBinFile;              // host path of the package
    const PACKAGE_FILE_S *pstFileStruct; // sub-image table, indexed by slot
    std::uint32_t ulCrc;                 // package CRC expected by the head
    std::uint32_t ulFileCount;           // entries in pstFileStruct; slots beyond read as empty
    int iPassedOverRc;                   // first failed write the sequence goes on after (activex,
                                         // config); UPDATE_RunSteps ends the run with it
};

constexpr std::size_t UPDATE_LINK_LEN = 513;

// The second name a hand-over step gives the package, so that the launched
// tool's clean-up of Program.bin does not lose it for the following steps.
struct UPDATE_LINK_S {
    char szLinkFile[UPDATE_LINK_LEN]; // "%s/ln%s": directory and step label
    char szBinFile[UPDATE_LINK_LEN];  // "%s/Program.bin"
    int bLinked;                      // 1 when this step created the link
};

constexpr std::size_t UPDATE_ANSWER_LEN = 512;

// ---- worker flow --------------------------------------------------------

// Thread entry of the worker; arg is the UPDATE_REQUEST_S (read only, owned
// by run control). Reports only through the progress state; returns null.
void *UPDATE_LoadUpdate(void *arg);

// Asks the operator on the terminal before a boot loader update. 0 when the
// answer is exactly "y" or "yes", else -1.
[[nodiscard]] int UPDATE_ConfirmUboot();

// Reads one answer line from standard input (raw terminal: carriage return
// ends it, backspace edits, cursor keys are dropped), echoing printable
// characters. pszAnswer holds UPDATE_ANSWER_LEN bytes; at most 511
// characters are kept. End of input ends the answer.
void UPDATE_ReadAnswer(char *pszAnswer);

// Writes /var/runtime/log/update_record.log after a complete update: the
// installed inner version before the run, the package's (pszImgInner), and
// the date.
void UPDATE_WriteUpdateRecord(const char *pszImgInner);

// Removes what a killed earlier run left in /tmp: the package links of a
// hand-over (for a run that may hand over) and the partial package (for a run
// that fetches it by TFTP or FTP; a cloud run uses a package found in place).
// Only for a run that knows it is the only one.
void UPDATE_RemoveLeftovers(const UPDATE_REQUEST_S *pstReq);

// True when the mask holds every bit of 0xa3 that the profile supports.
[[nodiscard]] bool UPDATE_IsAllUpdate(std::uint32_t ulMask);

// ---- partition sequence -------------------------------------------------

// Splits the request's mask into steps and runs them: 0, the first failing
// step's status, or, once every step has run, the first failure of a write
// the sequence went on after.
[[nodiscard]] int UPDATE_RunSteps(UPDATE_STEP_S *pstStep);
// One step, with its link record; restores the package name afterwards.
[[nodiscard]] int UPDATE_RunStep(UPDATE_STEP_S *pstStep);
// The sequence proper: CRC, hand-over, or customisation and own writing.
[[nodiscard]] int UPDATE_WriteParts(UPDATE_STEP_S *pstStep, UPDATE_LINK_S *pstLink);
// Checks one image the step is to write into pszDev before anything is
// erased: inside the package, fits the device, commands composable. 0 (also
// for no device or an empty slot, which the writing loop handles), or -1
// after the message.
[[nodiscard]] int UPDATE_CheckImage(const UPDATE_STEP_S *pstStep, const char *pszDev, const PACKAGE_FILE_S *pstEntry);
// Checks, before the run touches the environment, NVRAM or flash, what it
// will write: the boot loader image (when selected), every image of every
// step that writes its parts in this process (as UPDATE_WriteParts checks
// them), and that the slave boot command can be read and rebuilt for each
// memory map the run moves it to. A check-only run checks only what it
// touches (boot loader, slave boot command). pstRun holds the request, the
// package and its table. 0, or the failing check's status after its message.
[[nodiscard]] int UPDATE_CheckRun(const UPDATE_STEP_S *pstRun);
// Logs the slot entry ("read FileName:..."): printed too when bPrint, else in
// the trace log only.
void UPDATE_LogSlotEntry(const PACKAGE_FILE_S *pstEntry, bool bPrint);
// Writes the slot entry into pszDev with UPDATE_WriteFlash. -1 after the
// message when the board has no device for it (pszDev null); 0 for an empty
// slot, which leaves the partition as it is, unless bEraseOnly (the
// configuration is reset whatever its slot holds); else the writer's status.
[[nodiscard]] int UPDATE_WriteSlot(const UPDATE_STEP_S *pstStep, const char *pszDev, const PACKAGE_FILE_S *pstEntry,
                                   bool bEraseOnly);
// Creates szLinkFile as a hard link to szBinFile: 0 or -1.
[[nodiscard]] int UPDATE_LinkBinFile(UPDATE_LINK_S *pstLink);

// ---- hand-over -----------------------------------------------------------

// Runs the update tool at /tmp/busybox on the package in pszBinDir with the
// parameter text (shell words, TEXT_IsShellWords), and waits: the tool's
// mapped exit status, or -1 when the text is not made of shell words or the
// command does not fit its buffer (nothing is started then, and the refusal
// is UPDATE_RefuseLaunch's).
[[nodiscard]] int UPDATE_LaunchUpdate(const char *pszBinDir, const char *szUpdatePara);

// True while UPDATE_LaunchUpdate waits for a launched tool.
[[nodiscard]] bool UPDATE_HandOverRunning();
// Number of tools UPDATE_LaunchUpdate has started in this process.
[[nodiscard]] unsigned UPDATE_HandOverCount();
// A hand-over that will not be started: removes the extracted tool at
// /tmp/busybox and publishes the failure (-1).
void UPDATE_RefuseLaunch();

// ---- slave chip ---------------------------------------------------------

// Writes the slave kernel, program and boot loader the step selects (when the
// layout has their areas), publishing 90 and 95. 0 or the writer's status.
[[nodiscard]] int UPDATE_UpdateSlave(const UPDATE_STEP_S *pstStep);
// UPDATE_CheckImage for every slave image a step of type ulType writes.
[[nodiscard]] int UPDATE_CheckSlave(const UPDATE_STEP_S *pstStep, std::uint32_t ulType);

// ---- debug load-and-write -----------------------------------------------

// Fetches one bare image (TFTP/FTP), or takes it from the -local directory,
// and writes it whole into its partition. 0, -1 (unsupported selection,
// failed fetch, missing file, cloud request), or the writer's status.
[[nodiscard]] int UPDATE_DebugLoad(const UPDATE_REQUEST_S *pstRequest);
// The file's size in bytes, or -1 when it cannot be examined.
[[nodiscard]] long long UPDATE_GetFileSize(const char *pszPath);
