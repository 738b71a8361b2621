// Package tool for engineers and tests (host program, not part of the
// recorder's binary): builds a Program.bin from images in numbered slots and
// inspects one. See Usage() for the options.
#include "package/crc.h"
#include "package/package.h"
#include "package/sign.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// The table starts at 2052 and an entry has 144 bytes: 14 entries end at 4068, inside the
// 4096-byte header area, while a 15th would end at 4212, in the payload.
constexpr std::uint32_t kSlots = 14; // slots 0..13: the table ends inside the header area

// The offsets and limits in this text are written out by hand. A change to kSlots or to the
// PACKAGE_ constants has to be repeated here and in the messages of ParseBuild and Sign.
constexpr const char kUsage[] = "usage: pkgtool build -o OUT [options]\n"
                                "       pkgtool inspect [--engine NAME] [--keys KEYS] FILE\n"
                                "       pkgtool keygen [--comment TEXT] SECRET PUBLIC\n"
                                "       pkgtool sign --key SECRET PACKAGE\n"
                                "\n"
                                "build: writes a package. Layout: head (256 bytes) at 0, compatibility list\n"
                                "(1792) at 256, count (u32 LE) at 2048, 144-byte table at 2052, payload from\n"
                                "4096. Images go into the payload in slot order at increasing offsets, the\n"
                                "first at 4096, each directly after the previous one. Head field 3 is the\n"
                                "CRC-32/MPEG-2 of the payload as decimal text.\n"
                                "  -o OUT                output file (required)\n"
                                "  --head-inner V        head field 0, image inner version (default empty)\n"
                                "  --head-field1 T       head field 1 (default empty)\n"
                                "  --head-pub V          head field 2, image public version (default empty)\n"
                                "  --crc-text T          head field 3 exactly T instead of the CRC\n"
                                "  --no-crc              head with three fields only (no CRC field)\n"
                                "  --head-extra T        appended to the head after another '$'\n"
                                "  --compat 'A$B'        compatibility list text (default empty; at most 1663\n"
                                "                        bytes: its NUL ends before the signature record)\n"
                                "  --slot N=FILE         image FILE in slot N (0..13); repeatable\n"
                                "  --name N=NAME         FileName of slot N (default: FILE's base name)\n"
                                "  --flash N=OFFSET      FlashOffset of slot N (default 0)\n"
                                "  --length N=LEN        FileLength written for slot N instead of FILE's size\n"
                                "                        (the data written stays FILE's size)\n"
                                "  --count N             sub-image count at 2048 (default 14); any u32\n"
                                "  --bad-crc             write a CRC that does not match the payload\n"
                                "  --pad N               N bytes of 0xA5 after the last image (default 0)\n"
                                "  --truncate N          cut the finished file to N bytes (CRC computed before)\n"
                                "Numbers are decimal or 0x hex. Exit 0, or 2 on a usage or I/O error.\n"
                                "\n"
                                "inspect: prints 'key: value' lines: head.0 .. head.3 (head.3: (none) when\n"
                                "absent), compat.I per item, count, slot.N per table entry read (name,\n"
                                "length, offset, flash), crc.head, crc.payload, and 'crc: ok' or 'crc: bad'.\n"
                                "Then 'sig: none', 'sig: signed' with 'sig.key: ID', or 'sig: malformed'.\n"
                                "Exit 0 when the CRC holds, 1 when it does not, 2 when the file cannot be read.\n"
                                "  --engine NAME         CRC engine for benchmarks: vpclmul512, pclmul (x86-64),\n"
                                "                        pmull64, neon-p8 (32-bit ARM), slice16 or bytewise\n"
                                "                        (default: the fastest this CPU runs)\n"
                                "  --keys KEYS           check the signature against a trusted-keys file (or a\n"
                                "                        public key file): 'sig.check: good', 'unsigned',\n"
                                "                        'unknown key' or 'bad'; exit 1 unless good\n"
                                "\n"
                                "keygen: makes an Ed25519 key pair: SECRET (mode 0600) and PUBLIC, one line\n"
                                "'ed25519 KEYID PUBLICKEY COMMENT' that a trusted-keys file takes as it is.\n"
                                "Neither file may exist. --comment TEXT (default: PUBLIC's base name).\n"
                                "\n"
                                "sign: signs PACKAGE in place with the key in SECRET: the record at bytes\n"
                                "1920-2047 (the tail of the compatibility-list field) over the whole file.\n"
                                "Exit 0, or 2 on a usage or I/O error.\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// Returns 2 so that a caller can report and leave in one statement. Inspect keeps 1 for a package
