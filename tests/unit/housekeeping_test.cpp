// NOR unlock at the end of a run and the stop of the JFFS2 collectors.
#include "flash/housekeeping.h"

#include "flash/profile.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

using Lines = std::vector<std::string>;

// Each test gets a new board, but the selected device profile is a process-wide global, so a test
// picks its own with Select() before it depends on the flash type.
class HousekeepingTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_board.ok());
        UT_UseBoardInProcess(m_board);
        // Drops whatever the set-up recorded, so that calls() can be compared with an exact list.
        m_board.clearCalls();
    }
    // g_pstDevProfile outlives the fixture; going back to 7 keeps a test's choice of 3 from
    // leaking into the next one.
    void TearDown() override { Select(7); }

    // A failed ASSERT here returns from this helper only; the calling test runs on.
    static void Select(std::uint32_t id) { ASSERT_EQ(UPDATE_SelectDevProfileIds(&g_pstDevProfile, id, id), 0); }

    // Replaces the board's mtd0 with an empty file stretched to size, and describes it as NOR in
    // the .info file beside it. Returns void because ASSERT_EQ needs that.
    void MakeNorChip(std::size_t size) const
    {
        m_board.write("/dev/mtd0", "");
        ASSERT_EQ(truncate(m_board.path("/dev/mtd0").c_str(), static_cast<off_t>(size)), 0);
        m_board.write("/dev/mtd0.info",
                      "type=nor\nsize=" + std::to_string(size) + "\nerasesize=65536\nwritesize=1\nbadblock=0\n");
    }

    std::string Unlock() const
    {
        ::testing::internal::CaptureStdout();
        UPDATE_UnlockFlash();
        return ::testing::internal::GetCapturedStdout();
    }

    SandboxBoard m_board{{"--rootfs", "none"}};
};

TEST_F(HousekeepingTest, UnlockCoversTheWholeNorChip)
{
    Select(3);
    MakeNorChip(0x2000000);
    EXPECT_EQ(Unlock(), "unlock flash success!");
    // 0x2000000 is 33554432: one unlock from offset 0 over the full size.
    EXPECT_EQ(m_board.calls(), Lines{"MEMUNLOCK /dev/mtd0 0 33554432"});
}

TEST_F(HousekeepingTest, UnlockDoesNothingOnNand)
{
    Select(7);
    m_board.remove("/dev/mtd0"); // would be reported if it were opened
    EXPECT_EQ(Unlock(), "");
    EXPECT_EQ(m_board.calls(), Lines{});
}

// The cases move back through the steps: the unlock itself fails twice, then the MTD query, then
// the open.
TEST_F(HousekeepingTest, UnlockReportsEachFailure)
{
    Select(3);
    // The board's mtd0 is NAND, which has no unlock: the kernel's raw NAND
    // layer answers ENOTSUPP (524), which the C library does not name.
    EXPECT_EQ(Unlock(), "failed to unlock flash, error Unknown error 524");
    MakeNorChip(0x100000);
    m_board.write("/dev/mtd0.info", m_board.read("/dev/mtd0.info") + "fail=unlock\n");
    EXPECT_EQ(Unlock(), "failed to unlock flash, error Input/output error");
    m_board.remove("/dev/mtd0.info"); // a plain file: no MTD information
    EXPECT_EQ(Unlock(), "failed to get mtd info, error Inappropriate ioctl for device");
    m_board.remove("/dev/mtd0");
    EXPECT_EQ(Unlock(), "failed to open " + m_board.path("/dev/mtd0") + ", error No such file or directory!");
    // None of the four failed runs may leave a recorded unlock.
    EXPECT_EQ(m_board.calls(), Lines{});
}

TEST_F(HousekeepingTest, CountMtdCountsDeviceLinesOnly)
{
    EXPECT_EQ(UPDATE_CountMtd(), 12);
    m_board.write("/proc/mtd", "dev:    size   erasesize  name\nmtd0: 00100000 00020000 \"a\"\n"
                               "xmtd1: 0 0 \"b\"\nmtd1: 00100000 00020000 \"c\"\n");
    // The header and "xmtd1" do not start with "mtd", which leaves mtd0 and mtd1.
    EXPECT_EQ(UPDATE_CountMtd(), 2);
    // Lines are read 511 characters at a time; each part is tested on its own.
    m_board.write("/proc/mtd", std::string(511, 'x') + "mtd7\n" + std::string(600, 'x') + "mtd8\n");
    // The 511 x fill one read, so "mtd7" starts the next part and counts. Of the 600 x, 89 are
    // left in front of "mtd8", which therefore does not.
    EXPECT_EQ(UPDATE_CountMtd(), 1);
}

TEST_F(HousekeepingTest, KillJffs2GcStopsEachCollectorInOrder)
{
    m_board.write("/proc/mtd", "dev:    size   erasesize  name\n"
                               "mtd0: 00100000 00020000 \"a\"\nmtd1: 00100000 00020000 \"b\"\n"
                               "mtd2: 00100000 00020000 \"c\"\nmtd3: 00100000 00020000 \"d\"\n");
    m_board.write("/.board/fail-killall", "4 1\n"); // no collector runs: every killall fails
    ::testing::internal::CaptureStdout();
    UPDATE_KillJffs2Gc();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "kill cmd killall -9 jffs2_gcd_mtd0kill cmd killall -9 jffs2_gcd_mtd1"
                   "kill cmd killall -9 jffs2_gcd_mtd2kill cmd killall -9 jffs2_gcd_mtd3");
    // All four are tried although each fails: one failed killall must not end the loop.
    EXPECT_EQ(m_board.calls(), (Lines{"killall -9 jffs2_gcd_mtd0", "killall -9 jffs2_gcd_mtd1",
                                      "killall -9 jffs2_gcd_mtd2", "killall -9 jffs2_gcd_mtd3"}));
}

TEST_F(HousekeepingTest, KillJffs2GcWithoutProcMtdRunsNothing)
{
    m_board.remove("/proc/mtd");
    ::testing::internal::CaptureStdout();
    UPDATE_KillJffs2Gc();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Failed to open " + m_board.path("/proc/mtd"));
    // Without the device list no collector name can be formed, so no killall may run.
    EXPECT_EQ(m_board.calls(), Lines{});
}

} // namespace
