// SPDX-License-Identifier: GPL-2.0
/*
 * Board-support stand-ins of the recorder for the test tier:
 *   /proc/board_type, /proc/uboot_rev   board facts (module parameters)
 *   /proc/nvram                         the boot-environment variables as
 *                                       "NAME:value" lines; writing
 *                                       "name=value" lines sets variables
 *   /proc/rmc/test                      the reset control: a write is
 *                                       recorded on the console and resets
 *                                       the machine shortly after
 *   /dev/hal_nvram                      get (0x40614) and set (0x40615) of one
 *                                       variable in a 1088-byte record
 * Fault injection: /sys/module/upd_board/parameters/nvram_fail holds "get",
 * "set" or both to refuse those requests with -EIO; nvram_sets counts the
 * accepted set requests; rmc_hold=1 delays a reset until it is set to 0.
 */
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/reboot.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>

#define NVRAM_NAME_LEN 64
#define NVRAM_VALUE_LEN 1024
#define NVRAM_MAX_VARS 128
#define NVRAM_IOC_GET 0x40614
#define NVRAM_IOC_SET 0x40615

// This is both the ioctl record exchanged with user space and the table's entry type. Two char
// arrays leave no padding, so its size is 64 + 1024 = 1088 bytes, and changing either length
// changes what callers must pass.
struct nvram_env {
	char name[NVRAM_NAME_LEN];
	char value[NVRAM_VALUE_LEN];
};

static char *board_type = "UNSET-BOARD";
module_param(board_type, charp, 0444);
static char *uboot_rev = "UNSET-REV";
module_param(uboot_rev, charp, 0444);
// Matched by substring, so "get,set" refuses both requests. The text can hold 15 characters plus
// the terminator.
static char nvram_fail[16];
module_param_string(nvram_fail, nvram_fail, sizeof(nvram_fail), 0644);
static int nvram_sets;
module_param(nvram_sets, int, 0444);
// When false, a write to the reset control is still logged but neither schedules a restart nor
// marks one as pending.
static bool rmc_reset = true;
module_param(rmc_reset, bool, 0644);

static DEFINE_MUTEX(nvram_lock);
// Entries 0 to nvram_count - 1 are in use. Nothing removes an entry, so variables keep the order
// in which they were first set. nvram_lock guards the table and its count.
static struct nvram_env *nvram_vars;
static int nvram_count;

/* Sets name to value; the caller holds nvram_lock. */
static int nvram_store(const char *name, const char *value)
{
	int i;

	// A newline in either part, or '=' in the name, would break the line format of /proc/nvram.
	// The value may contain '='.
	if (!name[0] || strchr(name, '=') || strchr(name, '\n') || strchr(value, '\n'))
		return -EINVAL;
	// Leaves i at the matching entry, or at nvram_count when the name is new.
	for (i = 0; i < nvram_count; i++)
		if (!strcmp(nvram_vars[i].name, name))
			break;
	if (i == nvram_count) {
		// Only a new name can hit this limit; with all 128 entries used, existing variables can
		// still be changed.
		if (nvram_count == NVRAM_MAX_VARS)
			return -ENOSPC;
		nvram_count++;
		strscpy(nvram_vars[i].name, name, NVRAM_NAME_LEN);
	}
	strscpy(nvram_vars[i].value, value, NVRAM_VALUE_LEN);
	return 0;
}

