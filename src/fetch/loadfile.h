// Bringing the package onto the device and reading its head.
#pragma once

#include "core/runner.h" // UPDATE_CMD_LEN

#include <cstddef>
#include <cstdint>

struct UPDATE_REQUEST_S;

// Remote and local package names of the run (UPDATE_PATH_LEN bytes each).
// Fixed board paths come back mapped (PLAT_Path); a -local or -path
// directory is used as given.
void UPDATE_GetBinName(const UPDATE_REQUEST_S *req, char *pszRemoteName, char *pszLocalName);

// Builds the TFTP/FTP fetch command into pszCmd (UPDATE_CMD_LEN + 1 bytes);
// for the cloud transport runs the HTTP download instead. 0 or its code.
[[nodiscard]] int UPDATE_GetLoadCmd(unsigned usTransType, const char *pszRemote, const char *pszUser,
                                    const char *pszPassword, const char *pszRemoteFile, const char *pszCloudUrl,
                                    char *pszCmd);
// How FETCH_BuildCmd writes the words that come from outside: each one
// quoted (the package fetch), or only where the shell would change it (the
// debug image fetch).
enum FETCH_QUOTE_E { FETCH_QUOTE_ALWAYS, FETCH_QUOTE_WHEN_NEEDED };

// One TFTP or FTP fetch. Nothing here is owned; a null text counts as empty.
struct FETCH_CMD_S {
    unsigned usTransType; // TFTP (also its second value 4) or FTP
    const char *pszServer;
    const char *pszUser;     // FTP only
    const char *pszPassword; // FTP only
    const char *pszRemoteFile;
    const char *pszLocalFile; // a board path, written as it is
    FETCH_QUOTE_E eQuote;
};

// 0 when no word of a TFTP or FTP fetch would reach its tool as an option:
// the server address, the remote file and (FTP) the user name must not begin
// with '-'. Else -1 after a message naming the word. Other transfer types
// pass.
[[nodiscard]] int FETCH_CheckWords(const FETCH_CMD_S *pstFetch);
// Builds "tftp -g -r FILE -l LOCAL SERVER -b 8192" or "ftpget -u USER -p
// PASSWORD SERVER LOCAL FILE" into buf (size bytes); server, user, password
// and remote file each reach the tool as one literal word. With
// bMaskPassword, UPDATE_MASKED_PASSWORD stands in the password's place: the
// form to log, never to run. 0, or -1 when it does not fit (buf then empty):
// a cut command would fetch something other than what was asked; -1 as well
// (without a message) for a word that FETCH_CheckWords refuses.
[[nodiscard]] int FETCH_BuildCmd(const FETCH_CMD_S *pstFetch, bool bMaskPassword, char *buf, std::size_t size);
// Runs a fetch command through the shell up to three times, one second
// after each failed attempt: 0 once it succeeds, else -1. Before each
// attempt the command's local file (host path) is made anew (mode 0600), so
// that the tool, which opens it by name, writes into this run's own file and
// never through a link placed there.
[[nodiscard]] int FETCH_RunCmd(const char *pszCmd, const char *pszLocalFile);

// While a TFTP or FTP fetch runs: the size of the package it is bringing in
// (0 before the tool has created it); -1 when no such fetch runs.
[[nodiscard]] long long UPDATE_ShellFetchSize();
// 0 when the package is in place.
[[nodiscard]] int UPDATE_LoadRemoteFile(unsigned usTransType, const char *pszRemote, const char *pszUser,
                                        const char *pszPassword, const char *pszSrcFile, const char *pszCloudUrl);
// Fetches, then reads the 256-byte head and the 1792-byte compatibility list.
[[nodiscard]] int UPDATE_GetRemoteVersion(unsigned usTransType, const char *pszRemote, const char *pszUser,
                                          const char *pszPassword, const char *pszSrcFile, const char *pszCloudUrl,
                                          char *pszHead, char *pszCompat);
