/*
 * Holds the board tables and links a chosen pair of them. Layouts are built at compile time as
 * arrays indexed by slot; profiles bind each role to a package image slot and a device node,
 * several of them being edited copies of profile 0 or 7. Selection finds one of each by id, writes
 * the layout's address into the profile's own table entry and hands out a pointer to that entry.
 * It must run before any code that reads pstLayout, which is null until then.
 */
#include "flash/profile.h"

#include "core/request.h"

namespace
{

// Absence is told by the null name, not by the index: 0 is also a real image slot, as in {0,
// "/dev/mtd1"}. The flash writer's device comparison never matches a null name.
constexpr IMAGE_BINDING_S kNone{0, nullptr};

// One layout row; the name keeps 15 characters.
constexpr PARTITION_ENTRY_S MakePartition(const char *name, std::uint32_t off, std::uint32_t size, std::uint32_t block,
                                          std::uint32_t flag = 1)
{
    // Zeroing first is what terminates the name: at most 15 of the 16 bytes are copied, so the
    // last one stays zero. "bootlogo_non.gz" has exactly 15 characters and just fits.
    PARTITION_ENTRY_S e{};
    for (unsigned i = 0; i < 15 && name[i] != '\0'; ++i) {
        e.szName[i] = name[i];
    }
    e.ulOffset = off;
    e.ulSize = size;
    e.ulBlockSize = block;
    e.ulFlag = flag;
    return e;
}

// The update types a profile supports (ulUpdateMask) are built from these.
constexpr std::uint32_t kMainParts =
    UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UBOOT | UPDATE_TYPE_CONFIG | UPDATE_TYPE_BOOTLOGO;
constexpr std::uint32_t kWebAndHandOver = UPDATE_TYPE_ACTIVEX | UPDATE_TYPE_UPDATE;
// Not every type, despite the name: slave images and tvconfig are left out. Profile 7 adds the
// slave bits, profile 6 the tvconfig bit.
constexpr std::uint32_t kFullMask = kMainParts | kWebAndHandOver | UPDATE_TYPE_OEM;
constexpr std::uint32_t kSlaveParts = UPDATE_TYPE_SLAVE_UBOOT | UPDATE_TYPE_SLAVE_KERNEL | UPDATE_TYPE_SLAVE_PROGRAM;
constexpr std::uint32_t kProfile5Bit12 = 0x1000; // carried by profile 5; no update type uses it

// Values for ulBlockSize: 0x20000 is 128 KiB, and kNor's 0x10000 is 64 KiB.
constexpr std::uint32_t kNand = 0x20000;
constexpr std::uint32_t kNor = 0x10000;

constexpr FLASH_LAYOUT_S kLayout0 = [] {
    // Slots not assigned below keep size 0 and so count as empty; here those are the slave, second
    // env and tvconfig slots. The function runs at compile time, so an index past the array stops
    // the build.
    FLASH_LAYOUT_S l{};
    l[FLASH_SLOT_CHIP] = MakePartition("chip", 0x0, 0x8000000, kNand);
    l[FLASH_SLOT_UBOOT] = MakePartition("uboot", 0x0, 0xC0000, kNand);
    l[FLASH_SLOT_ENV] = MakePartition("env", 0xC0000, 0x80000, kNand);
    l[FLASH_SLOT_CONFIG] = MakePartition("config", 0x200000, 0x800000, kNand);
    l[FLASH_SLOT_KERNEL] = MakePartition("kernel", 0xA00000, 0x800000, kNand);
    // Rows stand in slot order, not address order. The partitions join without a gap: program ends
    // at 0x1200000 + 0x6880000 = 0x7A80000, where erasecnt starts, and ActiveX ends at 0x8000000,
    // the chip size. Moving a border means changing both neighbours.
    l[FLASH_SLOT_PROGRAM] = MakePartition("program", 0x1200000, 0x6880000, kNand);
    l[FLASH_SLOT_ACTIVEX] = MakePartition("ActiveX", 0x7B00000, 0x500000, kNand);
    l[FLASH_SLOT_BACKENV] = MakePartition("backenv", 0x7AA0000, 0x20000, kNand);
    l[FLASH_SLOT_CUSTOM] = MakePartition("custom", 0x7AC0000, 0x40000, kNand);
    l[FLASH_SLOT_LOGO_ZH] = MakePartition("bootlogo_zh.gz", 0x1C0000, 0x40000, kNand, 0);
    l[FLASH_SLOT_LOGO_EN] = MakePartition("bootlogo_en.gz", 0x180000, 0x40000, kNand, 0);
    l[FLASH_SLOT_LOGO_NON] = MakePartition("bootlogo_non.gz", 0x140000, 0x40000, kNand, 0);
    l[FLASH_SLOT_ERASECNT] = MakePartition("erasecnt", 0x7A80000, 0x20000, kNand);
    return l;
}();

constexpr FLASH_LAYOUT_S kLayout1 = [] {
    // Starting from the copy means chip, uboot, env and the logos follow any change made to layout
    // 0.
    FLASH_LAYOUT_S l = kLayout0;
    l[FLASH_SLOT_CONFIG] = MakePartition("config", 0x200000, 0xA00000, kNand);
    l[FLASH_SLOT_KERNEL] = MakePartition("kernel", 0xC00000, 0x800000, kNand);
    // Program is 9 MiB smaller than in layout 0; config takes 2 of them and ActiveX 7, so the last
    // partition still ends at 0x8000000.
    l[FLASH_SLOT_PROGRAM] = MakePartition("program", 0x1400000, 0x5F80000, kNand);
    l[FLASH_SLOT_ACTIVEX] = MakePartition("ActiveX", 0x7400000, 0xC00000, kNand);
    l[FLASH_SLOT_BACKENV] = MakePartition("backenv", 0x73A0000, 0x20000, kNand);
    l[FLASH_SLOT_CUSTOM] = MakePartition("custom", 0x73C0000, 0x40000, kNand);
    l[FLASH_SLOT_ERASECNT] = MakePartition("erasecnt", 0x7380000, 0x20000, kNand);
    return l;
}();

constexpr FLASH_LAYOUT_S kLayout2 = [] {
    FLASH_LAYOUT_S l{};
    l[FLASH_SLOT_CHIP] = MakePartition("chip", 0x0, 0x1000000, kNor);
    l[FLASH_SLOT_UBOOT] = MakePartition("uboot", 0x0, 0x40000, kNor);
    l[FLASH_SLOT_ENV] = MakePartition("env", 0x40000, 0x10000, kNor);
    l[FLASH_SLOT_CONFIG] = MakePartition("config", 0x50000, 0x60000, kNor);
    l[FLASH_SLOT_KERNEL] = MakePartition("kernel", 0xB0000, 0x1B0000, kNor);
    l[FLASH_SLOT_PROGRAM] = MakePartition("program", 0x260000, 0xC80000, kNor);
    l[FLASH_SLOT_ACTIVEX] = MakePartition("ActiveX", 0xF00000, 0x100000, kNor);
    l[FLASH_SLOT_BACKENV] = MakePartition("backenv", 0xEE0000, 0x10000, kNor);
    l[FLASH_SLOT_CUSTOM] = MakePartition("custom", 0xEF0000, 0x10000, kNor);
    // The three logos lie inside the env row's single 64 KiB block, 0x40000 to 0x50000: the last
    // one ends at 0x4B000 + 0x5000 = 0x50000. Erasing that block for env or for one logo takes the
    // others with it. Layout 4 has the same arrangement.
    l[FLASH_SLOT_LOGO_ZH] = MakePartition("bootlogo_zh.gz", 0x41000, 0x5000, kNor, 0);
    l[FLASH_SLOT_LOGO_EN] = MakePartition("bootlogo_en.gz", 0x46000, 0x5000, kNor, 0);
    l[FLASH_SLOT_LOGO_NON] = MakePartition("bootlogo_non.gz", 0x4B000, 0x5000, kNor, 0);
    return l;
}();

constexpr FLASH_LAYOUT_S kLayout3 = [] {
    FLASH_LAYOUT_S l{};
    l[FLASH_SLOT_CHIP] = MakePartition("chip", 0x0, 0x2000000, kNor);
    l[FLASH_SLOT_UBOOT] = MakePartition("uboot", 0x0, 0x60000, kNor);
    l[FLASH_SLOT_ENV] = MakePartition("env", 0x60000, 0x10000, kNor);
    l[FLASH_SLOT_CONFIG] = MakePartition("config", 0xA0000, 0x1D0000, kNor);
    l[FLASH_SLOT_KERNEL] = MakePartition("kernel", 0x270000, 0x300000, kNor);
    l[FLASH_SLOT_PROGRAM] = MakePartition("program", 0x570000, 0xF50000, kNor);
    l[FLASH_SLOT_ACTIVEX] = MakePartition("ActiveX", 0x14E0000, 0x200000, kNor);
    l[FLASH_SLOT_BACKENV] = MakePartition("backenv", 0x14C0000, 0x10000, kNor);
    l[FLASH_SLOT_CUSTOM] = MakePartition("custom", 0x14D0000, 0x10000, kNor);
    l[FLASH_SLOT_UBOOT_SLAVE] = MakePartition("uboot_slave", 0x16E0000, 0x20000, kNor);
    l[FLASH_SLOT_KERNEL_SLAVE] = MakePartition("kernel_slave", 0x1700000, 0x300000, kNor);
    // The slave images fill the tail of the chip: 0x1A00000 + 0x600000 = 0x2000000, its full 32
    // MiB.
    l[FLASH_SLOT_PROGRAM_SLAVE] = MakePartition("program_slave", 0x1A00000, 0x600000, kNor);
    // Each logo has a 64 KiB block of its own here and takes the default flag 1; the logo rows of
    // the other layouts carry 0.
    l[FLASH_SLOT_LOGO_ZH] = MakePartition("bootlogo_zh.gz", 0x70000, 0x10000, kNor);
    l[FLASH_SLOT_LOGO_EN] = MakePartition("bootlogo_en.gz", 0x80000, 0x10000, kNor);
    l[FLASH_SLOT_LOGO_NON] = MakePartition("bootlogo_non.gz", 0x90000, 0x10000, kNor);
    return l;
}();

constexpr FLASH_LAYOUT_S kLayout4 = [] {
    FLASH_LAYOUT_S l{};
    l[FLASH_SLOT_CHIP] = MakePartition("chip", 0x0, 0x800000, kNor);
    l[FLASH_SLOT_UBOOT] = MakePartition("uboot", 0x0, 0x40000, kNor);
    l[FLASH_SLOT_ENV] = MakePartition("env", 0x40000, 0x10000, kNor);
    l[FLASH_SLOT_CONFIG] = MakePartition("config", 0x50000, 0x60000, kNor);
    l[FLASH_SLOT_KERNEL] = MakePartition("kernel", 0xB0000, 0x150000, kNor);
    // Program runs to the end of the chip, 0x200000 + 0x600000 = 0x800000. ActiveX, backenv and
    // custom get no row, so their slots stay empty.
    l[FLASH_SLOT_PROGRAM] = MakePartition("program", 0x200000, 0x600000, kNor);
    l[FLASH_SLOT_LOGO_ZH] = MakePartition("bootlogo_zh.gz", 0x41000, 0x5000, kNor, 0);
    l[FLASH_SLOT_LOGO_EN] = MakePartition("bootlogo_en.gz", 0x46000, 0x5000, kNor, 0);
    l[FLASH_SLOT_LOGO_NON] = MakePartition("bootlogo_non.gz", 0x4B000, 0x5000, kNor, 0);
    return l;
}();

constexpr FLASH_LAYOUT_S kLayout5 = [] {
    FLASH_LAYOUT_S l{};
    // With size 0 this slot counts as empty although it has a name, so it gives no upper bound for
    // the other rows.
    l[FLASH_SLOT_CHIP] = MakePartition("ssd_or_emmc", 0x0, 0x0, kNand);
    l[FLASH_SLOT_UBOOT] = MakePartition("boot", 0x100000, 0x4000000, kNand);
    l[FLASH_SLOT_ENV] = MakePartition("env", 0x4100000, 0x100000, kNand);
    l[FLASH_SLOT_CONFIG] = MakePartition("cfg", 0x1C300000, 0x40000000, kNand);
    l[FLASH_SLOT_KERNEL] = MakePartition("kernel", 0x4200000, 0x8000000, kNand);
    // This offset is above INT32_MAX, so arithmetic on it must stay unsigned; the end, 0xC0000000,
    // still fits 32 bits. The other partitions end at 0x5C700000, which leaves a gap before this
    // one.
    l[FLASH_SLOT_PROGRAM] = MakePartition("program", 0x80000000, 0x40000000, kNand);
    l[FLASH_SLOT_ACTIVEX] = MakePartition("ActiveX", 0x14300000, 0x8000000, kNand);
    l[FLASH_SLOT_BACKENV] = MakePartition("backenv", 0xC200000, 0x100000, kNand);
    l[FLASH_SLOT_CUSTOM] = MakePartition("custom", 0x5C600000, 0x100000, kNand, 0);
    l[FLASH_SLOT_KERNEL_SLAVE] = MakePartition("kernel_slave", 0xC300000, 0x8000000, kNand);
    l[FLASH_SLOT_LOGO_ZH] = MakePartition("bootlogo_zh.gz", 0x5C400000, 0x100000, kNand, 0);
    l[FLASH_SLOT_LOGO_EN] = MakePartition("bootlogo_en.gz", 0x5C300000, 0x100000, kNand, 0);
    l[FLASH_SLOT_LOGO_NON] = MakePartition("bootlogo_non.gz", 0x5C500000, 0x100000, kNand, 0);
    return l;
}();

constexpr FLASH_LAYOUT_S kLayout6 = [] {
    FLASH_LAYOUT_S l{};
    // The chip row begins at 0x1C0000 rather than 0 and ends at 0x8000000. The other offsets do
    // not count from that start: uboot, the first partition, has 0x1C0000 as well.
    l[FLASH_SLOT_CHIP] = MakePartition("chip", 0x1C0000, 0x7E40000, kNand);
    l[FLASH_SLOT_UBOOT] = MakePartition("uboot", 0x1C0000, 0x480000, kNand);
    // The env slot is named "fenv" here, and the name "env" belongs to FLASH_SLOT_ENV2. A search
    // by name and an access by slot therefore reach different partitions; layout 8 does the same.
    l[FLASH_SLOT_ENV] = MakePartition("fenv", 0x840000, 0x80000, kNand);
    l[FLASH_SLOT_CONFIG] = MakePartition("config", 0xA40000, 0x800000, kNand);
    l[FLASH_SLOT_KERNEL] = MakePartition("kernel", 0x1240000, 0x1200000, kNand);
    l[FLASH_SLOT_PROGRAM] = MakePartition("program", 0x2440000, 0x4500000, kNand);
    l[FLASH_SLOT_ACTIVEX] = MakePartition("ActiveX", 0x7400000, 0xC00000, kNand);
    l[FLASH_SLOT_BACKENV] = MakePartition("backenv", 0x6960000, 0x20000, kNand);
    l[FLASH_SLOT_CUSTOM] = MakePartition("custom", 0x7380000, 0x80000, kNand);
    l[FLASH_SLOT_LOGO_ZH] = MakePartition("bootlogo_zh.gz", 0x9C0000, 0x80000, kNand, 0);
    l[FLASH_SLOT_LOGO_EN] = MakePartition("bootlogo_en.gz", 0x940000, 0x80000, kNand, 0);
    l[FLASH_SLOT_LOGO_NON] = MakePartition("bootlogo_non.gz", 0x8C0000, 0x80000, kNand, 0);
    l[FLASH_SLOT_ENV2] = MakePartition("env", 0x640000, 0x200000, kNand);
    l[FLASH_SLOT_TVCONFIG] = MakePartition("tvconfig", 0x6980000, 0xA00000, kNand);
    l[FLASH_SLOT_ERASECNT] = MakePartition("erasecnt", 0x6940000, 0x20000, kNand);
    return l;
}();

constexpr FLASH_LAYOUT_S kLayout7 = [] {
    FLASH_LAYOUT_S l{};
    l[FLASH_SLOT_CHIP] = MakePartition("chip", 0x00000000, 0x08000000, kNand);
    l[FLASH_SLOT_UBOOT] = MakePartition("uboot", 0x00000000, 0x000C0000, kNand);
    l[FLASH_SLOT_ENV] = MakePartition("env", 0x000C0000, 0x00080000, kNand);
    l[FLASH_SLOT_CONFIG] = MakePartition("config", 0x002C0000, 0x00A00000, kNand);
    l[FLASH_SLOT_KERNEL] = MakePartition("kernel", 0x00CC0000, 0x00800000, kNand);
    l[FLASH_SLOT_PROGRAM] = MakePartition("program", 0x014C0000, 0x055E0000, kNand);
    l[FLASH_SLOT_ACTIVEX] = MakePartition("ActiveX", 0x06AC0000, 0x00800000, kNand);
    l[FLASH_SLOT_BACKENV] = MakePartition("backenv", 0x072C0000, 0x00080000, kNand);
    l[FLASH_SLOT_CUSTOM] = MakePartition("custom", 0x07340000, 0x00100000, kNand);
    l[FLASH_SLOT_UBOOT_SLAVE] = MakePartition("uboot_slave", 0x07440000, 0x00080000, kNand);
    l[FLASH_SLOT_KERNEL_SLAVE] = MakePartition("kernel_slave", 0x074C0000, 0x00300000, kNand);
    // Ends at 0x077C0000 + 0x00840000 = 0x08000000, the chip size, and the partitions before it
    // leave no gap, so one can grow only at the cost of another.
    l[FLASH_SLOT_PROGRAM_SLAVE] = MakePartition("program_slave", 0x077C0000, 0x00840000, kNand);
    // By address the logos run zh, en, non, the reverse of layout 0.
    l[FLASH_SLOT_LOGO_ZH] = MakePartition("bootlogo_zh.gz", 0x00140000, 0x00080000, kNand, 0);
    l[FLASH_SLOT_LOGO_EN] = MakePartition("bootlogo_en.gz", 0x001C0000, 0x00080000, kNand, 0);
    l[FLASH_SLOT_LOGO_NON] = MakePartition("bootlogo_non.gz", 0x00240000, 0x00080000, kNand, 0);
    l[FLASH_SLOT_ERASECNT] = MakePartition("erasecnt", 0x06AA0000, 0x00020000, kNand);
    return l;
}();

constexpr FLASH_LAYOUT_S kLayout8 = [] {
    FLASH_LAYOUT_S l{};
    l[FLASH_SLOT_CHIP] = MakePartition("chip", 0x0, 0x8000000, kNand);
    l[FLASH_SLOT_UBOOT] = MakePartition("uboot", 0x0, 0xC0000, kNand);
    l[FLASH_SLOT_ENV] = MakePartition("fenv", 0x140000, 0x80000, kNand);
    l[FLASH_SLOT_CONFIG] = MakePartition("config", 0x340000, 0xA00000, kNand);
    l[FLASH_SLOT_KERNEL] = MakePartition("kernel", 0xD40000, 0x800000, kNand);
    // Program comes last in this layout, behind ActiveX, erasecnt, backenv and custom, and takes
    // the rest of the chip: 0x1EC0000 + 0x6140000 = 0x8000000.
    l[FLASH_SLOT_PROGRAM] = MakePartition("program", 0x1EC0000, 0x6140000, kNand);
    l[FLASH_SLOT_ACTIVEX] = MakePartition("ActiveX", 0x1540000, 0x7E0000, kNand);
    l[FLASH_SLOT_BACKENV] = MakePartition("backenv", 0x1D40000, 0x80000, kNand);
    l[FLASH_SLOT_CUSTOM] = MakePartition("custom", 0x1DC0000, 0x100000, kNand);
    l[FLASH_SLOT_LOGO_ZH] = MakePartition("bootlogo_zh.gz", 0x1C0000, 0x80000, kNand, 0);
    l[FLASH_SLOT_LOGO_EN] = MakePartition("bootlogo_en.gz", 0x240000, 0x80000, kNand, 0);
    l[FLASH_SLOT_LOGO_NON] = MakePartition("bootlogo_non.gz", 0x2C0000, 0x80000, kNand, 0);
    l[FLASH_SLOT_ENV2] = MakePartition("env", 0xC0000, 0x80000, kNand);
    l[FLASH_SLOT_ERASECNT] = MakePartition("erasecnt", 0x1D20000, 0x20000, kNand);
    return l;
}();

// Profile 7's bindings; profiles 3 and 4 start from it.
// clang-format off
constexpr DEVICE_PROFILE_S kProfile7 = {
    1, FLASH_TYPE_NAND, kFullMask | kSlaveParts,
    kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
    {5, "/dev/mtd6"}, {9, "/dev/mtd8"}, {1, "/dev/mtd2"}, {7, "/dev/mtd2"}, {11, "/dev/mtd9"},
    {12, "/dev/mtd10"}, {13, "/dev/mtd11"}, kNone, nullptr};
// clang-format on

// clang-format off
constexpr DEVICE_PROFILE_S kProfile0 = {
    1, FLASH_TYPE_NAND, kFullMask,
    kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
    {5, "/dev/mtd6"}, {9, "/dev/mtd7"}, kNone, kNone, kNone, kNone, kNone, kNone, nullptr};
// clang-format on

constexpr DEVICE_PROFILE_S MakeProfile1()
{
    DEVICE_PROFILE_S p = kProfile0;
    p.ulUpdateMask = kMainParts;
    // Without a web partition the later nodes move down by one: custom is mtd6 here and mtd7 in
    // profile 0. Its image slot in the package stays 9.
    p.stActivex = kNone;
    p.stCustom = {9, "/dev/mtd6"};
    return p;
}

constexpr DEVICE_PROFILE_S MakeProfile2()
{
    DEVICE_PROFILE_S p = kProfile0;
    // Only the mask shrinks. The ActiveX binding to mtd6 stays, so a binding alone does not show
    // that a type is supported.
    p.ulUpdateMask = kMainParts;
    return p;
}

constexpr DEVICE_PROFILE_S MakeProfile3()
{
    DEVICE_PROFILE_S p = kProfile7;
    p.ulProfileFlag = 0;
    // The type decides more than a label: the flash writer picks flashcp instead of nandwrite, and
    // UPDATE_UnlockFlash acts only on NOR. The slave bindings and mask bits of profile 7 stay.
    p.ulFlashType = FLASH_TYPE_NOR;
    return p;
}

constexpr DEVICE_PROFILE_S MakeProfile4()
{
    DEVICE_PROFILE_S p = kProfile7;
    p.ulFlashType = FLASH_TYPE_NOR;
    // Drops the slave bits; the three slave bindings are cleared below to match, so mask and
    // bindings have to be changed together.
    p.ulUpdateMask = kFullMask;
    p.stActivex = {5, "/dev/mtd7"};
    p.stSlaveUboot = kNone;
    p.stSlaveKernel = kNone;
    p.stSlaveProgram = kNone;
    p.stTvconfig = kNone;
    return p;
}

// clang-format off
constexpr DEVICE_PROFILE_S kProfile5 = {
    1, FLASH_TYPE_NOR, kMainParts | kWebAndHandOver | kProfile5Bit12,
    {0, "/dev/parttable"}, {1, "/dev/sda1"}, {10, "/dev/bootlogo_zh"}, {2, "/dev/sda7"}, {3, "/dev/sda3"},
    {4, "/dev/sda8"}, {5, "/dev/sda6"}, kNone, {6, "/dev/bootlogo_en"}, {7, "/dev/bootlogo_non"}, kNone,
    {14, "/dev/sda5"}, kNone, kNone, nullptr};
// clang-format on

constexpr DEVICE_PROFILE_S MakeProfile6()
{
    DEVICE_PROFILE_S p = kProfile0;
    p.ulUpdateMask = kFullMask | UPDATE_TYPE_TVCONFIG;
    p.stLogoZh = kNone;
    // An image slot number has no fixed role across profiles: 14 is tvconfig here but the slave
    // kernel in profile 5. Take the index from the binding.
    p.stTvconfig = {14, "/dev/mtd9"};
    return p;
}

constexpr DEVICE_PROFILE_S MakeProfile8()
{
    // Equal to profile 0 but needed as an entry of its own: selection writes pstLayout into the
    // entry, so linking profile 8 leaves profile 0 alone.
    return kProfile0;
}

// Constant apart from pstLayout, which selection writes once.
DEVICE_PROFILE_S g_astProfiles[UPDATE_TABLE_ENTRIES] = {
    kProfile0, MakeProfile1(), MakeProfile2(), MakeProfile3(), MakeProfile4(),
    kProfile5, MakeProfile6(), kProfile7,      MakeProfile8(),
};

// The profile pointer is not const because selection writes pstLayout through it; layouts are only
// read, so LAYOUT_ID_S points to const.
struct PROFILE_ID_S {
    std::uint32_t ulId;
    DEVICE_PROFILE_S *pstProfile;
};
struct LAYOUT_ID_S {
    std::uint32_t ulId;
    const FLASH_LAYOUT_S *pstLayout;
};

// Rows are matched by ulId, not by position. A row left out of the list would become {0, nullptr}
// at the end, hidden as long as an earlier row has id 0.
const PROFILE_ID_S g_astProfileIds[UPDATE_TABLE_ENTRIES] = {
    {0, &g_astProfiles[0]}, {1, &g_astProfiles[1]}, {2, &g_astProfiles[2]},
    {3, &g_astProfiles[3]}, {4, &g_astProfiles[4]}, {5, &g_astProfiles[5]},
    {6, &g_astProfiles[6]}, {7, &g_astProfiles[7]}, {8, &g_astProfiles[8]},
};

constexpr LAYOUT_ID_S g_astLayoutIds[UPDATE_TABLE_ENTRIES] = {
    {0, &kLayout0}, {1, &kLayout1}, {2, &kLayout2}, {3, &kLayout3}, {4, &kLayout4},
    {5, &kLayout5}, {6, &kLayout6}, {7, &kLayout7}, {8, &kLayout8},
};

} // namespace

