// ctest-labels: campaign
// Fail-safe campaigns over one full update on the sandbox board (every part,
// u-boot with the environment rewrite, config, the slave chip):
//  - a power cut at every erase and write request of the run and every get
//    and set request of its NVRAM device, before it, in the middle of it and
//    after it, then a "reboot" and the same update again;
//  - every outside call of the run failing in turn (each stand-in command of
//    calls.log, each flash and NVRAM request).
// Each on three boards: the run writing every part itself; the run handing
// over to the update tool the package carries; partitions with bad blocks.
// The board's emulated partitions are cut to a few erase blocks each, so that
// a campaign has a few hundred points; each point runs on a copy of one
// prepared board, several at a time.
#include "support/bootenv.h"
#include "support/emulation.h"
#include "support/package.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr std::size_t k128K = 0x20000;
constexpr std::size_t k512K = 0x80000;
constexpr std::size_t kBlock = 0x20000;

// mkboard's environment (both copies, 512 KiB).
const std::vector<std::string> kEnvVars = {"bootdelay=1", "baudrate=115200",
                                           "bootcmd=nand read 0x82000000 0xCC0000 0x800000;bootm 0x82000000",
                                           "ipaddr=192.168.1.10", "serverip=192.168.1.2"};

// mkboard's NVRAM variables: the slave chip's boot command on memory map 0,
// which the update to release 23 moves to map 1.
const std::string kSlaveMap0 = "sf probe 0;sf read 0x61000000 0x100000 0x300000;sf read 0x62000000 0x400000 "
                               "0x800000;bootm 0x61000000 0x62000000";
const std::string kSlaveMap1 = "sf probe 0;sf read 0x91000000  0x100000 0x300000;sf read 0x92000000  0x400000 "
                               "0x800000;bootm 0x91000000 0x92000000";

std::string NvramWith(const std::string &slaveBootCmd)
{
    return "slave_bootcmd=" + slaveBootCmd + "\nbootdelay=1\n";
}

struct PART_S {
    const char *dev;
    int slot;        // -1: erased by the update (config)
    unsigned blocks; // emulated size in erase blocks
};

// What the update writes where. The partitions it does not write keep the
// layout's sizes.
constexpr PART_S kParts[] = {
    {"/dev/mtd1", 0, 6}, {"/dev/mtd3", -1, 4}, {"/dev/mtd4", 3, 8},   {"/dev/mtd5", 4, 16},
    {"/dev/mtd6", 5, 4}, {"/dev/mtd9", 11, 4}, {"/dev/mtd10", 12, 4}, {"/dev/mtd11", 13, 8},
};

// One board of the campaigns.
struct BOARD_S {
    bool bHandOver;               // the package carries the update tool, and the run may hand over
    std::vector<std::string> bad; // bad erase blocks ("mtdN:B,B", mkboard's --bad)
};

// The run writes every part itself.
const BOARD_S kOwnWrites{false, {}};
// The run hands each step over to the tool in the package.
const BOARD_S kHandOver{true, {}};
// Bad blocks inside the images' ranges (u-boot, kernel, program, slave
// program), before them (program, slave program) and in the erased config;
// the points of its campaigns are the requests and commands on these
// partitions.
const BOARD_S kBadBlocks{false, {"mtd1:1", "mtd3:2", "mtd4:1,6", "mtd5:0,3", "mtd11:0"}};

std::vector<std::string> MkboardArgs(const BOARD_S &board)
{
    std::vector<std::string> args = {"--uboot-rev", "UB57-2019.07"};
    for (const std::string &b : board.bad) {
        args.push_back("--bad");
        args.push_back(b);
    }
    return args;
}

