#include "fetch/curl_api.h"

#include "platform/platform.h"
#include "platform/text.h"

#include <mutex>

namespace
{

// One entry point: the member of the table and the symbol it is bound to.
template <typename F> bool Bind(void *h, const char *pszSymbol, F *pfn, char *pszErr, std::size_t errSize)
{
    void *p = PLAT_LibrarySymbol(h, pszSymbol, pszErr, errSize);
    if (p == nullptr) {
        return false;
    }
    // POSIX guarantees that dlsym's object pointer converts to a function
    // pointer; C++ only allows it through a conditionally supported cast.
    *pfn = reinterpret_cast<F>(p);
    return true;
}

std::once_flag g_curlOnce;
FETCH_CURL_API_S g_stCurl{};
bool g_curlOk = false;
char g_szCurlErr[256] = "not loaded";

} // namespace

int FETCH_CurlLoad(const char *pszLibrary, FETCH_CURL_API_S *pstApi, char *pszErr, std::size_t errSize)
{
    *pstApi = FETCH_CURL_API_S{};
    void *h = PLAT_LoadLibrary(pszLibrary, pszErr, errSize);
    if (h == nullptr) {
        return -1;
    }
    FETCH_CURL_API_S api{};
    bool ok = Bind(h, "curl_easy_init", &api.pfnEasyInit, pszErr, errSize);
    ok = ok && Bind(h, "curl_easy_setopt", &api.pfnEasySetopt, pszErr, errSize);
    ok = ok && Bind(h, "curl_easy_perform", &api.pfnEasyPerform, pszErr, errSize);
    ok = ok && Bind(h, "curl_easy_getinfo", &api.pfnEasyGetinfo, pszErr, errSize);
    ok = ok && Bind(h, "curl_easy_cleanup", &api.pfnEasyCleanup, pszErr, errSize);
    if (!ok) {
        return -1;
    }
    *pstApi = api;
    return 0;
}

const FETCH_CURL_API_S *FETCH_Curl(const char **ppszErr)
{
    std::call_once(g_curlOnce, [] {
        g_curlOk = FETCH_CurlLoad(FETCH_CURL_LIBRARY, &g_stCurl, g_szCurlErr, sizeof g_szCurlErr) == 0;
    });
    if (!g_curlOk) {
        if (ppszErr != nullptr) {
            *ppszErr = g_szCurlErr;
        }
        return nullptr;
    }
    return &g_stCurl;
}
