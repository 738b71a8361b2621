// The firmware package: layout, sub-image table and CRCs.
//
// Layout (little-endian): head 256 bytes at 0, compatibility list 1792 bytes
// at 256, sub-image count (u32) at 2048, table of 144-byte entries at 2052;
// the first 4096 bytes are the header area; the payload from 4096 to the end
// is what the package CRC covers.
#pragma once

#include "core/status.h"

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr std::size_t PACKAGE_HEAD_LEN = 256;
constexpr std::size_t PACKAGE_COMPAT_LEN = 1792;
constexpr std::size_t PACKAGE_COUNT_OFFSET = 2048;
constexpr std::size_t PACKAGE_TABLE_OFFSET = 2052;
constexpr std::size_t PACKAGE_ENTRY_LEN = 144; // one sub-image table entry
constexpr std::size_t PACKAGE_HEADER_AREA = 4096;
constexpr std::size_t PACKAGE_CHUNK = 262144; // read and copy buffer
// Highest sub-image count a package can hold: its table must end where the
// package's signed 32-bit offsets still reach.
constexpr std::uint32_t PACKAGE_MAX_COUNT = (0x7FFFFFFFU - PACKAGE_TABLE_OFFSET) / PACKAGE_ENTRY_LEN;
// Entries that lie whole inside the header area (slots 0 to 13).
constexpr std::uint32_t PACKAGE_HEADER_ENTRIES = (PACKAGE_HEADER_AREA - PACKAGE_TABLE_OFFSET) / PACKAGE_ENTRY_LEN;
static_assert(PACKAGE_HEADER_ENTRIES == 14);

struct PACKAGE_FILE_S {
    char FileName[128];
    std::uint32_t FileLength;
    std::uint32_t FileOffset;
    std::uint32_t FlashOffset;
    std::uint32_t ulReserved;
};
static_assert(sizeof(PACKAGE_FILE_S) == PACKAGE_ENTRY_LEN);

// Reads the sub-image table of the package at pszBinFile. Returns the table
// (count entries, owned by the caller: UPDATE_FreeFileStruct) and the count
// in *pulCount (when not null), or null after the message. A count of 0 or
// above PACKAGE_MAX_COUNT is refused. The table holds the count of entries,
// at most the PACKAGE_HEADER_ENTRIES that lie in the header area (and
// *pulCount says how many); entries past the end of the file read as zero,
// and every slot past the table as an empty entry through UPDATE_GetSlot.
[[nodiscard]] PACKAGE_FILE_S *UPDATE_GetFileStruct(const char *pszBinFile, std::uint32_t *pulCount);
void UPDATE_FreeFileStruct(PACKAGE_FILE_S *pstTable);
// Owner of a table from UPDATE_GetFileStruct.
struct PACKAGE_TableFree {
    void operator()(PACKAGE_FILE_S *p) const { UPDATE_FreeFileStruct(p); }
};
using PACKAGE_TABLE = std::unique_ptr<PACKAGE_FILE_S, PACKAGE_TableFree>;
// The entry of a slot; a slot at or beyond the count reads as an empty entry.
const PACKAGE_FILE_S *UPDATE_GetSlot(const PACKAGE_FILE_S *pstTable, std::uint32_t ulCount, std::uint32_t ulSlot);

// The run's checked package. Once a package has been checked, every read of
// it by name through the functions here and in extract.h and valid.h goes
// through the very descriptor that was checked (the caller keeps it open
// until UPDATE_ClearCheckedPackage), and its CRC, when the check computed
// it, is not counted again. pszPath is the name the run uses for it.
void UPDATE_SetCheckedPackage(const char *pszPath, int fd, bool bCrcKnown, std::uint32_t ulCrc);
void UPDATE_ClearCheckedPackage();
// pszBinFile opened for reading at its start: a duplicate of the checked
// descriptor when pszBinFile names the checked package, else the file
// opened by name. Invalid (errno set) when neither can be had.
[[nodiscard]] int UPDATE_OpenPackage(const char *pszBinFile);

// Package CRC (CRC-32/MPEG-2, no final inversion) over everything from offset
// 4096 of the open package. 0 and *puCrc, or -1.
[[nodiscard]] int UPDATE_CountCrc(int fd, std::uint32_t *puCrc);
// The same without a message of its own.
[[nodiscard]] int UPDATE_ScanCrc(int fd, std::uint32_t *puCrc);
// 0 when the package's CRC equals ulExpected, else -1. The checked
// package's CRC is the one its check counted.
[[nodiscard]] int UPDATE_CheckCrc(std::uint32_t ulExpected, const char *pszBinFile);
// CRC-32/MPEG-2 continued from crc (start with 0xFFFFFFFF).
std::uint32_t UPDATE_Crc32Mpeg2(std::uint32_t crc, const void *data, std::size_t len);
// The standard (reflected) CRC-32, continued from crc (start with 0).
std::uint32_t UPDATE_Crc32(std::uint32_t crc, const void *data, std::size_t len);