// Release 23 (a 128 KiB environment) over a boot loader before revision 58:
// the u-boot step rewrites both 512 KiB copies.
TEST_PACKAGE_S CampaignPackage(bool bTool)
{
    TEST_PACKAGE_S p;
    p.pub = "B3123P01";
    p.slots[0] = TestImage(200000, 20);
    p.slots[2] = TestImage(4000, 2); // config is only erased (yaffs2 root)
    p.slots[3] = TestImage(300000, 3);
    p.slots[4] = TestImage(700001, 4);
    p.slots[5] = TestImage(100003, 5);
    p.slots[11] = TestImage(30000, 11);
    p.slots[12] = TestImage(50000, 12);
    p.slots[13] = TestImage(60007, 13);
    if (bTool) {
        p.slots[8] = SandboxToolBytes();
    }
    return p;
}

struct REQUEST_S {
    unsigned long n;
    std::string kind; // "erase" or "write" (flash), "get" or "set" (NVRAM)
    std::string dev;
    unsigned long offset = 0; // flash
    unsigned long length = 0;
    std::string name; // NVRAM: the variable

    bool Flash() const { return kind == "erase" || kind == "write"; }
    std::string Text() const
    {
        return std::to_string(n) + " (" + kind + " " + dev + (Flash() ? " at " + std::to_string(offset) : " " + name) +
               ")";
    }
};

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The last n lines of a text, joined by " | " (for a failure message).
std::string LastLines(const std::string &text, std::size_t n)
{
    std::vector<std::string> lines = SplitLines(text);
    std::string out;
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
        out += (out.empty() ? "" : " | ") + lines[i];
    }
    return out;
}

std::vector<REQUEST_S> Requests(const std::vector<std::string> &journal)
{
    std::vector<REQUEST_S> out;
    for (const std::string &line : journal) {
        std::istringstream in(line);
        REQUEST_S r;
        if (!(in >> r.n >> r.kind >> r.dev)) {
            continue;
        }
        if ((r.Flash() && in >> r.offset >> r.length) || ((r.kind == "get" || r.kind == "set") && in >> r.name)) {
            out.push_back(r);
        }
    }
    return out;
}

// Where a journal says 100 was published before a flash request (or at all,
// for a run that was cut): "" when it never did.
std::string EarlyHundred(const std::vector<std::string> &journal, bool bCut)
{
    bool bHundred = false;
    for (const std::string &line : journal) {
        if (line == "progress 100") {
            bHundred = true;
            if (bCut) {
                return "100 published in a run that was cut";
            }
        } else if (bHundred && !line.starts_with("progress ")) {
            return "100 published before request: " + line;
        }
    }
    return "";
}

// Bad erase blocks of an emulated device, as its description lists them.
std::set<std::size_t> BadBlocks(const SandboxBoard &b, const std::string &dev)
{
    std::set<std::size_t> out;
    for (const std::string &line : SplitLines(b.read(dev + ".info"))) {
        if (!line.starts_with("bad=")) {
            continue;
        }
        std::istringstream in(line.substr(4));
        for (std::string n; std::getline(in, n, ',');) {
            out.insert(std::stoul(n));
        }
    }
    return out;
}

// One prepared board, the package in DIR/pkg, and the checks of a point.
class Campaign
{
  public:
    explicit Campaign(const BOARD_S &board) : m_spec(board), m_board(MkboardArgs(board))
    {
        if (!m_board.ok()) {
            return;
        }
        for (const PART_S &p : kParts) {
            std::string info = m_board.read(std::string(p.dev) + ".info");
            std::size_t at = info.find("size=");
            std::size_t end = info.find('\n', at);
            info.replace(at, end - at, "size=" + std::to_string(p.blocks * kBlock));
            m_board.write(std::string(p.dev) + ".info", info);
            m_bad[p.dev] = BadBlocks(m_board, p.dev);
        }
        m_pkg = CampaignPackage(board.bHandOver);
        EXPECT_EQ(m_board.read("/dev/hal_nvram"), NvramWith(kSlaveMap0));
        m_ok = BuildTestPackage(m_board.root() + "/pkg", m_pkg) != "";
    }
    bool ok() const { return m_ok; }
    // Whether a fault on dev is a point of this board's campaigns: on a board
    // with bad blocks only the partitions that have some (elsewhere the run is
    // that of the board without them), else every device.
    bool Covers(const std::string &dev) const
    {
        bool bAnyBad = std::any_of(m_bad.begin(), m_bad.end(), [](const auto &kv) { return !kv.second.empty(); });
        auto it = m_bad.find(dev);
        return !bAnyBad || (it != m_bad.end() && !it->second.empty());
    }
    const SandboxBoard &board() const { return m_board; }
    const TEST_PACKAGE_S &package() const { return m_pkg; }

