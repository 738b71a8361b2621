/*
 * Finds an update type's step label by exact match; a value without a table entry gets
 * UPDATE_ALL_LABEL.
 */
#include "main/request.h"

const char *UPDATE_StepLabel(std::uint32_t ulType)
{
    if (ulType == UPDATE_TYPE_ALL) {
        return UPDATE_ALL_LABEL;
    }
    for (const UPDATE_TYPE_INFO_S &t : g_astUpdateTypes) {
        if (t.ulBit == ulType) {
            return t.pszStepLabel;
        }
    }
    return UPDATE_ALL_LABEL;
}
