/*
 * Pins the tables of device profiles and flash layouts to known values. Both are looked up by id,
 * which gives null outside 0 to 8, and selection hands out the profile table's own entry, not a
 * copy, with its layout attached. The tests settle these rules first, then read profile 7 and
 * layout 7 closely and the other ids by sample.
 */
#include "flash/profile.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

TEST(Profile, LookupsCoverExactlyTheNineIds)
{
    for (std::uint32_t id = 0; id < 9; ++id) {
        EXPECT_NE(UPDATE_GetDevProfile(id), nullptr) << id;
        EXPECT_NE(UPDATE_GetFlashLayout(id), nullptr) << id;
    }
    // 9 is the first id past the end, and 0xffffffff would slip through an upper bound check done
    // on signed numbers, as -1.
    for (std::uint32_t id : {9u, 10u, 100u, 0xffffffffu}) {
        EXPECT_EQ(UPDATE_GetDevProfile(id), nullptr);
        EXPECT_EQ(UPDATE_GetFlashLayout(id), nullptr);
    }
}

TEST(Profile, SelectionLinksProfileSevenWithLayoutSeven)
{
    DEVICE_PROFILE_S *p = nullptr;
    ASSERT_EQ(UPDATE_SelectDevProfile(&p), 0);
    ASSERT_EQ(p, UPDATE_GetDevProfile(7));
    EXPECT_EQ(p->pstLayout, UPDATE_GetFlashLayout(7));
    EXPECT_EQ(p->ulFlashType, FLASH_TYPE_NAND);
    EXPECT_EQ(p->ulUpdateMask, 0x7ffu);
    EXPECT_STREQ(p->stKernel.pszDevName, "/dev/mtd4");
    EXPECT_EQ(p->stKernel.ulImageIndex, 3u);
    EXPECT_EQ(p->stActivex.ulImageIndex, 5u);
    EXPECT_EQ(p->stLogoNon.ulImageIndex, 7u);
    EXPECT_STREQ(p->stSlaveProgram.pszDevName, "/dev/mtd11");
    EXPECT_EQ(p->stTvconfig.pszDevName, nullptr);
    EXPECT_EQ(p->stChip.pszDevName, nullptr);

    DEVICE_PROFILE_S *q = nullptr;
    // The two refused calls each spoil a different argument, so both ids are checked for range. q
    // starts as null, which lets the next line show that a refusal does not write it.
    EXPECT_EQ(UPDATE_SelectDevProfileIds(&q, 7, 9), -1);
    EXPECT_EQ(q, nullptr); // nothing changed
    EXPECT_EQ(UPDATE_SelectDevProfileIds(&q, 9, 7), -1);
}

TEST(Profile, LayoutSevenSlots)
{
    const FLASH_LAYOUT_S &l = *UPDATE_GetFlashLayout(7);
    struct Row {
        unsigned slot;
        const char *name;
        std::uint32_t off, size, flag;
    };
    // Slot 0 spans the whole chip and so overlaps the others. Neighbours must meet exactly:
    // program ends at 0x14C0000 + 0x55E0000 = 0x6AA0000, where erasecnt begins, and program_slave
    // ends at 0x77C0000 + 0x840000 = 0x8000000, the end of the chip.
    const Row rows[] = {
        {0, "chip", 0x0, 0x8000000, 1},
        {1, "uboot", 0x0, 0xC0000, 1},
        {2, "env", 0xC0000, 0x80000, 1},
        {3, "config", 0x2C0000, 0xA00000, 1},
        {5, "program", 0x14C0000, 0x55E0000, 1},
        {7, "backenv", 0x72C0000, 0x80000, 1},
        {9, "uboot_slave", 0x7440000, 0x80000, 1},
        {11, "program_slave", 0x77C0000, 0x840000, 1},
        {14, "bootlogo_non.gz", 0x240000, 0x80000, 0},
        {15, "", 0, 0, 0},
        {17, "erasecnt", 0x6AA0000, 0x20000, 1},
    };
    for (const Row &r : rows) {
        EXPECT_STREQ(l[r.slot].szName, r.name) << r.slot;
        EXPECT_EQ(l[r.slot].ulOffset, r.off) << r.slot;
        EXPECT_EQ(l[r.slot].ulSize, r.size) << r.slot;
        EXPECT_EQ(l[r.slot].ulFlag, r.flag) << r.slot;
    }
    // Every slot's block size is the layout's erase size or empty.
    for (const PARTITION_ENTRY_S &e : l) {
        // An empty slot, such as 15, may carry any block size because its own size is 0.
        EXPECT_TRUE(e.ulBlockSize == 0x20000 || e.ulSize == 0);
    }
}

TEST(Profile, OtherProfilesAndLayouts)
{
    EXPECT_EQ(UPDATE_GetDevProfile(3)->ulFlashType, FLASH_TYPE_NOR);
    EXPECT_EQ(UPDATE_GetDevProfile(3)->ulProfileFlag, 0u);
    EXPECT_STREQ(UPDATE_GetDevProfile(3)->stSlaveKernel.pszDevName, "/dev/mtd10");
    EXPECT_STREQ(UPDATE_GetDevProfile(0)->stCustom.pszDevName, "/dev/mtd7");
    EXPECT_EQ(UPDATE_GetDevProfile(0)->stLogoNon.pszDevName, nullptr);
    EXPECT_EQ(UPDATE_GetDevProfile(1)->stActivex.pszDevName, nullptr);
    EXPECT_STREQ(UPDATE_GetDevProfile(1)->stCustom.pszDevName, "/dev/mtd6");
    EXPECT_STREQ(UPDATE_GetDevProfile(4)->stActivex.pszDevName, "/dev/mtd7");
    EXPECT_EQ(UPDATE_GetDevProfile(4)->stSlaveUboot.pszDevName, nullptr);
    // 0x107f sets bits 0 to 6 and bit 12, where profile 7 has bits 0 to 10.
    EXPECT_EQ(UPDATE_GetDevProfile(5)->ulUpdateMask, 0x107fu);
    EXPECT_STREQ(UPDATE_GetDevProfile(5)->stSlaveKernel.pszDevName, "/dev/sda5");
    EXPECT_EQ(UPDATE_GetDevProfile(6)->stLogoZh.pszDevName, nullptr);
    EXPECT_STREQ(UPDATE_GetDevProfile(6)->stTvconfig.pszDevName, "/dev/mtd9");
    EXPECT_EQ(UPDATE_GetDevProfile(6)->stTvconfig.ulImageIndex, 14u);

    // The lookup returns a pointer to a whole layout, so it is dereferenced before indexing;
    // without the parentheses, [1] would step to the next layout instead of the next slot.
    EXPECT_EQ((*UPDATE_GetFlashLayout(1))[1].ulSize, 0xC0000u); // from layout 0
    EXPECT_EQ((*UPDATE_GetFlashLayout(1))[3].ulSize, 0xA00000u);
    EXPECT_EQ((*UPDATE_GetFlashLayout(3))[12].ulFlag, 1u);
    EXPECT_EQ((*UPDATE_GetFlashLayout(2))[12].ulFlag, 0u);
    EXPECT_EQ((*UPDATE_GetFlashLayout(5))[8].ulFlag, 0u);
    EXPECT_EQ((*UPDATE_GetFlashLayout(5))[5].ulOffset, 0x80000000u);
    EXPECT_EQ((*UPDATE_GetFlashLayout(6))[16].ulSize, 0xA00000u);
    EXPECT_EQ((*UPDATE_GetFlashLayout(4))[9].ulSize, 0u); // no slave area
}

} // namespace
