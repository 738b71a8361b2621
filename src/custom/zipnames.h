// The names of a zip archive's entries, checked before anything is unpacked.
#pragma once

// Reads the archive's directory (the end record, every central entry and the
// local header each one points to) and checks that unpacking it into a
// directory creates nothing outside that directory: no absolute name, no
// ".." part, no symbolic link or other special file, and no entry that the
// directory does not list (the local headers must follow one another from
// the start of the file to the directory). 0 when the archive passes, else
// -1 with the reason in pszWhy (size bytes, cut to fit).
[[nodiscard]] int CUSTOM_CheckZipNames(const char *pszArchive, char *pszWhy, unsigned size);
