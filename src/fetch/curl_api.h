// The few libcurl entry points of the HTTP(S) download, loaded from the
// shared library on first use, so that every other run of the program (local,
// TFTP and FTP updates, the flash applets, -v, -h) never maps libcurl and the
// libraries it pulls in.
#pragma once

// The transfer uses the progress callback with floating-point counts and the
// double-valued size information, which newer libcurl marks as deprecated.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include <cstddef>

// Typed with libcurl's own prototypes.
struct FETCH_CURL_API_S {
    decltype(&curl_easy_init) pfnEasyInit;
    decltype(&curl_easy_setopt) pfnEasySetopt;
    decltype(&curl_easy_perform) pfnEasyPerform;
    decltype(&curl_easy_getinfo) pfnEasyGetinfo;
    decltype(&curl_easy_cleanup) pfnEasyCleanup;
};

// The library file the program loads.
constexpr const char FETCH_CURL_LIBRARY[] = "libcurl.so.4";

// Loads pszLibrary and fills *pstApi with its entry points. Returns 0, or -1
// with the reason (terminated) in pszErr; *pstApi is then left zeroed. A
// loaded library stays loaded for the life of the process.
[[nodiscard]] int FETCH_CurlLoad(const char *pszLibrary, FETCH_CURL_API_S *pstApi, char *pszErr, std::size_t errSize);

// The process's table from FETCH_CURL_LIBRARY, loaded by the first call (of
// any thread) and kept. Returns nullptr when the library could not be loaded;
// *ppszErr then points to the reason, which lives as long as the process.
const FETCH_CURL_API_S *FETCH_Curl(const char **ppszErr);