static long hal_nvram_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	struct nvram_env *rec;
	long ret = 0;
	int i;

	if (cmd != NVRAM_IOC_GET && cmd != NVRAM_IOC_SET)
		return -ENOTTY;
	rec = kzalloc(sizeof(*rec), GFP_KERNEL);
	if (!rec)
		return -ENOMEM;
	if (copy_from_user(rec, (void __user *)arg, sizeof(*rec))) {
		ret = -EFAULT;
		goto out;
	}
	// User space may fill both arrays completely, so termination is forced before strcmp and
	// strchr run over them.
	rec->name[NVRAM_NAME_LEN - 1] = '\0';
	rec->value[NVRAM_VALUE_LEN - 1] = '\0';
	mutex_lock(&nvram_lock);
	if (cmd == NVRAM_IOC_GET) {
		if (strstr(nvram_fail, "get")) {
			ret = -EIO;
		} else {
			// Stands unless the search below finds the name.
			ret = -ENOENT;
			for (i = 0; i < nvram_count; i++) {
				if (!strcmp(nvram_vars[i].name, rec->name)) {
					memcpy(rec->value, nvram_vars[i].value, NVRAM_VALUE_LEN);
					ret = 0;
					break;
				}
			}
		}
	} else {
		// An injected failure skips nvram_store entirely, so a refused set leaves the table as it
		// was and is not counted.
		ret = strstr(nvram_fail, "set") ? -EIO : nvram_store(rec->name, rec->value);
		if (!ret)
			nvram_sets++;
	}
	mutex_unlock(&nvram_lock);
	// Copied out after the unlock, so a page fault on the user buffer does not hold up other users
	// of the table. On failure the caller's record stays untouched.
	if (!ret && cmd == NVRAM_IOC_GET &&
	    copy_to_user((void __user *)arg, rec, sizeof(*rec)))
		ret = -EFAULT;
out:
	kfree(rec);
	return ret;
}

static const struct file_operations hal_nvram_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = hal_nvram_ioctl,
	.llseek = noop_llseek,
};

static struct miscdevice hal_nvram_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "hal_nvram",
	.fops = &hal_nvram_fops,
};

static int text_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%s\n", (const char *)m->private);
	return 0;
}

static int board_type_open(struct inode *inode, struct file *file)
{
	return single_open(file, text_show, board_type);
}

static int uboot_rev_open(struct inode *inode, struct file *file)
{
	return single_open(file, text_show, uboot_rev);
}

static const struct proc_ops board_type_ops = {
	.proc_open = board_type_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static const struct proc_ops uboot_rev_ops = {
	.proc_open = uboot_rev_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static int nvram_show(struct seq_file *m, void *v)
{
	int i;

	mutex_lock(&nvram_lock);
	for (i = 0; i < nvram_count; i++)
		seq_printf(m, "%s:%s\n", nvram_vars[i].name, nvram_vars[i].value);
	mutex_unlock(&nvram_lock);
	return 0;
}

static int nvram_open(struct inode *inode, struct file *file)
{
	// Reserves 128 * 1088 = 139264 bytes up front. The default buffer starts small, and seq_file
	// would have to rerun nvram_show with larger ones until a big table fits.
	return single_open_size(file, nvram_show, NULL, NVRAM_MAX_VARS * (NVRAM_NAME_LEN + NVRAM_VALUE_LEN));
}

/* "name=value" lines, each set like a set request (not counted). */
static ssize_t nvram_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	char *text, *line, *rest, *eq;
	int ret = 0;

	if (len > 64 * 1024)
		return -EFBIG;
	// The added terminator lets the string functions below work on raw user bytes.
	text = memdup_user_nul(buf, len);
	if (IS_ERR(text))
		return PTR_ERR(text);
	mutex_lock(&nvram_lock);
	rest = text;
	// strsep cuts at each newline and sets rest to NULL after the last piece: "a=1\nb=2\n" yields
	// "a=1", "b=2" and an empty piece, which is skipped. A bad line stops the loop, but lines
	// before it stay stored.
	while (!ret && (line = strsep(&rest, "\n")) != NULL) {
		if (!line[0])
			continue;
		// Splits at the first '=', so "A=b=c" sets A to "b=c".
		eq = strchr(line, '=');
		if (!eq) {
			ret = -EINVAL;
			break;
		}
		*eq = '\0';
		ret = nvram_store(line, eq + 1);
	}
	mutex_unlock(&nvram_lock);
	kfree(text);
	return ret ? ret : len;
}

static const struct proc_ops nvram_ops = {
	.proc_open = nvram_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
	.proc_write = nvram_write,
};

static void rmc_reset_fn(struct work_struct *work)
{
	// Restarts at once, without syncing filesystems or shutting devices down.
	emergency_restart();
}
static DECLARE_DELAYED_WORK(rmc_work, rmc_reset_fn);

/*
 * rmc_hold: while 1, a reset asked for through /proc/rmc/test waits (the test
 * VM's init holds it while it checks the flash); writing 0 lets it happen.
 */
static DEFINE_SPINLOCK(rmc_lock);
// Both flags change under rmc_lock, so a write racing with a release of the hold is seen by one
// side or the other and its reset is not lost.
static bool rmc_held, rmc_pending;

static int rmc_hold_set(const char *val, const struct kernel_param *kp)
{
	bool hold;
	int ret = kstrtobool(val, &hold);

	if (ret)
		return ret;
	spin_lock(&rmc_lock);
	rmc_held = hold;
	// Setting the hold does not cancel a reset already queued, so it must be set before the write
	// it should delay.
	if (!hold && rmc_pending)
		schedule_delayed_work(&rmc_work, msecs_to_jiffies(300));
	spin_unlock(&rmc_lock);
	return 0;
}

static int rmc_hold_get(char *buf, const struct kernel_param *kp)
{
	return sprintf(buf, "%d\n", rmc_held);
}

static const struct kernel_param_ops rmc_hold_ops = {
	.set = rmc_hold_set,
	.get = rmc_hold_get,
};
module_param_cb(rmc_hold, &rmc_hold_ops, NULL, 0644);

static ssize_t rmc_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	char c[8] = { 0 };

	// Takes at most 7 bytes, leaving the zeroed last byte as terminator. Longer input is cut for
	// the log, yet the full length is returned so the writer does not retry the rest.
	if (copy_from_user(c, buf, min(len, sizeof(c) - 1)))
		return -EFAULT;
	/* The console is the record; give the serial lines time to drain. */
	pr_emerg("upd_board: rmc test write '%.*s'\n", (int)strcspn(c, "\n"), c);
	if (rmc_reset) {
		spin_lock(&rmc_lock);
		rmc_pending = true;
		if (!rmc_held)
			schedule_delayed_work(&rmc_work, msecs_to_jiffies(300));
		spin_unlock(&rmc_lock);
	}
	return len;
}

