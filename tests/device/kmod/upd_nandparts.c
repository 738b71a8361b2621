// SPDX-License-Identifier: GPL-2.0
/*
 * Registers the recorder's NAND layout (layout 7) as partitions of the whole
 * NAND chip /dev/mtd0 (nandsim), so that /dev/mtd1 .. /dev/mtd11 carry their roles:
 * 1 uboot, 2 env, 3 config, 4 kernel, 5 program, 6 ActiveX, 7 backenv,
 * 8 custom, 9 uboot_slave, 10 kernel_slave, 11 program_slave.
 * The stock kernel registers no whole-chip device once a chip is partitioned;
 * adding the partitions afterwards keeps mtd0 as the whole chip.
 */
#include <linux/err.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>

struct upd_part {
	const char *name;
	long long offset;
	long long size;
};

static const struct upd_part upd_layout7[] = {
	{ "uboot", 0x00000000, 0x000C0000 },
	{ "env", 0x000C0000, 0x00080000 },
	{ "config", 0x002C0000, 0x00A00000 },
	{ "kernel", 0x00CC0000, 0x00800000 },
	{ "program", 0x014C0000, 0x055E0000 },
	{ "ActiveX", 0x06AC0000, 0x00800000 },
	{ "backenv", 0x072C0000, 0x00080000 },
	{ "custom", 0x07340000, 0x00100000 },
	{ "uboot_slave", 0x07440000, 0x00080000 },
	{ "kernel_slave", 0x074C0000, 0x00300000 },
	{ "program_slave", 0x077C0000, 0x00840000 },
};

/*
 * The first device spanning a whole NAND chip (mtd0, or mtd1 when the NOR
 * chip came first).
 */
static struct mtd_info *upd_find_nand(void)
{
	struct mtd_info *mtd;
	int i;

	for (i = 0; i < 16; i++) {
		mtd = get_mtd_device(NULL, i);
		if (IS_ERR(mtd))
			continue;
		/* nandsim registers the chip as one partition spanning it. */
		if (mtd->type == MTD_NANDFLASH &&
		    (!mtd_is_partition(mtd) || mtd->size == mtd->parent->size))
			return mtd;
		put_mtd_device(mtd);
	}
	return ERR_PTR(-ENODEV);
}

static int __init upd_nandparts_init(void)
{
	struct mtd_info *chip = upd_find_nand();
	size_t i;
	int ret = 0;

	if (IS_ERR(chip)) {
		pr_err("upd_nandparts: no NAND chip\n");
		return PTR_ERR(chip);
	}
	for (i = 0; i < ARRAY_SIZE(upd_layout7); i++) {
		const struct upd_part *p = &upd_layout7[i];

		ret = mtd_add_partition(chip, p->name, p->offset, p->size);
		if (ret) {
			pr_err("upd_nandparts: partition %s failed: %d\n", p->name, ret);
			break;
		}
	}
	put_mtd_device(chip);
	return ret;
}
module_init(upd_nandparts_init);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Recorder NAND layout 7 on the whole chip (test tier)");