// that was read but did not pass its checks.
int Fail(const char *what, const std::string &arg)
{
    std::fprintf(stderr, "pkgtool: %s: %s\n", what, arg.c_str());
    return 2;
}

// Accepts a complete number from 0 to 0xFFFFFFFF, decimal or 0x hex ("0x10" is 16). On failure
// *out keeps its old value.
bool ParseU32(std::string_view text, std::uint32_t *out)
{
    std::string s(text);
    // strtoull itself would take a sign and turn "-1" into a huge value, so signs and a leading
    // blank are refused beforehand.
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) {
        return false;
    }
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// "N=VALUE" with N a slot number.
bool ParseSlotArg(const char *arg, std::uint32_t *slot, std::string *value)
{
    // Splits at the first '=', so the value may contain more of them: "3=a=b" is slot 3 with
    // "a=b". An empty value is accepted. *slot may be changed even when the result is false, as
    // with "14=x".
    const char *eq = std::strchr(arg, '=');
    if (eq == nullptr || !ParseU32(std::string_view(arg, static_cast<std::size_t>(eq - arg)), slot) ||
        *slot >= kSlots) {
        return false;
    }
    *value = eq + 1;
    return true;
}

// Writes the lowest byte first whatever the host's byte order: 4096 becomes 00 10 00 00. GetLe32
// is its inverse.
void PutLe32(unsigned char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

std::uint32_t GetLe32(const unsigned char *p)
{
    // The casts come before the shifts: an unsigned char is promoted to int, and a top byte of
    // 0x80 or more shifted by 24 would not fit there.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One slot as asked for on the command line. An empty file means the slot is unused: CopyImages
// skips it and its table entry stays zero, even if a name, flash offset or length was given.
struct SLOT_S {
    std::string file;
    std::string name;
    // Tells an explicitly empty name from no name; without it the file's base name is used.
    bool bNamed = false;
    std::uint32_t flash = 0;
    // Tells "--length N=0" from no option, where the real size is written.
    bool bLength = false;
    std::uint32_t length = 0;
};

// What one build is asked for.
struct BUILD_S {
    // Empty means that -o was not given, which ParseBuild refuses.
    std::string out;
    std::string inner, field1, pub, crcText, extra, compat;
    // The flags record that an option was present, since its value may be empty: an empty
    // --crc-text writes an empty field, and an empty --head-extra adds a bare '$'. bNoCrc takes
    // precedence over bCrcText.
    bool bCrcText = false, bNoCrc = false, bExtra = false, bBadCrc = false, bTruncate = false;
    // count stays 14 however few slots are filled; it is written as given and not checked against
    // them.
    std::uint32_t count = kSlots, pad = 0, truncateTo = 0;
    std::array<SLOT_S, kSlots> slots{};
};

// Reads the build options into *pb. 0, or the exit status after the message.
int ParseBuild(int argc, char **argv, BUILD_S *pb)
{
    for (int i = 0; i < argc; ++i) {
        std::string_view opt = argv[i];
        // Takes the next word and advances i through the capture, so it may run just once per
        // option.
        auto value = [&](const char **v) {
            if (i + 1 >= argc) {
                return false;
            }
            *v = argv[++i];
            return true;
        };
        const char *v = nullptr;
        std::uint32_t n = 0;
        std::string rest;
        // Options without a value have to be tested before value() is called, or they would
        // swallow the following option. An unknown word at the very end therefore gets the
        // combined message, and one followed by another word reaches the last branch.
        if (opt == "--bad-crc") {
            pb->bBadCrc = true;
        } else if (opt == "--no-crc") {
            pb->bNoCrc = true;
        } else if (!value(&v)) {
            return Fail("missing value or unknown option", std::string(opt));
        } else if (opt == "-o") {
            pb->out = v;
        } else if (opt == "--head-inner") {
            pb->inner = v;
        } else if (opt == "--head-field1") {
            pb->field1 = v;
        } else if (opt == "--head-pub") {
            pb->pub = v;
        } else if (opt == "--crc-text") {
            pb->crcText = v;
            pb->bCrcText = true;
        } else if (opt == "--head-extra") {
            pb->extra = v;
            pb->bExtra = true;
        } else if (opt == "--compat") {
            pb->compat = v;
        } else if (opt == "--count" || opt == "--pad" || opt == "--truncate") {
            if (!ParseU32(v, &n)) {
                return Fail("bad number", v);
            }
            if (opt == "--count") {
                pb->count = n;
            } else if (opt == "--pad") {
                pb->pad = n;
            } else {
                pb->truncateTo = n;
                pb->bTruncate = true;
            }
        } else if (opt == "--slot" || opt == "--name" || opt == "--flash" || opt == "--length") {
            if (!ParseSlotArg(v, &n, &rest)) {
                return Fail("bad slot argument (N=VALUE, N 0..13)", v);
            }
            // Slots can be described in any order and over several options; repeating the same
            // option for a slot replaces the earlier value.
            SLOT_S &s = pb->slots[n];
            // The third test does the parsing: it stores the number in flash or length and enters
            // its branch on failure. After a success with --length the last test sets the flag;
            // --flash needs nothing more.
            if (opt == "--slot") {
                s.file = rest;
            } else if (opt == "--name") {
                s.name = rest;
                s.bNamed = true;
            } else if (!ParseU32(rest, opt == "--flash" ? &s.flash : &s.length)) {
                return Fail("bad number", rest);
            } else if (opt == "--length") {
                s.bLength = true;
            }
        } else {
            return Fail("unknown option", std::string(opt));
        }
    }
    // Checked after the loop, as -o may stand anywhere among the options.
    if (pb->out.empty()) {
        return Usage();
    }
    // The list starts at 256 and the record at 1920, which leaves 1664 bytes, one of them for the
    // NUL. A list of 1663 bytes has its NUL at 1919.
    if (pb->compat.size() > PACKAGE_SIG_COMPAT_MAX) {
        return Fail("compatibility list longer than 1663 bytes (it would reach the signature record at 1920)",
                    pb->compat.substr(0, 40) + "...");
    }
    return 0;
}

// Copies the images into fd in slot order, each directly after the previous
// one from the end of the header area, then the padding; fills their table
// entries in header and runs the payload CRC. 0, or the exit status after the
// message.
int CopyImages(const BUILD_S &b, int fd, unsigned char *header, std::uint32_t *pCrc)
{
    // CRC-32/MPEG-2 starts from all ones and has no final XOR, so the running value can be carried
    // across the images and the padding and is the result as it stands.
    std::uint32_t crc = 0xFFFFFFFFu;
    // 64 bits wide, so that the size check below works on the true sum and not on a wrapped one.
    std::uint64_t offset = PACKAGE_HEADER_AREA;
    std::vector<unsigned char> buf(PACKAGE_CHUNK);
    // The order of the slots decides the layout, not the order of the options.
    for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
        const SLOT_S &s = b.slots[slot];
        if (s.file.empty()) {
            continue;
        }
        PLAT_FD in(open(s.file.c_str(), O_RDONLY));
        if (!in.valid()) {
            return Fail(std::strerror(errno), s.file);
        }
        // Counted from the bytes copied, so the table agrees with the data even if the file
        // changes its size during the copy.
        std::uint64_t size = 0;
        for (;;) {
            ssize_t r = PLAT_ReadRetry(in.get(), buf.data(), buf.size());
            if (r < 0) {
                return Fail(std::strerror(errno), s.file);
            }
            if (r == 0) {
                break;
            }
            // The CRC runs over the same buffer that is written, so the images need no second
            // pass.
            crc = UPDATE_Crc32Mpeg2(crc, buf.data(), static_cast<std::size_t>(r));
            if (PLAT_WriteAll(fd, buf.data(), static_cast<std::size_t>(r)) != 0) {
                return Fail(std::strerror(errno), b.out);
            }
            size += static_cast<std::uint64_t>(r);
        }
        // Once this holds, offset and size both fit in 31 bits, and the casts to 32 bits below
        // lose nothing.
        if (offset + size > 0x7FFFFFFFull) {
            return Fail("package larger than 2 GiB", s.file);
        }
        // The entry's place follows from the slot number, not from the count of images: slot 2 is
        // at 2052 + 2 * 144 = 2340. Gaps between used slots stay zero.
        unsigned char *e = header + PACKAGE_TABLE_OFFSET + slot * sizeof(PACKAGE_FILE_S);
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
        // taken. "img/a.bin" gives "a.bin".
        std::string name = s.bNamed ? s.name : s.file.substr(s.file.find_last_of('/') + 1);
        constexpr std::size_t kNameLen = sizeof(PACKAGE_FILE_S::FileName);
        // A longer name is cut to the field and then has no NUL, so readers must bound it by the
        // field's size. A shorter one is ended by the zeros already in header.
        std::memcpy(e + offsetof(PACKAGE_FILE_S, FileName), name.data(), std::min(name.size(), kNameLen));
        // A --length value changes the table alone. offset still moves by the real size, so the
        // images behind this one keep correct offsets.
        PutLe32(e + offsetof(PACKAGE_FILE_S, FileLength), s.bLength ? s.length : static_cast<std::uint32_t>(size));
        PutLe32(e + offsetof(PACKAGE_FILE_S, FileOffset), static_cast<std::uint32_t>(offset));
        PutLe32(e + offsetof(PACKAGE_FILE_S, FlashOffset), s.flash);
        // An image of 1000 bytes at 4096 puts the next one at 5096; there is no alignment between
        // them.
        offset += size;
    }
    // The padding is part of the payload and of its CRC, but no table entry mentions it.
    std::memset(buf.data(), 0xA5, buf.size());
    for (std::uint32_t left = b.pad; left > 0;) {
        std::size_t n = left < buf.size() ? left : buf.size();
        crc = UPDATE_Crc32Mpeg2(crc, buf.data(), n);
        if (PLAT_WriteAll(fd, buf.data(), n) != 0) {
            return Fail(std::strerror(errno), b.out);
        }
        left -= static_cast<std::uint32_t>(n);
    }
    *pCrc = crc;
    return 0;
}

// Puts the head ("inner$field1$pub$CRC", as asked) into header and writes the
// whole header area at the start of fd. 0, or the exit status after the
// message.
int WriteHead(const BUILD_S &b, int fd, std::uint32_t crc, unsigned char *header)
{
    // Flipping one bit guarantees a value that differs from the real CRC. It shows in the head
    // unless --crc-text or --no-crc replaces or drops that field.
    if (b.bBadCrc) {
        crc ^= 1u;
    }
    // Empty fields keep their separators: inner "1", an empty field 1, public "2" and CRC 5 give
    // "1$$2$5".
    std::string head = b.inner + "$" + b.field1 + "$" + b.pub;
    if (!b.bNoCrc) {
        head += "$" + (b.bCrcText ? b.crcText : std::to_string(crc));
    }
    // With --no-crc this text becomes the fourth field, the place where Inspect looks for the CRC.
    if (b.bExtra) {
        head += "$" + b.extra;
    }
    // A head of exactly 256 bytes is allowed. It has no NUL then, and the compatibility list
    // follows directly.
    if (head.size() > PACKAGE_HEAD_LEN) {
        return Fail("head longer than 256 bytes", head.substr(0, 40) + "...");
    }
    std::memcpy(header, head.data(), head.size());
    // pwrite puts the finished header over the first version at 0 without using the file position.
    // It has to come after CopyImages, which supplies both the CRC and the table entries.
    if (pwrite(fd, header, PACKAGE_HEADER_AREA, 0) != static_cast<ssize_t>(PACKAGE_HEADER_AREA)) {
        return Fail(std::strerror(errno), b.out);
    }
    return 0;
}

int Build(int argc, char **argv)
{
    // The steps depend on each other: the first header write puts the descriptor at 4096,
    // CopyImages appends the payload there, WriteHead replaces the header, and the cut comes last.
    BUILD_S b;
    if (int rc = ParseBuild(argc, argv, &b); rc != 0) {
        return rc;
    }
    // The zeros matter: they end the head and the compatibility list and fill unused table
    // entries.
    std::vector<unsigned char> header(PACKAGE_HEADER_AREA, 0);
    std::memcpy(header.data() + PACKAGE_HEAD_LEN, b.compat.data(), b.compat.size());
    PutLe32(header.data() + PACKAGE_COUNT_OFFSET, b.count);

    PLAT_FD guard(open(b.out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    const int fd = guard.get();
    if (fd < 0) {
        return Fail(std::strerror(errno), b.out);
    }
    // The header area is written again, complete, once the CRC is known.
    if (PLAT_WriteAll(fd, header.data(), header.size()) != 0) {
        return Fail(std::strerror(errno), b.out);
    }
    std::uint32_t crc = 0;
    if (int rc = CopyImages(b, fd, header.data(), &crc); rc != 0) {
        return rc;
    }
    if (int rc = WriteHead(b, fd, crc, header.data()); rc != 0) {
        return rc;
    }
    // Cut after the head is written, so the CRC still describes the full payload and the result
    // looks like an incomplete copy.
    if (b.bTruncate && ftruncate(fd, static_cast<off_t>(b.truncateTo)) != 0) {
        return Fail(std::strerror(errno), b.out);
    }
    // Closed by hand because a write error may be reported as late as this. release() takes the
    // descriptor from guard, so it is not closed twice.
    if (PLAT_Close(guard.release()) != 0) {
        return Fail(std::strerror(errno), b.out);
    }
    return 0;
}

// The whole of a small text file.
bool ReadText(const char *path, std::string *pText)
{
    // Appends to *pText, so callers pass an empty string. When the result is false, errno holds
    // the reason and the text may be partly filled.
    PLAT_FD in(open(path, O_RDONLY));
    if (!in.valid()) {
        return false;
    }
    char buf[4096];
    for (;;) {
        ssize_t r = PLAT_ReadRetry(in.get(), buf, sizeof buf);
        if (r < 0) {
            return false;
        }
        if (r == 0) {
            return true;
        }
        pText->append(buf, static_cast<std::size_t>(r));
        // Exactly 65536 bytes still pass. errno is set by hand because no system call failed, and
        // the callers build their message from it.
        if (pText->size() > 65536) {
            errno = EFBIG;
            return false;
        }
    }
}

// Two lower-case digits per byte, high half first: 0x0A 0xF3 gives "0af3". ReadSecret compares key
// IDs as text and relies on this form.
std::string Hex(const std::uint8_t *p, std::size_t len)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 0xF];
    }
    return out;
}

