// The version report of -v and -i.
#pragma once

// Prints the version report (standard output only): mode UPDATE_INFO_INNER or
// UPDATE_INFO_VERSION.
void UPDATE_ShowVersion(unsigned usMode);
