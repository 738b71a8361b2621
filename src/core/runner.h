// Running outside programs: through the shell, or directly without one.
// Outside input embedded in a shell command line must be quoted as one word
// with TEXT_ShellQuote (platform/text.h).
#pragma once

// A command line: at most 511 characters and the terminator.
constexpr unsigned UPDATE_CMD_LEN = 512;
using UPDATE_CMD_BUF = char[UPDATE_CMD_LEN];

// Formats a command line into buf. A cut command line could do something
// else than intended, so it is never to be run: false after "command line
// too long, not run: ..." in the log (buf then holds the cut text).
[[nodiscard]] bool UPDATE_FormatCmd(UPDATE_CMD_BUF &buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Process-wide: 1 once UPDATE_KillAppProcs has run.
extern int g_bAppKilled;

// system(3) with the status mapped: 0, -1 (shell failed or signal), or the
// exit code 1..255. Logs nothing.
[[nodiscard]] int UPDATE_ShellCmd(const char *pszCmd);
// UPDATE_ShellCmd for a command that may hang: the same statuses, or
// UPDATE_CMD_TIMED_OUT when it ran longer than uSeconds and was killed.
constexpr int UPDATE_CMD_TIMED_OUT = -2;
[[nodiscard]] int UPDATE_ShellCmdBounded(const char *pszCmd, unsigned uSeconds);
// Splits at blanks and tabs (no quoting; at most 30 words of 63 characters,
// 511 characters in all) and runs without a shell.
[[nodiscard]] int UPDATE_ExecCmd(const char *pszCmdline);
// 0 when UPDATE_ExecCmd would start the command line (its limits hold), else
// -1 after the same message UPDATE_ExecCmd gives. Starts nothing.
[[nodiscard]] int UPDATE_CheckCmdLine(const char *pszCmdline);
// Starts argv[0] along PATH and waits: exit code, -1 on a signal or wait error.
[[nodiscard]] int UPDATE_SpawnWait(char *const argv[]);
// Sets g_bAppKilled, then "killall daemon core" (without a shell); the
// status of UPDATE_ExecCmd.
int UPDATE_KillAppProcs();
// rm -rf /tmp/Program.bin /tmp/psResult
void UPDATE_RemoveTmpFiles();
// The above, then rm -rf /tmp/update_rate.log
void UPDATE_RemoveTmpAndRate();