    // The update, run as a process group of its own on board b (without
    // -loop on the hand-over board: each step hands over).
    RunResult Update(const SandboxBoard &b) const
    {
        // Sleeps at 1/50: the watch loop's 600 s become 12 s, ample for a
        // run among several at a time (UPDATE_CAMPAIGN_SLEEP_SCALE: a slower
        // clock for a slower machine, the ARM guest under TCG).
        const char *scale = std::getenv("UPDATE_CAMPAIGN_SLEEP_SCALE");
        std::vector<std::string> args = {"-local", b.root() + "/pkg", "all", "u-boot", "config", "-loop", "-wait"};
        if (m_spec.bHandOver) {
            args.erase(args.end() - 2);
        }
        return b.runAsGroup(args, {{"UPDATE_SLEEP_SCALE", scale != nullptr ? scale : "0.02"}}, "y\r");
    }

    // Problems with the partitions and the NVRAM variables the update writes
    // (empty when each partition holds its image, config is erased and the
    // slave boot command is on map 1).
    std::vector<std::string> ImagesProblems(const SandboxBoard &b) const
    {
        std::vector<std::string> out;
        for (const PART_S &p : kParts) {
            if (!HoldsNew(b, p)) {
                out.push_back(std::string(p.dev) + (p.slot < 0 ? " is not erased" : " does not hold its image"));
            }
        }
        if (b.read("/dev/hal_nvram") != NvramWith(kSlaveMap1)) {
            out.push_back("the NVRAM variables are not the update's: " + b.read("/dev/hal_nvram"));
        }
        return out;
    }
    // The NVRAM variables as before the update or as after it.
    static bool NvramOldOrNew(const SandboxBoard &b)
    {
        std::string vars = b.read("/dev/hal_nvram");
        return vars == NvramWith(kSlaveMap0) || vars == NvramWith(kSlaveMap1);
    }

    // Whether a copy is accepted by fw_printenv with the board's variables at
    // one size, or at both.
    static bool EnvCopyGood(const SandboxBoard &b, const char *dev, std::size_t size)
    {
        RunResult fw = FwPrintenv(b.flash(dev, 0, size), size);
        return fw.status == 0 && fw.out == EnvLines(kEnvVars);
    }
    static bool EnvCopyGoodAtBoth(const SandboxBoard &b, const char *dev)
    {
        return EnvCopyGood(b, dev, k128K) && EnvCopyGood(b, dev, k512K);
    }

    // Old images in every partition the update writes (and an old config),
    // in its good blocks as nandwrite leaves them.
    void StoreOldImages(const SandboxBoard &b) const
    {
        for (const PART_S &p : kParts) {
            std::string old = OldImage(p);
            for (std::size_t block = 0, done = 0; done < old.size(); ++block) {
                if (m_bad.at(p.dev).count(block) == 0) {
                    b.storeFlash(p.dev, block * kBlock, std::string_view(old).substr(done, kBlock));
                    done += kBlock;
                }
            }
        }
    }
    std::string OldImage(const PART_S &p) const
    {
        std::size_t len = p.slot < 0 ? 5000 : m_pkg.slots.at(p.slot).size();
        return TestImage(len, 1000 + static_cast<unsigned>(p.slot + 1));
    }
    // The first length bytes of the partition's good blocks, as the boot
    // loader reads them (all of them when length is 0).
    std::string GoodFlash(const SandboxBoard &b, const PART_S &p, std::size_t length = 0) const
    {
        std::string out;
        for (std::size_t block = 0; block < p.blocks && (length == 0 || out.size() < length); ++block) {
            if (m_bad.at(p.dev).count(block) == 0) {
                out += b.flash(p.dev, block * kBlock, kBlock);
            }
        }
        return length == 0 ? out : out.substr(0, length);
    }
    // Whether the partition holds its old image, its new one (config: erased).
    bool HoldsOld(const SandboxBoard &b, const PART_S &p) const
    {
        std::string old = OldImage(p);
        return GoodFlash(b, p, old.size()) == old;
    }
    bool HoldsNew(const SandboxBoard &b, const PART_S &p) const
    {
        if (p.slot < 0) {
            std::string all = GoodFlash(b, p);
            return all == std::string(all.size(), '\xff');
        }
        const std::string &img = m_pkg.slots.at(p.slot);
        return GoodFlash(b, p, img.size() + 64) == img + std::string(64, '\xff');
    }