// Selection writes only through its out argument, so the caller has to pass this variable's
// address or store the result here. The flash writer dereferences it without a null test, so
// selection comes first.
DEVICE_PROFILE_S *g_pstDevProfile = nullptr;

// Returns the shared table entry itself, not a copy: a change through the pointer is seen by every
// holder of it.
DEVICE_PROFILE_S *UPDATE_GetDevProfile(std::uint32_t id)
{
    for (const PROFILE_ID_S &e : g_astProfileIds) {
        if (e.ulId == id) {
            return e.pstProfile;
        }
    }
    return nullptr;
}

const FLASH_LAYOUT_S *UPDATE_GetFlashLayout(std::uint32_t id)
{
    for (const LAYOUT_ID_S &e : g_astLayoutIds) {
        if (e.ulId == id) {
            return e.pstLayout;
        }
    }
    return nullptr;
}

// Profile and layout ids are independent, and no check is made that the two belong together:
// profile 3 with layout 7 links just as well. All failures are tested before the first write, so
// -1 leaves the tables and *out as they were.
int UPDATE_SelectDevProfileIds(DEVICE_PROFILE_S **out, std::uint32_t profileId, std::uint32_t layoutId)
{
    DEVICE_PROFILE_S *profile = UPDATE_GetDevProfile(profileId);
    const FLASH_LAYOUT_S *layout = UPDATE_GetFlashLayout(layoutId);
    if (profile == nullptr || layout == nullptr || out == nullptr) {
        return -1;
    }
    // Selecting the same profile again with another layout replaces the link for earlier holders
    // of the pointer too. There is no lock here, so select before other threads read the profile.
    profile->pstLayout = layout;
    *out = profile;
    return 0;
}

int UPDATE_SelectDevProfile(DEVICE_PROFILE_S **out)
{
    // Both ids are compile-time constants present in the tables, so only a null out can make this
    // return -1.
    return UPDATE_SelectDevProfileIds(out, UPDATE_PROFILE_ID, UPDATE_LAYOUT_ID);
}
