// Internal to the board boundary: what each build provides to the shared part.
#pragma once

// Sleeps for the given time; the sandbox build scales it.
void PLAT_SleepScaledUs(unsigned long long microseconds);
