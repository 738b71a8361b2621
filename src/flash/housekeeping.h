// Flash unlock (NOR boards, end of a run) and JFFS2 collector housekeeping.
#pragma once

void UPDATE_UnlockFlash();
// Lines of /proc/mtd that start with "mtd"; 0 when unreadable.
int UPDATE_CountMtd();
void UPDATE_KillJffs2Gc();
