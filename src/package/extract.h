// Cutting sub-images out of a package, and the package's file checks.
#pragma once

#include "package/package.h"

#include <cstddef>
#include <cstdint>

// Copies length bytes from offset of the package into pszDest, made anew
// (PLAT_CreateFresh, mode 0600: what stood there is removed, never written
// through). 0 or -1.
[[nodiscard]] int UPDATE_UnpackFile(const char *pszBinFile, std::uint32_t ulOffset, std::uint32_t ulLength,
                                    const char *pszDest);
// 0 when the entry's data lies inside the package's payload (offset from
// 4096 on unless the entry is empty, offset and length each below 2^31, their
// end not past the end of the file), else -1 after a message naming the entry.
[[nodiscard]] int UPDATE_CheckEntryRange(const PACKAGE_FILE_S *pstEntry, const char *pszBinFile);
// The same for an entry whose extraction may end early at the end of the
// package: only its start must lie inside the payload (from 4096 on, below
// 2^31 and before the end of the file); an empty entry passes.
[[nodiscard]] int UPDATE_CheckEntryStart(const PACKAGE_FILE_S *pstEntry, const char *pszBinFile);
// Extracts the update-tool entry into /tmp/busybox; the extraction's status.
// The copy goes to a new file of this process's own (mode 0700) that takes
// the name by rename once whole, so PLAT_IsOwnFile holds for it. An empty
// entry, one outside the package, or a copy that does not come out whole
// gives -1 and leaves no /tmp/busybox behind.
[[nodiscard]] int UPDATE_ReplaceUpdate(const PACKAGE_FILE_S *pstEntry, const char *pszBinFile);
// The directory of the package file pszPath, whose own name must be
// "Program.bin": the text before that name, trailing '/' kept ("." when
// empty). 0, or -1 for another name or a directory that does not fit.
[[nodiscard]] int UPDATE_GetBinDir(const char *pszPath, char *pszOut, std::size_t size);
// 1 when the file lies on tmpfs or ramfs, else 0.
[[nodiscard]] int UPDATE_IsRamFs(const char *pszPath);
// True when the flash commands can take the path as one word: it holds no
// blank or tab (their command path splits at these without quoting).
[[nodiscard]] bool UPDATE_IsOneWordPath(const char *pszPath);
// True when the package must first be copied to /tmp/Program.bin before a
// hand-over: it lies outside RAM, or its path is not one word.
[[nodiscard]] bool UPDATE_NeedRelocate(const char *pszPath);
// Copies the package to /tmp/Program.bin ("update relocate %s -> %s\n") and
// puts that directory ("/tmp", size bytes) into pszDir. 0, or -1 when the
// copy failed; a copy that did not come out whole is removed.
[[nodiscard]] int UPDATE_RelocatePackage(const char *pszBinFile, char *pszDir, std::size_t size);
