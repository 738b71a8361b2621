// SPDX-License-Identifier: GPL-2.0
/*
 * Describes QEMU's second system flash (a CFI NOR chip, pflash unit 1) as a
 * "physmap-flash" platform device, so that the kernel's physmap driver probes
 * it with cfi_probe and registers it as an MTD device. QEMU maps the system
 * flash units downwards from 4 GiB: unit 0 (the firmware) at the top, unit 1
 * right below it. The ARM virt machine has its second flash bank at 64 MiB
 * (a 64 MiB chip, 256 KiB sectors, 32 bits wide); there "part" registers only
 * the first part of the chip, as the recorder's NOR partition.
 */
#include <linux/module.h>
#include <linux/mtd/partitions.h>
#include <linux/mtd/physmap.h>
#include <linux/platform_device.h>
#include <linux/sizes.h>

static unsigned long base;
module_param(base, ulong, 0444);
MODULE_PARM_DESC(base, "physical address of the NOR chip");
static unsigned long size = SZ_4M;
module_param(size, ulong, 0444);
MODULE_PARM_DESC(size, "size of the NOR chip in bytes");
static uint width = 1;
module_param(width, uint, 0444);
MODULE_PARM_DESC(width, "bank width in bytes");
static unsigned long part;
module_param(part, ulong, 0444);
MODULE_PARM_DESC(part, "size of the one partition to register (0: the whole chip)");

static struct mtd_partition upd_nor_part = {
	.name = "nor",
	.offset = 0,
};

static struct physmap_flash_data upd_nor_data = {
	.probe_type = "cfi_probe",
};
static struct resource upd_nor_res = {
	.name = "upd_nor",
	.flags = IORESOURCE_MEM,
};
static struct platform_device *upd_nor_dev;

static int __init upd_nor_init(void)
{
	if (!base || !size)
		return -EINVAL;
	upd_nor_res.start = base;
	upd_nor_res.end = base + size - 1;
	upd_nor_data.width = width;
	if (part) {
		upd_nor_part.size = part;
		upd_nor_data.parts = &upd_nor_part;
		upd_nor_data.nr_parts = 1;
	}
	upd_nor_dev = platform_device_register_resndata(NULL, "physmap-flash", 0, &upd_nor_res, 1,
							&upd_nor_data, sizeof(upd_nor_data));
	return PTR_ERR_OR_ZERO(upd_nor_dev);
}
module_init(upd_nor_init);

static void __exit upd_nor_exit(void)
{
	platform_device_unregister(upd_nor_dev);
}
module_exit(upd_nor_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("QEMU pflash NOR chip for the physmap driver (test tier)");
