// The status files other programs read (the progress file, the download
// status record), rewritten in place.
#pragma once

#include <sys/types.h>

enum REPLACE_E { REPLACE_OK = 0, REPLACE_OPEN_FAILED = -1, REPLACE_WRITE_FAILED = -2 };
enum LOCK_E { LOCK_NONE, LOCK_OR_SKIP, LOCK_OR_WRITE };

// Rewrites the text in place, on the file's own inode: a reader that keeps
// its descriptor, or a peer that locks the file, sees every publication. A
// text shorter than the old one cuts the file to its length first and then
// overwrites it, a longer one overwrites and grows it: a reader that comes in
// between finds a number with no more digits than the larger of the two
// texts (never 200 between 100 and 20), and never an empty file. No block
// is allocated for a file that already held text: a full /tmp still takes
// the new value. Under a lock the rewrite holds an exclusive flock; when the
// lock cannot be taken it is skipped (REPLACE_OK) or made without the lock.
// errno tells why a rewrite failed.
[[nodiscard]] REPLACE_E FETCH_RewriteFile(const char *pszPath, const char *pszText, int iFlags, mode_t mode,
                                          LOCK_E eLock);
