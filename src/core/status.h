// The statuses a run ends with besides 0 and the failing command's own: the
// worker publishes them and run control exits with them.
#pragma once

// The package's signature is not trusted (unsigned, unknown key, trusted keys
// unreadable); a bad signature ends the run as a damaged package does
// (UPDATE_CRC_MISMATCH).
constexpr int UPDATE_SIG_REFUSED = -1;
// The installed versions are unreadable, or the package is not newer.
constexpr int UPDATE_VALID_REFUSED = -2;
// The board is not in the package's compatibility list.
constexpr int UPDATE_VALID_INCOMPATIBLE = -3;
// The package failed its CRC check.
constexpr int UPDATE_CRC_MISMATCH = -4;
// The run was given up on because it made no progress.
constexpr int UPDATE_NO_PROGRESS = -5;
