// The language setting carried over from the device capability file.
#pragma once

#include <cstdint>

[[nodiscard]] int UPDATE_GetXmlLanguage(std::uint32_t *pulMask, std::uint32_t *pulLanguage);
void UPDATE_LoadLanguage();