    // "Reboots" the board: /tmp is RAM (the reboot stand-in is the board's).
    static void Reboot(const SandboxBoard &b)
    {
        RunShell("find " + ShellQuote(b.path("/tmp")) + " -mindepth 1 -maxdepth 1 ! -name reboot -exec rm -rf {} +");
        b.remove("/.board/flash-plan");
        b.remove("/.board/flash-count");
        b.remove("/.board/flash-journal");
    }

  private:
    const BOARD_S &m_spec;
    SandboxBoard m_board;
    std::map<std::string, std::set<std::size_t>> m_bad; // of each partition the update writes
    TEST_PACKAGE_S m_pkg;
    bool m_ok = false;
};

// The points a campaign runs: all of them, or with UPDATE_CAMPAIGN_STRIDE=K
// in the environment every K-th from UPDATE_CAMPAIGN_OFFSET (by default the
// day number modulo K, so that K days of runs together try every point), for
// a machine too slow for all of them (the ARM guest under TCG).
struct SAMPLE_S {
    std::size_t stride = 1;
    std::size_t offset = 0;
};

SAMPLE_S CampaignSample()
{
    SAMPLE_S s;
    const char *stride = std::getenv("UPDATE_CAMPAIGN_STRIDE");
    if (stride == nullptr || std::strtoul(stride, nullptr, 10) <= 1) {
        return s;
    }
    s.stride = std::strtoul(stride, nullptr, 10);
    const char *offset = std::getenv("UPDATE_CAMPAIGN_OFFSET");
    s.offset =
        offset != nullptr ? std::strtoul(offset, nullptr, 10) : static_cast<std::size_t>(std::time(nullptr) / 86400);
    s.offset %= s.stride;
    return s;
}

// Runs fn(i) for the sample's i in 0..count-1 on several threads; returns
// how many points ran.
std::size_t ForEachPoint(std::size_t count, const std::function<void(std::size_t)> &fn)
{
    SAMPLE_S sample = CampaignSample();
    sample.stride = std::min(sample.stride, std::max<std::size_t>(count, 1));
    sample.offset %= sample.stride;
    if (sample.stride > 1) {
        std::printf("campaign sample: the points i of 0..%zu with i %% %zu = %zu (UPDATE_CAMPAIGN_STRIDE=%zu "
                    "UPDATE_CAMPAIGN_OFFSET=%zu)\n",
                    count - 1, sample.stride, sample.offset, sample.stride, sample.offset);
    }
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> ran{0};
    unsigned workers = std::max(2U, std::min(8U, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&]() {
            for (std::size_t i; (i = sample.offset + sample.stride * next++) < count;) {
                fn(i);
                ++ran;
            }
        });
    }
    for (std::thread &t : pool) {
        t.join();
    }
    return ran.load();
}

// Where a command of calls.log writes: the partition of a NAND write, or "".
std::string CommandDevice(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    if (words.empty()) {
        return "";
    }
    if (words[0].ends_with("/nandwrite_mboot")) {
        return "/dev/mtd1";
    }
    if (words[0].ends_with("/nandwrite") && words.size() > 2) {
        return words[2];
    }
    return "";
}

