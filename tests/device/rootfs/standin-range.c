/*
 * standin-range: the range cut of the board's stand-ins in the test VM.
 *   standin-range NAME FILE OFFSET LENGTH PROGRAM ARG...
 * copies LENGTH bytes from OFFSET of FILE into an unnamed file in /tmp and
 * replaces itself with PROGRAM ARG... /proc/self/fd/N, N being that file
 * (mtd-utils' nandwrite --input-size would fill the last page from FILE
 * beyond the range, so the range is cut out). The copy is made in the kernel
 * (copy_file_range, else sendfile, else read and write), and the file goes
 * away with PROGRAM's end: nothing to remove, no temporary name. A FILE
 * shorter than the range gives "NAME: FILE holds no LENGTH bytes at offset
 * OFFSET" and status 1.
 */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

static int number(const char *s, off_t *out)
{
    char *end;
    errno = 0;
    long long v = strtoll(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || v < 0)
        return -1;
    *out = (off_t)v;
    return 0;
}

/* Copies len bytes from in at *pos to out; 0, or -1 with errno. */
static int copy_range(int in, off_t *pos, int out, off_t len)
{
    int how = 0; /* 0 copy_file_range, 1 sendfile, 2 read and write */
    static char buf[1 << 20];
    while (len > 0) {
        size_t want = len > (1 << 30) ? (size_t)1 << 30 : (size_t)len;
        ssize_t n;
        if (how == 0) {
            n = copy_file_range(in, pos, out, NULL, want, 0);
        } else if (how == 1) {
            n = sendfile(out, in, pos, want);
        } else {
            n = pread(in, buf, want < sizeof buf ? want : sizeof buf, *pos);
            if (n > 0) {
                for (ssize_t done = 0; done < n;) {
                    ssize_t w = write(out, buf + done, (size_t)(n - done));
                    if (w < 0 && errno == EINTR)
                        continue;
                    if (w <= 0)
                        return -1;
                    done += w;
                }
                *pos += n;
            }
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && how < 2 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            ++how;
            continue;
        }
        if (n <= 0)
            return -1;
        len -= n;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: standin-range NAME FILE OFFSET LENGTH PROGRAM ARG...\n");
        return 2;
    }
    const char *name = argv[1], *file = argv[2];
    off_t off, len;
    if (number(argv[3], &off) != 0 || number(argv[4], &len) != 0) {
        fprintf(stderr, "%s: bad offset or length: %s %s\n", name, argv[3], argv[4]);
        return 2;
    }
    int in = open(file, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0 || st.st_size < off || st.st_size - off < len) {
        fprintf(stderr, "%s: %s holds no %s bytes at offset %s\n", name, file, argv[4], argv[3]);
        return 1;
    }
    int out = open("/tmp", O_TMPFILE | O_RDWR, 0600);
    if (out < 0) {
        char tmpl[] = "/tmp/standin.XXXXXX";
        out = mkstemp(tmpl);
        if (out >= 0)
            unlink(tmpl);
    }
    if (out < 0 || copy_range(in, &off, out, len) != 0) {
        fprintf(stderr, "%s: cannot cut the range of %s: %s\n", name, file, strerror(errno));
        return 1;
    }
    close(in);
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", out);
    /* PROGRAM ARG... and the range's name in place of argv[0..4]. */
    int n = argc - 5;
    char **args = calloc((size_t)n + 2, sizeof *args);
    if (args == NULL)
        return 1;
    memcpy(args, argv + 5, (size_t)n * sizeof *args);
    args[n] = path;
    execv(args[0], args);
    fprintf(stderr, "%s: cannot run %s: %s\n", name, args[0], strerror(errno));
    return 1;
}