// The trailing blank belongs to the constant, so the key ID starts right at its size, 15.
constexpr std::string_view kSecretType = "ed25519-secret ";

// Writes text into a new file of that mode (never over an existing one).
int WriteNewFile(const char *path, const std::string &text, mode_t mode)
{
    // O_EXCL makes the call fail if the path already exists, even as a symbolic link, so an
    // existing key is not overwritten.
    PLAT_FD out(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) {
        return Fail(std::strerror(errno), path);
    }
    // The mode exactly, whatever the umask left of it.
    if (fchmod(out.get(), mode) != 0 || PLAT_WriteAll(out.get(), text.data(), text.size()) != 0 ||
        PLAT_Close(out.release()) != 0) {
        // unlink may change errno, so the first error is saved for the message. Removing the
        // partial file also lets a second run create it again.
        int err = errno;
        (void)unlink(path);
        return Fail(std::strerror(err), path);
    }
    return 0;
}

// keygen [--comment TEXT] SECRET PUBLIC
int Keygen(int argc, char **argv)
{
    std::string comment;
    bool bComment = false;
    // The option is taken just in first place. bComment keeps an empty TEXT apart from no option,
    // where the public file's base name is used.
    if (argc >= 2 && std::string_view(argv[0]) == "--comment") {
        comment = argv[1];
        bComment = true;
        argc -= 2;
        argv += 2;
    }
    if (argc != 2) {
        return Usage();
    }
    const char *secretPath = argv[0];
    const char *publicPath = argv[1];
    if (!bComment) {
        std::string_view pub = publicPath;
        comment = std::string(pub.substr(pub.find_last_of('/') + 1));
    }
    // The public key file holds one line per key, and a newline in the comment would split it. The
    // cast lets UTF-8 bytes from 0x80 up pass, which would be negative where char is signed.
    for (char c : comment) {
        if (static_cast<unsigned char>(c) < 0x20) {
            return Fail("the comment must be one line of text", comment);
        }
    }
    std::uint8_t pk[PACKAGE_SIG_PUBLIC_LEN];
    std::uint8_t sk[PACKAGE_SIG_SECRET_LEN];
    if (UPDATE_MakeKeyPair(pk, sk) != 0) {
        return Fail("cannot make a key pair", secretPath);
    }
    std::uint8_t id[PACKAGE_SIG_KEYID_LEN];
    UPDATE_KeyIdOf(pk, id);
    // One line in the form ReadSecret expects: type, key ID, one blank, secret key, all binary
    // values in hex.
    std::string secretText = std::string(kSecretType) + Hex(id, sizeof id) + " " + Hex(sk, sizeof sk) + "\n";
    // The key lives on in secretText; sk must not be used below this line.
    std::memset(sk, 0, sizeof sk);
    std::string publicText = "ed25519 " + Hex(id, sizeof id) + " " + Hex(pk, sizeof pk) + " " + comment + "\n";
    // The secret goes first, and it is removed again if the public file cannot be written. That
    // leaves no half pair, and a secret left behind would stop the next run at O_EXCL.
    if (int rc = WriteNewFile(secretPath, secretText, 0600); rc != 0) {
        return rc;
    }
    std::fill(secretText.begin(), secretText.end(), '\0');
    if (int rc = WriteNewFile(publicPath, publicText, 0644); rc != 0) {
        (void)unlink(secretPath);
        return rc;
    }
    // The same ID stands in both files, and Sign and Inspect print it too, so a package can be
    // matched to its key.
    std::printf("key %s\n", Hex(id, sizeof id).c_str());
    return 0;
}

