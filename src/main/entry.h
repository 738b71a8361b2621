// The program entry's dispatch: the applet table and the update applet.
#pragma once

using UPDATE_APPLET_FN = int (*)(int argc, char **argv);

struct UPDATE_APPLET_S {
    const char *pszName;
    UPDATE_APPLET_FN pfnMain;
};

// The entry operation of the applet with that exact name, or null.
UPDATE_APPLET_FN UPDATE_FindApplet(const char *pszName);

// Selects the board profile and dispatches on argv[1]; the result is the
// process exit status (UPDATE_ExitStatus of the applet's status).
int UPDATE_Main(int argc, char **argv);

// The exit status for a run's status: the status itself, except that a
// non-zero status whose low 8 bits are 0 (which the shell would read as 0)
// becomes -1.
[[nodiscard]] int UPDATE_ExitStatus(int iStatus);

// The update applet itself (argv[0] is the command name).
int UPDATE_UpdateMain(int argc, char **argv);
