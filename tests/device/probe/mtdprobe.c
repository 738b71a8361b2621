/*
 * mtdprobe: issues single MTD requests on a device of the test VM and prints
 * what the kernel answered, so that the tier can compare the real kernel
 * with the sandbox board's emulation.
 *   mtdprobe info DEV
 *   mtdprobe isbad DEV OFFSET
 *   mtdprobe erase|unlock|lock DEV START LENGTH
 *   mtdprobe seek DEV OFFSET
 *   mtdprobe write DEV OFFSET LENGTH [BYTE]
 *   mtdprobe read DEV OFFSET LENGTH
 * Output: "rc=N" or "rc=-1 errno=NAME" (and the data of info).
 */
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static const char *errname(int e)
{
	switch (e) {
	case EINVAL: return "EINVAL";
	case EIO: return "EIO";
	case EOPNOTSUPP: return "EOPNOTSUPP";
	case ENOSPC: return "ENOSPC";
	case ENOTTY: return "ENOTTY";
	case EPERM: return "EPERM";
	case EACCES: return "EACCES";
	case EROFS: return "EROFS";
	case EFAULT: return "EFAULT";
	case 524: return "ENOTSUPP";
	default: return "OTHER";
	}
}

static int report(long rc)
{
	if (rc < 0)
		printf("rc=%ld errno=%s(%d)\n", rc, errname(errno), errno);
	else
		printf("rc=%ld\n", rc);
	return rc < 0 ? 1 : 0;
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: mtdprobe info|isbad|erase|unlock|lock|seek|write|read DEV ...\n");
		return 2;
	}
	const char *op = argv[1];
	int fd = open(argv[2], O_RDWR | O_SYNC);
	if (fd < 0)
		return report(-1);
	unsigned long a = argc > 3 ? strtoul(argv[3], NULL, 0) : 0;
	unsigned long b = argc > 4 ? strtoul(argv[4], NULL, 0) : 0;
	if (!strcmp(op, "info")) {
		struct mtd_info_user mi;
		if (ioctl(fd, MEMGETINFO, &mi) < 0)
			return report(-1);
		printf("type=%u flags=0x%x size=0x%x erasesize=0x%x writesize=0x%x oobsize=%u\n", mi.type,
		       mi.flags, mi.size, mi.erasesize, mi.writesize, mi.oobsize);
		return 0;
	}
	if (!strcmp(op, "isbad")) {
		loff_t ofs = (loff_t)a;
		return report(ioctl(fd, MEMGETBADBLOCK, &ofs));
	}
	if (!strcmp(op, "erase") || !strcmp(op, "unlock") || !strcmp(op, "lock")) {
		struct erase_info_user ei = { (unsigned)a, (unsigned)b };
		unsigned long req = op[0] == 'e' ? MEMERASE : op[0] == 'u' ? MEMUNLOCK : MEMLOCK;
		return report(ioctl(fd, req, &ei));
	}
	if (!strcmp(op, "seek"))
		return report((long)lseek(fd, (off_t)a, SEEK_SET));
	if (!strcmp(op, "write") || !strcmp(op, "read")) {
		char *buf = malloc(b ? b : 1);
		if (!buf)
			return 2;
		memset(buf, argc > 5 ? (int)strtoul(argv[5], NULL, 0) : 0x5a, b);
		if (lseek(fd, (off_t)a, SEEK_SET) < 0)
			return report(-1);
		return report(op[0] == 'w' ? (long)write(fd, buf, b) : (long)read(fd, buf, b));
	}
	fprintf(stderr, "mtdprobe: unknown request %s\n", op);
	return 2;
}