// The secret key of a file keygen wrote: "ed25519-secret KEYID SECRET".
bool ReadSecret(const char *path, std::uint8_t *sk)
{
    std::string text;
    if (!ReadText(path, &text)) {
        return false;
    }
    // From here on false means that the content is wrong, and Sign chooses its message by this
    // value. It has to follow ReadText, whose own errno tells about a failed read.
    errno = EINVAL;
    constexpr std::size_t kIdHex = 2 * PACKAGE_SIG_KEYID_LEN;
    constexpr std::size_t kSkHex = 2 * PACKAGE_SIG_SECRET_LEN;
    // The size is tested first, which keeps the index and the substr below in range. Text after
    // the key, such as the newline, is allowed.
    if (text.size() < kSecretType.size() + kIdHex + 1 + kSkHex ||
        text.compare(0, kSecretType.size(), kSecretType) != 0 || text[kSecretType.size() + kIdHex] != ' ') {
        return false;
    }
    if (!UPDATE_FromHex(std::string_view(text).substr(kSecretType.size() + kIdHex + 1, kSkHex), sk,
                        PACKAGE_SIG_SECRET_LEN)) {
        return false;
    }
    // The public key is the tail of the secret key. Its ID is computed anew and must equal the one
    // in the line, so a line with a damaged ID or public part is refused.
    std::uint8_t id[PACKAGE_SIG_KEYID_LEN];
    UPDATE_KeyIdOf(sk + PACKAGE_SIG_SECRET_LEN - PACKAGE_SIG_PUBLIC_LEN, id);
    return text.compare(kSecretType.size(), kIdHex, Hex(id, sizeof id)) == 0;
}

