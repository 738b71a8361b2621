// Recomputes the CRCs of both boot environment copies (/dev/mtd2, /dev/mtd7).
#pragma once

// 0 when both copies were rewritten, -1 on any failure.
[[nodiscard]] int UPDATE_UpdateEnvCrc();
