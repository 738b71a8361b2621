/* A libcurl.so.4 older than 7.85 (http_test): it refuses the string forms
 * of the protocol options and forwards everything else to the real library
 * at REAL_CURL. Built by the build's own C compiler, so that the target's
 * test programs load it too. */
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdarg.h>
typedef CURLcode (*setopt_fn)(CURL *, CURLoption, ...);
typedef CURLcode (*getinfo_fn)(CURL *, CURLINFO, ...);
static void *real(const char *name)
{
    static void *h;
    if (!h)
        h = dlopen(REAL_CURL, RTLD_NOW | RTLD_LOCAL);
    return h ? dlsym(h, name) : 0;
}
CURL *curl_easy_init(void)
{
    return ((CURL * (*)(void)) real("curl_easy_init"))();
}
CURLcode curl_easy_setopt(CURL *h, CURLoption o, ...)
{
    setopt_fn f = (setopt_fn)real("curl_easy_setopt");
    va_list ap;
    CURLcode rc;
    if (o == CURLOPT_PROTOCOLS_STR || o == CURLOPT_REDIR_PROTOCOLS_STR)
        return CURLE_UNKNOWN_OPTION;
    va_start(ap, o);
    if (o < CURLOPTTYPE_OBJECTPOINT)
        rc = f(h, o, va_arg(ap, long));
    else if (o < CURLOPTTYPE_OFF_T)
        rc = f(h, o, va_arg(ap, void *));
    else
        rc = f(h, o, va_arg(ap, curl_off_t));
    va_end(ap);
    return rc;
}
CURLcode curl_easy_perform(CURL *h)
{
    return ((CURLcode(*)(CURL *))real("curl_easy_perform"))(h);
}
CURLcode curl_easy_getinfo(CURL *h, CURLINFO i, ...)
{
    va_list ap;
    void *p;
    va_start(ap, i);
    p = va_arg(ap, void *);
    va_end(ap);
    return ((getinfo_fn)real("curl_easy_getinfo"))(h, i, p);
}
void curl_easy_cleanup(CURL *h)
{
    ((void (*)(CURL *))real("curl_easy_cleanup"))(h);
}
