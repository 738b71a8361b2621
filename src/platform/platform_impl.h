// Internal to the board boundary: what each build provides to the shared part.
#pragma once

#include <string_view>

// Sleeps for the given time; the sandbox build scales it.
void PLAT_SleepScaledUs(unsigned long long microseconds);
// The time the board waits for a given time (the sandbox build scales it).
unsigned long long PLAT_ScaledUs(unsigned long long microseconds);
// Notes one command line that this process starts through the shell or
// without it (PLAT_System, PLAT_SystemBounded, PLAT_Popen, PLAT_Spawn). The
// device build does nothing; the sandbox build appends the line, with its
// root stripped, to DIR/.board/commands.log, so that a test can compare every
// outside program the tool runs with the list in docs/integration.md.
void PLAT_NoteCommand(std::string_view line);
