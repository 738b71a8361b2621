// Internal to the board boundary: what each build provides to the shared part.
#pragma once

// Sleeps for the given time; the sandbox build scales it.
void PLAT_SleepScaledUs(unsigned long long microseconds);
// The time the board waits for a given time (the sandbox build scales it).
unsigned long long PLAT_ScaledUs(unsigned long long microseconds);
