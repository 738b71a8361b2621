// Sandbox board helper (host tool, sandbox build only).
//   boardtool dump DEV [OFFSET [LENGTH]]   decoded flash bytes to stdout
//   boardtool store DEV OFFSET FILE        put FILE's bytes at OFFSET (fixtures; no flash semantics)
//   boardtool nandwrite ARGS...            the stand-ins of /usr/sbin/nandwrite,
//                                          nandwrite_mboot and ubiupdatevol
//   boardtool pidof NAME                   the pidof stand-in: processes of this
//                                          sandbox board only
// DEV is a board path such as /dev/mtd4; the board is $UPDATE_SANDBOX.
#include "platform/board.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifdef UPDATE_SANDBOX_BUILD
namespace
{

// A device word as the board sees it: the writer hands the tools rooted
// paths, fixtures may pass board paths.
std::string BoardDev(const char *arg)
{
    return std::string(PLAT_BoardView(arg));
}

// Returns the status as well, so a caller can write "return Usage()". A command line refused here
// ends with 2; a device or file that cannot be opened or written ends with 1.
int Usage()
{
    std::fprintf(stderr, "usage: boardtool dump DEV [OFFSET [LENGTH]] | store DEV OFFSET FILE | "
                         "nandwrite TOOL ARGS...\n");
    return 2;
}

// Base 0 takes the radix from the prefix: "0x20000" gives 131072 and "4096" gives 4096. Text that
// does not start with a number gives 0.
unsigned long Num(const char *s)
{
    return std::strtoul(s, nullptr, 0);
}

// Goes through the PLAT_ calls from opening to reading, so stdout gets the bytes as the emulated
// device presents them. Store works on the backing file instead.
int Dump(int argc, char **argv)
{
    if (argc < 1) {
        return Usage();
    }
    PLAT_FD fd(PLAT_Open(PLAT_Path(argv[0]), O_RDONLY));
    MTD_INFO_S info{};
    if (!fd.valid() || PLAT_Ioctl(fd.get(), PLAT_MEMGETINFO, &info) != 0) {
        std::fprintf(stderr, "boardtool: %s is not an emulated MTD device\n", argv[0]);
        return 1;
    }
    unsigned long off = argc > 1 ? Num(argv[1]) : 0;
    // Without LENGTH the dump runs to the end of the device: size 0x100000 with OFFSET 0x20000
    // leaves 0xE0000 bytes.
    unsigned long len = argc > 2 ? Num(argv[2]) : info.size - off;
    if (PLAT_Lseek(fd.get(), static_cast<off_t>(off), SEEK_SET) < 0) {
        return 1;
    }
    std::vector<unsigned char> buf(65536);
    // A short read is fine, because len falls by what really arrived. A LENGTH past the end of the
    // data just ends the output there.
    while (len > 0) {
        std::size_t n = len < buf.size() ? len : buf.size();
        ssize_t r = PLAT_Read(fd.get(), buf.data(), n);
        if (r <= 0) {
            break;
        }
        std::fwrite(buf.data(), 1, static_cast<std::size_t>(r), stdout);
        len -= static_cast<unsigned long>(r);
    }
    return 0;
}

// Resolves the device to its backing file and writes that with plain open and pwrite, so neither
// page sizes nor bad blocks play a part.
int Store(int argc, char **argv)
{
    if (argc < 3) {
        return Usage();
    }
    PLAT_PATH_S dev = PLAT_Path(argv[0]);
    PLAT_FILE in(std::fopen(argv[2], "rb"));
    // Opened without O_CREAT and O_TRUNC: the device's file has to exist already, and bytes
    // outside the written range keep their value.
    PLAT_FD out(open(dev.sz, O_WRONLY));
    if (!in || !out.valid()) {
        std::fprintf(stderr, "boardtool: cannot open %s or %s\n", argv[2], dev.sz);
        return 1;
    }
    off_t pos = static_cast<off_t>(Num(argv[1]));
    unsigned char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0) {
        // The backing file holds the complement of each flash byte: 0x12 is stored as 0xED, and
        // 0xFF as 0x00. Writing the bytes unchanged would make a dump show them inverted.
        for (std::size_t i = 0; i < n; ++i) {
            buf[i] = static_cast<unsigned char>(~buf[i]);
        }
        // The position is passed explicitly and moved by n. A file of 70000 bytes stored at
        // 0x20000 goes out as 65536 bytes at 131072 and 4464 at 196608.
        if (pwrite(out.get(), buf, n, pos) != static_cast<ssize_t>(n)) {
            return 1;
        }
        pos += static_cast<off_t>(n);
    }
    return 0;
}