static const struct proc_ops rmc_ops = {
	.proc_write = rmc_write,
};

static struct proc_dir_entry *rmc_dir;

static int __init upd_board_init(void)
{
	int ret;

	// Allocated before any entry is created, because /proc/nvram can be opened as soon as it
	// exists.
	nvram_vars = kcalloc(NVRAM_MAX_VARS, sizeof(*nvram_vars), GFP_KERNEL);
	if (!nvram_vars)
		return -ENOMEM;
	rmc_dir = proc_mkdir("rmc", NULL);
	// rmc_dir is tested before "test" is created, since a NULL parent would put that entry
	// directly in /proc.
	if (!proc_create("board_type", 0444, NULL, &board_type_ops) ||
	    !proc_create("uboot_rev", 0444, NULL, &uboot_rev_ops) ||
	    !proc_create("nvram", 0644, NULL, &nvram_ops) || !rmc_dir ||
	    !proc_create("test", 0200, rmc_dir, &rmc_ops)) {
		ret = -ENOMEM;
		goto fail;
	}
	ret = misc_register(&hal_nvram_dev);
	if (ret)
		goto fail;
	return 0;
// The misc device is registered last, so it never needs undoing here.
fail:
	remove_proc_entry("board_type", NULL);
	remove_proc_entry("uboot_rev", NULL);
	remove_proc_entry("nvram", NULL);
	remove_proc_subtree("rmc", NULL);
	kfree(nvram_vars);
	return ret;
}
module_init(upd_board_init);

static void __exit upd_board_exit(void)
{
	// Waits for a running reset handler as well, since its code goes away with the module.
	cancel_delayed_work_sync(&rmc_work);
	misc_deregister(&hal_nvram_dev);
	remove_proc_entry("board_type", NULL);
	remove_proc_entry("uboot_rev", NULL);
	remove_proc_entry("nvram", NULL);
	remove_proc_subtree("rmc", NULL);
	// Freed last, after the ioctl device and /proc/nvram that reach the table are gone.
	kfree(nvram_vars);
}
module_exit(upd_board_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Recorder board-support stand-ins (test tier)");
