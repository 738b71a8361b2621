/*
 * mtdcut.so: a power cut for the program it is preloaded into (LD_PRELOAD).
 * It counts the flash requests the program makes on /dev/mtd* (erase
 * ioctls MEMERASE/MEMERASE64, write, pwrite) and at request MTDCUT_AT kills
 * the process with SIGKILL:
 *   MTDCUT_MODE=before  before the request reaches the kernel
 *   MTDCUT_MODE=mid     after half of it: the first half of the erase blocks
 *                       or of the write units (nothing of a request of one)
 *   MTDCUT_MODE=after   after the kernel has done it
 * Without MTDCUT_AT (or 0) it only counts. MTDCUT_LOG names a file that gets
 * one line per request, "N erase|write DEV OFFSET LENGTH", and "cut N MODE"
 * before the kill. MTDCUT_COUNT names a file that holds the count, so that
 * the processes the program starts one after the other (which inherit the
 * preload) count on from each other. MTDCUT_KILL=group: the process makes
 * itself the leader of a process group (when no process before it did), and
 * the cut kills that group, the program with the processes it started.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

enum mode { BEFORE, MID, AFTER };

static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void *, size_t, off64_t);
static int (*real_ioctl)(int, unsigned long, ...);
static unsigned long requests;

static void *next(const char *name)
{
	void *f = dlsym(RTLD_NEXT, name);

	if (!f)
		abort();
	return f;
}

static void init(void)
{
	if (real_write)
		return;
	real_ioctl = next("ioctl");
	real_pwrite = next("pwrite");
	real_pwrite64 = next("pwrite64");
	real_write = next("write");
}

__attribute__((constructor)) static void group(void)
{
	const char *kill_what = getenv("MTDCUT_KILL");
	char pid[16];

	if (!kill_what || strcmp(kill_what, "group") != 0 || getenv("MTDCUT_GROUP"))
		return;
	setpgid(0, 0);
	snprintf(pid, sizeof(pid), "%d", (int)getpid());
	setenv("MTDCUT_GROUP", pid, 1);
}

/* The device behind fd when it is an MTD character device, else NULL. */
static const char *mtd_path(int fd, char *buf, size_t len)
{
	char link[32];
	ssize_t n;

	snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
	n = readlink(link, buf, len - 1);
	if (n <= 0)
		return NULL;
	buf[n] = '\0';
	return strncmp(buf, "/dev/mtd", 8) == 0 ? buf : NULL;
}

static void logline(const char *fmt, ...)
{
	const char *path = getenv("MTDCUT_LOG");
	char line[256];
	va_list ap;
	int fd, n;

	if (!path)
		return;
	va_start(ap, fmt);
	n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd < 0)
		return;
	if (n > 0)
		real_write(fd, line, (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1);
	close(fd);
}

/* The number of this request: one more than the last, in MTDCUT_COUNT
 * when it is set. */
static unsigned long next_count(void)
{
	const char *path = getenv("MTDCUT_COUNT");
	unsigned long n = requests;
	char num[32];
	ssize_t len;
	int fd;

	if (!path)
		return n + 1;
	fd = open(path, O_RDWR | O_CREAT, 0644);
	if (fd < 0)
		abort();
	len = read(fd, num, sizeof(num) - 1);
	num[len > 0 ? len : 0] = '\0';
	n = strtoul(num, NULL, 10) + 1;
	len = snprintf(num, sizeof(num), "%lu\n", n);
	if (real_pwrite64(fd, num, (size_t)len, 0) != len)
		abort();
	close(fd);
	return n;
}

/* Counts one request; 1 with its cut mode when this request is the one. */
static int counted(const char *what, const char *dev, uint64_t off, uint64_t len, enum mode *m)
{
	const char *at = getenv("MTDCUT_AT");
	const char *mode = getenv("MTDCUT_MODE");

	requests = next_count();
	logline("%lu %s %s 0x%llx 0x%llx\n", requests, what, dev, (unsigned long long)off,
		(unsigned long long)len);
	if (!at || strtoul(at, NULL, 0) != requests)
		return 0;
	*m = mode && strcmp(mode, "mid") == 0 ? MID : mode && strcmp(mode, "after") == 0 ? AFTER : BEFORE;
	return 1;
}

static void cut(enum mode m)
{
	static const char *const names[] = { "before", "mid", "after" };

	const char *kill_what = getenv("MTDCUT_KILL");

	logline("cut %lu %s\n", requests, names[m]);
	if (kill_what && strcmp(kill_what, "group") == 0)
		kill(0, SIGKILL);
	kill(getpid(), SIGKILL);
	for (;;)
		pause();
}

/* Half of len in whole units of the device's write or erase size. */
static uint64_t half(int fd, uint64_t len, int erase)
{
	struct mtd_info_user info;
	uint64_t unit;

	if (real_ioctl(fd, MEMGETINFO, &info) != 0)
		return 0;
	unit = erase ? info.erasesize : info.writesize;
	if (unit == 0)
		unit = 1;
	return len / 2 / unit * unit;
}

int ioctl(int fd, unsigned long req, ...)
{
	char dev[64];
	enum mode m;
	va_list ap;
	void *arg;
	int ret;

	init();
	va_start(ap, req);
	arg = va_arg(ap, void *);
	va_end(ap);
	if ((req != MEMERASE && req != MEMERASE64) || !mtd_path(fd, dev, sizeof(dev)))
		return real_ioctl(fd, req, arg);
	if (req == MEMERASE) {
		struct erase_info_user *e = arg, part = *e;

		if (!counted("erase", dev, e->start, e->length, &m))
			return real_ioctl(fd, req, arg);
		if (m == MID && (part.length = half(fd, e->length, 1)) != 0)
			real_ioctl(fd, req, &part);
	} else {
		struct erase_info_user64 *e = arg, part = *e;

		if (!counted("erase", dev, e->start, e->length, &m))
			return real_ioctl(fd, req, arg);
		if (m == MID && (part.length = half(fd, e->length, 1)) != 0)
			real_ioctl(fd, req, &part);
	}
	if (m == AFTER) {
		ret = real_ioctl(fd, req, arg);
		(void)ret;
	}
	cut(m);
	return -1;
}

/* A write at off (-1: the file position) through the real call. */
static ssize_t do_write(int fd, const void *buf, size_t len, off64_t off)
{
	if (off < 0)
		return real_write(fd, buf, len);
	return real_pwrite64(fd, buf, len, off);
}

static ssize_t cut_write(int fd, const void *buf, size_t len, off64_t off)
{
	char dev[64];
	enum mode m;
	uint64_t h;

	if (!mtd_path(fd, dev, sizeof(dev)))
		return do_write(fd, buf, len, off);
	if (!counted("write", dev, off < 0 ? (uint64_t)lseek64(fd, 0, SEEK_CUR) : (uint64_t)off, len, &m))
		return do_write(fd, buf, len, off);
	if (m == MID && (h = half(fd, len, 0)) != 0)
		do_write(fd, buf, h, off);
	if (m == AFTER)
		do_write(fd, buf, len, off);
	cut(m);
	return -1;
}

ssize_t write(int fd, const void *buf, size_t len)
{
	init();
	return cut_write(fd, buf, len, -1);
}

ssize_t pwrite(int fd, const void *buf, size_t len, off_t off)
{
	init();
	if (off < 0)
		return real_pwrite(fd, buf, len, off);
	return cut_write(fd, buf, len, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t len, off64_t off)
{
	init();
	if (off < 0)
		return real_pwrite64(fd, buf, len, off);
	return cut_write(fd, buf, len, off);
}