// Writes LENGTH bytes from OFFSET of FILE into a NAND device page by page,
// skipping bad blocks and padding the last page with 0xFF.
int NandWrite(const char *tool, const char *devBoard, unsigned long fileOff, unsigned long len, const char *file)
{
    // BoardDev comes first so that a rooted path and a board path both reach PLAT_Path in the same
    // form.
    PLAT_FD dev(PLAT_Open(PLAT_Path(BoardDev(devBoard)), O_RDWR));
    MTD_INFO_S info{};
    if (!dev.valid() || PLAT_Ioctl(dev.get(), PLAT_MEMGETINFO, &info) != 0) {
        std::fprintf(stderr, "%s: %s: not an MTD device\n", tool, devBoard);
        return 1;
    }
    PLAT_FD in(open(file, O_RDONLY));
    if (!in.valid()) {
        std::fprintf(stderr, "%s: %s: %s\n", tool, file, std::strerror(errno));
        return 1;
    }
    // One erase block per write: whole pages, the last one padded with 0xFF.
    std::vector<unsigned char> block(info.erasesize);
    // done counts bytes taken from the file, mtdOff is the place in the device. They drift apart
    // at a skipped block and at the final padding, so neither can be computed from the other.
    unsigned long done = 0;
    std::uint32_t mtdOff = 0;
    while (done < len) {
        // Blocks are tested when the position enters them. With 0x20000-byte blocks and the second
        // one bad, the second chunk goes to 0x40000 while done stays at 0x20000.
        if (mtdOff % info.erasesize == 0) {
            for (;;) {
                // Tested again after each skip, so bad blocks at the end of the device lead to the
                // "does not fit" message and not to a position past the end.
                if (mtdOff >= info.size) {
                    std::fprintf(stderr, "%s: data does not fit %s\n", tool, devBoard);
                    return 1;
                }
                loff_t ofs = mtdOff;
                int bad = PLAT_Ioctl(dev.get(), PLAT_MEMGETBADBLOCK, &ofs);
                if (bad <= 0) {
                    break;
                }
                std::fprintf(stderr, "%s: bad block at 0x%x, skipped\n", tool, mtdOff);
                mtdOff += info.erasesize;
            }
        }
        // What is left of the current block; a whole block when mtdOff is aligned. A chunk
        // therefore does not cross into a block that has not been tested.
        std::size_t room = info.erasesize - mtdOff % info.erasesize;
        std::size_t want = len - done < room ? len - done : room;
        std::size_t got = 0;
        // pread may return less than asked. Collecting the full chunk first keeps the 0xFF padding
        // out of the middle of the image.
        while (got < want) {
            ssize_t r = pread(in.get(), block.data() + got, want - got, static_cast<off_t>(fileOff + done + got));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        // The file ended before LEN bytes were found. A partial last chunk is still written; the
        // next round then gets nothing and fails here.
        if (got == 0) {
            std::fprintf(stderr, "%s: short read of %s\n", tool, file);
            return 1;
        }
        // A byte count, rounded up to whole pages: 5000 bytes with 2048-byte pages give 6144, of
        // which the last 1144 are 0xFF.
        std::size_t pages = (got + info.writesize - 1) / info.writesize * info.writesize;
        std::memset(block.data() + got, 0xFF, pages - got);
        // The seek is needed for each chunk, since skipping a bad block moves mtdOff without
        // moving the descriptor.
        if (PLAT_Lseek(dev.get(), mtdOff, SEEK_SET) < 0 ||
            PLAT_Write(dev.get(), block.data(), pages) != static_cast<ssize_t>(pages)) {
            std::fprintf(stderr, "%s: write error at 0x%x: %s\n", tool, mtdOff, std::strerror(errno));
            return 1;
        }
        done += got;
        mtdOff += static_cast<std::uint32_t>(pages);
    }
    return 0;
}

// Option contracts of the board's NAND tools:
//   nandwrite (-p DEV | -o DEV) -g OFF -l LEN -m FILE
//   nandwrite_mboot -g OFF -l LEN -m FILE        (boot-loader partition)
//   ubiupdatevol /dev/ubi0_0 --skip OFF -s LEN FILE
int NandTool(int argc, char **argv)
{
    if (argc < 1) {
        return Usage();
    }
    std::string_view tool = argv[0];
    // a leaves out the tool name, so a[i] is argv[i + 1]: in the nandwrite form DEV is a[1] and
    // argv[2].
    std::vector<std::string_view> a(argv + 1, argv + argc);
    auto bad = [&]() {
        std::fprintf(stderr, "%s: unsupported command line\n", argv[0]);
        return 1;
    };
    // The words must come in exactly this order and number. The size is compared first, which
    // keeps the indexes below in range. -p and -o lead to the same write.
    if (tool == "nandwrite" && a.size() == 8 && (a[0] == "-p" || a[0] == "-o") && a[2] == "-g" && a[4] == "-l" &&
        a[6] == "-m") {
        return NandWrite(argv[0], argv[2], Num(argv[4]), Num(argv[6]), argv[8]);
    }
    if (tool == "nandwrite_mboot" && a.size() == 6 && a[0] == "-g" && a[2] == "-l" && a[4] == "-m") {
        return NandWrite(argv[0], "/dev/mtd1", Num(argv[2]), Num(argv[4]), argv[6]);
    }
    // argv[1] is the volume here; the size test before it guarantees that it exists.
    if (tool == "ubiupdatevol" && a.size() == 6 && BoardDev(argv[1]) == "/dev/ubi0_0" && a[1] == "--skip" &&
        a[3] == "-s") {
        // The volume is treated as a plain file that is replaced: "wb" empties it, and a complete
        // run leaves exactly LEN bytes, with no page padding.
        PLAT_PATH_S vol = PLAT_Path("/dev/ubi0_0");
        PLAT_FILE in(std::fopen(argv[6], "rb"));
        PLAT_FILE out(std::fopen(vol.sz, "wb"));
        if (!in || !out || std::fseek(in.get(), static_cast<long>(Num(argv[3])), SEEK_SET) != 0) {
            return 1;
        }
        unsigned long left = Num(argv[5]);
        char buf[65536];
        while (left > 0) {
            std::size_t n = std::fread(buf, 1, left < sizeof buf ? left : sizeof buf, in.get());
            if (n == 0) {
                return 1;
            }
            std::fwrite(buf, 1, n, out.get());
            left -= n;
        }
        // Buffered data may fail to reach the file as late as fclose, so its result decides the
        // status. release() hands the stream over, which keeps it from being closed twice.
        return std::fclose(out.release()) == 0 ? 0 : 1;
    }
    return bad();
}

// Reads until read() returns nothing, because files in /proc report size 0. A file that cannot be
// opened gives an empty string, so a process that ended meanwhile simply does not match.
std::string ReadSmall(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return out;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

// "/usr/bin/app" gives "app"; a name without a slash comes back whole. The view points into the
// caller's text, which has to outlive it.
std::string_view BaseName(std::string_view p)
{
    std::size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Processes named NAME (by comm or by the base name of argv[0]) whose
// environment roots them in this sandbox board; blank-separated on one line.
int Pidof(int argc, char **argv)
{
    if (argc < 1) {
        return 1;
    }
    std::string_view want = BaseName(argv[0]);
    // Compared with a whole environment entry, so a board at /tmp/b1 does not match a process of
    // /tmp/b10. The root must be spelled the same in both.
    std::string mark = std::string("UPDATE_SANDBOX=") + PLAT_SandboxRoot();
    DIR *d = opendir("/proc");
    if (d == nullptr) {
        return 1;
    }
    std::string line;
    while (dirent *e = readdir(d)) {
        // Process directories in /proc have numeric names; the rest of the entries are passed
        // over.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') {
            continue;
        }
        std::string dir = std::string("/proc/") + e->d_name;
        std::string comm = ReadSmall(dir + "/comm");
        // The kernel ends comm with a newline and cuts the name to 15 characters. Longer names are
        // found through argv[0] below.
        if (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        std::string cmdline = ReadSmall(dir + "/cmdline");
        // cmdline separates its arguments with NULs, so building the view from c_str() stops after
        // argv[0].
        std::string_view arg0(cmdline.c_str());
        if (comm != want && BaseName(arg0) != want) {
            continue;
        }
        std::string env = ReadSmall(dir + "/environ");
        bool ours = false;
        // Walks the NUL-separated entries. A last entry without its NUL ends at the end of the
        // text.
        for (std::size_t at = 0; at < env.size();) {
            std::size_t end = env.find('\0', at);
            if (end == std::string::npos) {
                end = env.size();
            }
            if (std::string_view(env).substr(at, end - at) == mark) {
                ours = true;
                break;
            }
            at = end + 1;
        }
        if (ours) {
            line += line.empty() ? "" : " ";
            line += e->d_name;
        }
    }
    closedir(d);
    // No match gives status 1 and no output, as pidof does.
    if (line.empty()) {
        return 1;
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        return Usage();
    }
    const char *root = std::getenv("UPDATE_SANDBOX");
    if (root == nullptr) {
        std::fprintf(stderr, "boardtool: UPDATE_SANDBOX is not set\n");
        return 2;
    }
    // Has to precede the dispatch: the subcommands resolve device paths under this root, and Pidof
    // reads it back for its mark.
    PLAT_SandboxSetRoot(root);
    std::string_view cmd = argv[1];
    // The handlers get their own arguments from index 0 on, hence the shift by two.
    if (cmd == "dump") {
        return Dump(argc - 2, argv + 2);
    }
    if (cmd == "store") {
        return Store(argc - 2, argv + 2);
    }
    if (cmd == "pidof") {
        return Pidof(argc - 2, argv + 2);
    }
    if (cmd == "nandwrite") {
        return NandTool(argc - 2, argv + 2);
    }
    return Usage();
}
#else
// Outside the sandbox build the tool still links, but it refuses to run with status 2.
int main()
{
    std::fprintf(stderr, "boardtool: sandbox build only\n");
    return 2;
}
#endif