// sign --key SECRET PACKAGE
int Sign(int argc, char **argv)
{
    if (argc != 3 || std::string_view(argv[0]) != "--key") {
        return Usage();
    }
    const char *secretPath = argv[1];
    const char *path = argv[2];
    std::uint8_t sk[PACKAGE_SIG_SECRET_LEN];
    if (!ReadSecret(secretPath, sk)) {
        return Fail(errno == EINVAL ? "not a secret key file" : std::strerror(errno), secretPath);
    }
    // Opened for both directions: the package is read for signing and the record is then written
    // into the same file.
    PLAT_FD guard(open(path, O_RDWR));
    const int fd = guard.get();
    if (fd < 0) {
        return Fail(std::strerror(errno), path);
    }
    // Readers of the list stop at its NUL: it must come before the record.
    std::vector<unsigned char> list(PACKAGE_SIG_OFFSET - PACKAGE_HEAD_LEN, 0xFF);
    // Reads the 1664 bytes from 256 up to the record; got is smaller when the file ends early.
    ssize_t got = pread(fd, list.data(), list.size(), PACKAGE_HEAD_LEN);
    if (got < 0) {
        return Fail(std::strerror(errno), path);
    }
    // Just the bytes really read are searched. A list of 1663 bytes passes with its NUL at 1919;
    // one byte more is refused, since the record would then be read as part of the list.
    if (std::find(list.begin(), list.begin() + got, 0) == list.begin() + got) {
        return Fail("compatibility list reaches the signature record (byte 1920), or the file ends first", path);
    }
    std::uint8_t record[PACKAGE_SIG_LEN];
    int rc = UPDATE_SignPackage(fd, sk, record);
    // Cleared before the result is looked at, so this covers a failed signing as well.
    std::memset(sk, 0, sizeof sk);
    if (rc != 0) {
        return Fail(errno == EINVAL ? "file too short for a package, or not a secret key" : std::strerror(errno), path);
    }
    // The record replaces 128 bytes inside the header area. The payload from 4096 on is untouched,
    // so the CRC in the head remains valid.
    if (pwrite(fd, record, sizeof record, PACKAGE_SIG_OFFSET) != static_cast<ssize_t>(sizeof record) ||
        PLAT_Close(guard.release()) != 0) {
        return Fail(std::strerror(errno), path);
    }
    // Takes the key ID for the message from the record itself, in the layout Inspect reads.
    PACKAGE_SIGNATURE_S sig = {};
    (void)UPDATE_ParseSigRecord(record, sizeof record, &sig);
    std::printf("signed %s with key %s\n", path, Hex(sig.aucKeyId, sizeof sig.aucKeyId).c_str());
    return 0;
}