// The tools of the board whose stand-ins fail on demand (.board/fail-TOOL).
bool FailsOnDemand(const std::string &tool)
{
    static const char *const kTools[] = {"pidof",      "killall",   "mount",           "reboot",       "loadtools",
                                         "flash_tool", "nandwrite", "nandwrite_mboot", "ubiupdatevol", "NVRAM_SET"};
    return std::find(std::begin(kTools), std::end(kTools), tool) != std::end(kTools);
}

constexpr const char *kRecord = "/var/runtime/log/update_record.log";

// The campaigns over the update on one board.
class CampaignTest : public testing::Test
{
  protected:
    explicit CampaignTest(const BOARD_S &board = kOwnWrites) : m_campaign(board) {}

    void SetUp() override
    {
        UT_SKIP_UNDER_EMULATION("the tool re-executing itself and its applets");
        if (!HaveEnvTools()) {
            GTEST_SKIP() << "fw_printenv and mkenvimage (libubootenv-tool, u-boot-tools) are not installed";
        }
        ASSERT_TRUE(m_campaign.ok());
        // Whatever a cut run leaves behind comes to this process to be reaped.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    // The run without faults, counted: its requests and its journal.
    std::vector<std::string> Reference(bool bOldImages = false)
    {
        SandboxBoard b{SandboxBoard::CopyOf{m_campaign.board()}};
        if (bOldImages) {
            m_campaign.StoreOldImages(b);
        }
        b.write("/.board/flash-plan", "count 0\n");
        RunResult r = m_campaign.Update(b);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> problems = m_campaign.ImagesProblems(b);
        EXPECT_TRUE(problems.empty()) << problems.front();
        std::vector<std::string> journal = SplitLines(b.read("/.board/flash-journal"));
        EXPECT_EQ(EarlyHundred(journal, false), "");
        // A reference run that failed early may leave no journal at all.
        EXPECT_EQ(journal.empty() ? std::string("(empty journal)") : journal.back(), "progress 100");
        m_calls = b.calls();
        return journal;
    }

    void Report(const std::vector<std::string> &failures)
    {
        for (std::size_t i = 0; i < failures.size() && i < 40; ++i) {
            ADD_FAILURE() << failures[i];
        }
    }

    // A power cut before, in the middle of and after every request of the
    // run, then a reboot and the same update again.
    void PowerCutAtEveryRequest(const char *label);
    // Every request and every stand-in command of the run failing in turn.
    void EveryCallFailing(const char *label);

    Campaign m_campaign;
    std::vector<std::string> m_calls;
};

// The run hands over to the package's update tool.
class HandOverCampaign : public CampaignTest
{
  protected:
    HandOverCampaign() : CampaignTest(kHandOver) {}
};

// Partitions with bad blocks.
class BadBlockCampaign : public CampaignTest
{
  protected:
    BadBlockCampaign() : CampaignTest(kBadBlocks) {}
};

void CampaignTest::PowerCutAtEveryRequest(const char *label)
{
    std::vector<REQUEST_S> requests = Requests(Reference());
    ASSERT_GT(requests.size(), 50U);
    struct POINT_S {
        std::string mode;
        const REQUEST_S *req;
    };
    std::vector<POINT_S> points;
    for (const REQUEST_S &r : requests) {
        if (!m_campaign.Covers(r.dev)) {
            continue;
        }
        points.push_back({"cut-before", &r});
        // A write of one page, or an erase of one block, has no middle; the
        // NVRAM device stores a set in one piece.
        if ((r.kind == "write" && r.length > 2048) || (r.kind == "erase" && r.length > kBlock)) {
            points.push_back({"cut-mid", &r});
        }
        points.push_back({"cut-after", &r});
    }

    std::mutex lock;
    std::vector<std::string> failures;
    std::atomic<int> envKept{0};
    std::atomic<int> reruns{0};
    std::size_t tried = ForEachPoint(points.size(), [&](std::size_t i) {
        const POINT_S &pt = points[i];
        std::string where = pt.mode + " " + pt.req->Text();
        std::vector<std::string> mine;
        SandboxBoard b{SandboxBoard::CopyOf{m_campaign.board()}};
        b.write("/.board/flash-plan", pt.mode + " " + std::to_string(pt.req->n) + "\n");
        RunResult r = m_campaign.Update(b);
        if (r.status != 128 + 9) {
            // What the run said last: why it ended before the cut.
            mine.push_back(where + ": the power was not cut (status " + std::to_string(r.status) + "); log ends: " +
                           LastLines(b.read("/var/log/update.log"), 6) + "; stdout ends: " + LastLines(r.out, 4));
        }
        std::string early = EarlyHundred(SplitLines(b.read("/.board/flash-journal")), true);
        if (!early.empty()) {
            mine.push_back(where + ": " + early);
        }
        if (b.exists(kRecord)) {
            mine.push_back(where + ": an update record written in a run that was cut");
        }
        if (!Campaign::NvramOldOrNew(b)) {
            mine.push_back(where + ": NVRAM variables neither old nor new");
        }
        Campaign::Reboot(b);
        // The boot loader installed until u-boot is written reads 512 KiB.
        if (Campaign::EnvCopyGood(b, "/dev/mtd2", k512K) || Campaign::EnvCopyGood(b, "/dev/mtd7", k512K)) {
            ++envKept;
        } else {
            mine.push_back(where + ": no environment copy accepted with its variables");
        }
        r = m_campaign.Update(b);
        std::vector<std::string> problems = m_campaign.ImagesProblems(b);
        bool bEnvs = Campaign::EnvCopyGoodAtBoth(b, "/dev/mtd2") && Campaign::EnvCopyGoodAtBoth(b, "/dev/mtd7");
        if (r.status == 0 && problems.empty() && bEnvs && b.read("/tmp/update_rate.log") == "100") {
            ++reruns;
        } else {
            mine.push_back(where + ": the update again: status " + std::to_string(r.status) +
                           (problems.empty() ? "" : ", " + problems.front()) +
                           (bEnvs ? "" : ", an environment copy is not valid at both sizes"));
        }
        std::lock_guard<std::mutex> g(lock);
        failures.insert(failures.end(), mine.begin(), mine.end());
    });
    std::size_t nvram = static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [](const REQUEST_S &r) { return !r.Flash(); }));
    std::printf("power-cut campaign%s: %zu requests (%zu of the NVRAM), %zu of %zu cut points tried, %d left an "
                "environment copy valid, %d re-runs completed\n",
                label, requests.size(), nvram, tried, points.size(), envKept.load(), reruns.load());
    Report(failures);
}

