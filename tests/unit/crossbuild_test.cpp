// The test support works the same in a native build and in a cross build whose
// test programs run under an emulator: runs of the real binary, and stand-ins
// that reach the target build's boardtool (support/emulation.h).
#include "support/emulation.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CrossBuildSupport, RunStartsTheRealBinaryWithItsBoard)
{
    SandboxBoard b({"--pub", "B3120P07", "--board-type", "NVR-7808-A"});
    ASSERT_TRUE(b.ok());
    RunResult r = b.run({"-v"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Current version: B3120P07"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Board type: NVR-7808-A"), std::string::npos) << r.out;
}

// The nandwrite stand-in runs boardtool, which issues the MTD requests of the
// board boundary: on the target these carry its 32-bit records.
TEST(CrossBuildSupport, NandwriteStandInWritesAroundABadBlock)
{
    SandboxBoard b({"--bad", "mtd4:0"});
    ASSERT_TRUE(b.ok());
    std::string data(3000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + 1);
    }
    b.write("/tmp/img.bin", data);
    RunResult r = RunShell("UPDATE_SANDBOX=" + b.root() + " " + b.path("/usr/sbin/nandwrite") +
                           " -p /dev/mtd4 -g 0 -l 3000 -m " + b.path("/tmp/img.bin"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("bad block at 0x0, skipped"), std::string::npos) << r.out;
    // Block 0 stays erased; the data lands in block 1, its last page padded.
    EXPECT_EQ(b.flash("/dev/mtd4", 0, 16), std::string(16, '\xff'));
    EXPECT_EQ(b.flash("/dev/mtd4", 0x20000, data.size()), data);
    EXPECT_EQ(b.flash("/dev/mtd4", 0x20000 + data.size(), 16), std::string(16, '\xff'));
    ASSERT_FALSE(b.calls().empty());
    EXPECT_EQ(b.calls().back(), "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 3000 -m /tmp/img.bin");
}

TEST(CrossBuildSupport, SkipMacroSkipsOnlyUnderEmulation)
{
    UT_SKIP_UNDER_EMULATION("nothing (this test shows the skip)");
    EXPECT_FALSE(UT_UnderEmulation());
    EXPECT_TRUE(UT_EmulatorCommand().empty());
}

} // namespace
