/* A libcurl.so.4 whose curl_easy_init fails (curl_api_test): built by the
 * build's own C compiler, so that the target's test programs load it too. */
void *curl_easy_init(void);
int curl_easy_setopt(void *h, int o, ...);
int curl_easy_perform(void *h);
int curl_easy_getinfo(void *h, int i, ...);
void curl_easy_cleanup(void *h);

void *curl_easy_init(void)
{
    return 0;
}
int curl_easy_setopt(void *h, int o, ...)
{
    (void)h;
    (void)o;
    return 0;
}
int curl_easy_perform(void *h)
{
    (void)h;
    return 0;
}
int curl_easy_getinfo(void *h, int i, ...)
{
    (void)h;
    (void)i;
    return 0;
}
void curl_easy_cleanup(void *h)
{
    (void)h;
}