void CampaignTest::EveryCallFailing(const char *label)
{
    std::vector<REQUEST_S> requests = Requests(Reference(true));
    ASSERT_GT(requests.size(), 50U);
    struct FAULT_S {
        std::string name;   // "request N" or "TOOL #J"
        std::string device; // the partition the fault lands on, if any
        std::string tool;
        unsigned long n = 0; // request, or the tool's call to fail (from 1)
    };
    std::vector<FAULT_S> faults;
    for (const REQUEST_S &r : requests) {
        if (m_campaign.Covers(r.dev)) {
            faults.push_back({"request " + r.Text(), r.dev, "", r.n});
        }
    }
    const std::size_t requestFaults = faults.size();
    std::map<std::string, unsigned long> seen;
    for (const std::string &line : m_calls) {
        std::string first = line.substr(0, line.find(' '));
        std::string tool = first.substr(first.rfind('/') + 1);
        if (!FailsOnDemand(tool)) {
            continue;
        }
        unsigned long j = ++seen[tool];
        if (m_campaign.Covers(CommandDevice(line))) {
            faults.push_back({tool + " #" + std::to_string(j) + " (" + line + ")", CommandDevice(line), tool, j});
        }
    }

    std::mutex lock;
    std::vector<std::string> failures;
    std::atomic<int> falseSuccesses{0};
    std::atomic<int> failedRuns{0};
    std::size_t tried = ForEachPoint(faults.size(), [&](std::size_t i) {
        const FAULT_S &f = faults[i];
        SandboxBoard b{SandboxBoard::CopyOf{m_campaign.board()}};
        m_campaign.StoreOldImages(b);
        // Every fault's run is journalled.
        b.write("/.board/flash-plan", (f.tool.empty() ? "fail " + std::to_string(f.n) : std::string("count 0")) + "\n");
        if (f.tool == "NVRAM_SET") {
            b.write("/dev/hal_nvram.fail", "set\n"); // every set of the run
        } else if (!f.tool.empty()) {
            b.write("/.board/fail-" + f.tool, "1 1 " + std::to_string(f.n - 1) + "\n");
        }
        RunResult r = m_campaign.Update(b);
        std::vector<std::string> mine;
        bool bRate = b.exists("/tmp/update_rate.log");
        std::string rate = b.read("/tmp/update_rate.log");
        std::string early = EarlyHundred(SplitLines(b.read("/.board/flash-journal")), r.status != 0);
        if (!early.empty()) {
            mine.push_back(f.name + ": status " + std::to_string(r.status) + ", " +
                           (r.status != 0 ? "100 published in a run that failed" : early));
        }
        if (r.status == 0) {
            std::vector<std::string> problems = m_campaign.ImagesProblems(b);
            bool bEnvs = Campaign::EnvCopyGoodAtBoth(b, "/dev/mtd2") && Campaign::EnvCopyGoodAtBoth(b, "/dev/mtd7");
            if (!problems.empty() || !bEnvs || rate != "100") {
                ++falseSuccesses;
                mine.push_back(f.name + ": exit 0 but " +
                               (problems.empty() ? (bEnvs ? "progress " + rate : "an environment copy is wrong")
                                                 : problems.front()));
            }
        } else {
            ++failedRuns;
            if (bRate && rate != "101") {
                mine.push_back(f.name + ": status " + std::to_string(r.status) + " with progress " + rate);
            }
            if (b.exists(kRecord)) {
                mine.push_back(f.name + ": status " + std::to_string(r.status) + " with an update record");
            }
            for (const PART_S &p : kParts) {
                if (p.dev != f.device && !m_campaign.HoldsOld(b, p) && !m_campaign.HoldsNew(b, p)) {
                    mine.push_back(f.name + ": status " + std::to_string(r.status) + ", " + p.dev +
                                   " lost its old image");
                }
            }
            if (!Campaign::NvramOldOrNew(b)) {
                mine.push_back(f.name + ": status " + std::to_string(r.status) +
                               ", NVRAM variables neither old nor new");
            }
        }
        if (!Campaign::EnvCopyGood(b, "/dev/mtd2", k512K) && !Campaign::EnvCopyGood(b, "/dev/mtd7", k512K)) {
            mine.push_back(f.name + ": no environment copy accepted with its variables");
        }
        std::lock_guard<std::mutex> g(lock);
        failures.insert(failures.end(), mine.begin(), mine.end());
    });
    std::printf("fault campaign%s: %zu of %zu faults tried (%zu of %zu flash and NVRAM requests, %zu commands), %d "
                "runs ended failed, %d false successes\n",
                label, tried, faults.size(), requestFaults, requests.size(), faults.size() - requestFaults,
                failedRuns.load(), falseSuccesses.load());
    Report(failures);
}

TEST_F(CampaignTest, PowerCutAtEveryFlashRequest)
{
    PowerCutAtEveryRequest("");
}

TEST_F(CampaignTest, EveryOutsideCallFailsInTurn)
{
    EveryCallFailing("");
}

TEST_F(HandOverCampaign, PowerCutAtEveryRequest)
{
    PowerCutAtEveryRequest(" (hand-over)");
}

TEST_F(HandOverCampaign, EveryOutsideCallFailsInTurn)
{
    EveryCallFailing(" (hand-over)");
}

TEST_F(BadBlockCampaign, PowerCutAtEveryRequest)
{
    PowerCutAtEveryRequest(" (bad blocks)");
}

TEST_F(BadBlockCampaign, EveryOutsideCallFailsInTurn)
{
    EveryCallFailing(" (bad blocks)");
}

} // namespace