int Inspect(int argc, char **argv)
{
    const char *keysFile = nullptr;
    // Both options may come in either order and may repeat, the last one counting. Requiring three
    // words leaves one for FILE. The engine is chosen here, before UPDATE_CountCrc runs.
    while (argc >= 3 && (std::string_view(argv[0]) == "--engine" || std::string_view(argv[0]) == "--keys")) {
        if (std::string_view(argv[0]) == "--keys") {
            keysFile = argv[1];
        } else if (CRC_ForceEngine(argv[1]) != 0) {
            return Fail("unknown engine, or one this CPU cannot run", argv[1]);
        }
        argc -= 2;
        argv += 2;
    }
    auto keys = std::make_unique<PACKAGE_KEYS_S>();
    // The keys are read before the package is opened, so a bad keys file ends with 2 and no
    // partial report. badLine turns the message into "FILE:LINE".
    if (keysFile != nullptr) {
        std::string text;
        std::size_t badLine = 0;
        if (!ReadText(keysFile, &text)) {
            return Fail(std::strerror(errno), keysFile);
        }
        if (UPDATE_ParseTrustedKeys(text, keys.get(), &badLine) != 0) {
            return Fail("not a trusted key", std::string(keysFile) + ":" + std::to_string(badLine));
        }
    }
    if (argc != 1) {
        return Usage();
    }
    const char *path = argv[0];
    PLAT_FD guard(open(path, O_RDONLY));
    const int fd = guard.get();
    if (fd < 0) {
        return Fail(std::strerror(errno), path);
    }
    // Zeroed, so whatever a file shorter than 4096 bytes lacks reads as empty text and zero
    // numbers. got keeps the real length for the record below.
    std::vector<unsigned char> header(PACKAGE_HEADER_AREA, 0);
    ssize_t got = pread(fd, header.data(), header.size(), 0);
    if (got < 0) {
        return Fail(std::strerror(errno), path);
    }
    // Head fields: the text up to its first NUL (or 256 bytes), split at '$'.
    const char *h = reinterpret_cast<const char *>(header.data());
    std::string head(h, strnlen(h, PACKAGE_HEAD_LEN));
    std::vector<std::string> fields;
    // Empty fields count: "1$$2$5" splits into "1", "", "2" and "5". An empty head gives one empty
    // field, so head.0 has a value even then.
    for (std::size_t pos = 0;;) {
        std::size_t sep = head.find('$', pos);
        fields.push_back(head.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
        if (sep == std::string::npos) {
            break;
        }
        pos = sep + 1;
    }
    // Prints four lines in each case, so scripts can rely on the keys. Fields after the fourth are
    // not shown.
    for (std::size_t i = 0; i < 4; ++i) {
        std::printf("head.%zu: %s\n", i, i < fields.size() ? fields[i].c_str() : "(none)");
    }
    const char *c = h + PACKAGE_HEAD_LEN;
    std::string compat(c, strnlen(c, PACKAGE_COMPAT_LEN));
    // Splitting an empty list would yield one empty item, so it is left out and no compat line
    // appears.
    if (!compat.empty()) {
        std::size_t item = 0;
        for (std::size_t pos = 0;; ++item) {
            std::size_t sep = compat.find('$', pos);
            std::printf("compat.%zu: %s\n", item,
                        compat.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos).c_str());
            if (sep == std::string::npos) {
                break;
            }
            pos = sep + 1;
        }
    }
    std::uint32_t count = GetLe32(header.data() + PACKAGE_COUNT_OFFSET);
    std::printf("count: %" PRIu32 "\n", count);
    // Entries inside the header area are shown; a larger count is only named.
    std::uint32_t shown = count < kSlots ? count : kSlots;
    for (std::uint32_t i = 0; i < shown; ++i) {
        const unsigned char *e = header.data() + PACKAGE_TABLE_OFFSET + i * sizeof(PACKAGE_FILE_S);
        // The length is bounded by the field, because a name that fills it has no NUL and would
        // run on into the numbers behind it.
        std::string name(reinterpret_cast<const char *>(e),
                         strnlen(reinterpret_cast<const char *>(e), sizeof(PACKAGE_FILE_S::FileName)));
        std::printf("slot.%" PRIu32 ": name=%s length=%" PRIu32 " offset=%" PRIu32 " flash=%" PRIu32 "\n", i,
                    name.c_str(), GetLe32(e + offsetof(PACKAGE_FILE_S, FileLength)),
                    GetLe32(e + offsetof(PACKAGE_FILE_S, FileOffset)),
                    GetLe32(e + offsetof(PACKAGE_FILE_S, FlashOffset)));
    }
    std::uint32_t crc = 0;
    // The lines above are already printed when this fails; the status is then 2, not the 1 of a
    // wrong CRC.
    if (UPDATE_CountCrc(fd, &crc) != 0) {
        std::printf("\n");
        return Fail("cannot read the payload", path);
    }
    bool bHasCrc = fields.size() >= 4;
    // Base 10 is fixed because the head holds decimal text: with base 0 a leading zero would mean
    // octal. Text without digits counts as 0.
    std::uint32_t expected = bHasCrc ? static_cast<std::uint32_t>(std::strtoull(fields[3].c_str(), nullptr, 10)) : 0;
    std::printf("crc.head: %" PRIu32 "%s\n", expected, bHasCrc ? "" : " (no field)");
    std::printf("crc.payload: %" PRIu32 "\n", crc);
    // As the updater sees it: a head without a CRC field expects 0.
    bool ok = expected == crc;
    std::printf("crc: %s\n", ok ? "ok" : "bad");
    // The record as the file holds it; the signature is checked (a second
    // pass) only against keys.
    PACKAGE_SIGNATURE_S sig = {};
    // The part of the record the file really contains: 128 bytes from 1920, 64 if the file ends at
    // 1984, and 0 if it ends at 1920 or before. The comparison also keeps the unsigned subtraction
    // from wrapping.
    const std::size_t recLen =
        got > static_cast<ssize_t>(PACKAGE_SIG_OFFSET)
            ? std::min<std::size_t>(static_cast<std::size_t>(got) - PACKAGE_SIG_OFFSET, PACKAGE_SIG_LEN)
            : 0;
    const PACKAGE_RECORD_E rec = UPDATE_ParseSigRecord(header.data() + PACKAGE_SIG_OFFSET, recLen, &sig);
    // Indexed by the enumerator's value, so the texts must keep the order of PACKAGE_RECORD_E. A
    // new enumerator needs its text here; the same goes for kStates below.
    static constexpr const char *kRecords[] = {"none", "signed", "malformed"};
    std::printf("sig: %s\n", kRecords[rec]);
    if (rec == PACKAGE_RECORD_SIGNED) {
        std::printf("sig.key: %s\n", Hex(sig.aucKeyId, sizeof sig.aucKeyId).c_str());
    }
    if (keysFile != nullptr) {
        PACKAGE_VERIFY_S v = {};
        UPDATE_VerifyPackage(fd, keys.get(), &v);
        static constexpr const char *kStates[] = {"good", "unsigned", "unknown key", "bad", "unreadable"};
        std::printf("sig.check: %s\n", kStates[v.eState]);
        // With --keys both checks must hold: a matching CRC on an unsigned package still gives 1.
        // Without the option the signature does not affect the status.
        ok = ok && v.eState == PACKAGE_SIG_VALID;
    }
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        return Usage();
    }
    std::string_view cmd = argv[1];
    if (cmd == "build") {
        return Build(argc - 2, argv + 2);
    }
    if (cmd == "inspect") {
        return Inspect(argc - 2, argv + 2);
    }
    if (cmd == "keygen") {
        return Keygen(argc - 2, argv + 2);
    }
    if (cmd == "sign") {
        return Sign(argc - 2, argv + 2);
    }
    // Requested help goes to stdout with status 0, while a missing or unknown command prints the
    // same text to stderr and gives 2.
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return Usage();
}
