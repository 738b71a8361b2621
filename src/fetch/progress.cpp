// Placeholder until the progress module lands.
#include "fetch/progress.h"

void UPDATE_InitProgressState()
{
}
