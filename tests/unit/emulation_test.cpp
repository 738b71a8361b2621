// Running the build's own target programs from tests, natively and under the
// emulator of a cross build (support/emulation.h).
#include "support/emulation.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// A path with a blank and a quote still names one program, and it gets its
// arguments: boardtool dumps what the test stored.
TEST(TargetCommand, RunsAToolOfThisBuildFromAnAwkwardPath)
{
    SandboxBoard b({"--rootfs", "none"});
    ASSERT_TRUE(b.ok());
    b.storeFlash("/dev/mtd3", 0x100, "armhf");
    const std::string dir = b.path("/tmp/a b'c");
    ASSERT_EQ(RunShell("mkdir -p \"" + dir + "\" && cp " UPDATE_BINARY_DIR "/boardtool \"" + dir + "\"").status, 0);

    RunResult r =
        RunShell("UPDATE_SANDBOX=" + b.root() + " " + UT_TargetCommand(dir + "/boardtool") + " dump /dev/mtd3 0x100 5");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "armhf");
}

} // namespace
