// A zip archive is an end record (at the end of the file, after which only
// its comment may follow) that gives the place and size of the central
// directory; the directory lists every entry with its name, its attributes
// (a Unix host keeps the file mode in the upper half of the external
// attributes) and the offset of its local header, which carries the name
// again and is followed by the entry's data. An unpacker that streams the
// file reads the local headers one after another; one that seeks reads the
// directory. Both must see the same entries, so both are checked.
#include "custom/zipnames.h"

#include "platform/platform.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace
{

constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::size_t kEndLen = 22;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kLocalLen = 30;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::size_t kMaxName = 0xFFFF;
// A directory larger than this is no customisation archive.
constexpr std::size_t kMaxDirectory = 4U << 20;
constexpr std::uint16_t kFlagDescriptor = 0x0008; // sizes follow the data
constexpr std::uint32_t kZip64Mark = 0xFFFFFFFF;

std::uint16_t Le16(const unsigned char *p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Le32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool ReadAt(int fd, std::uint64_t offset, void *buf, std::size_t len)
{
    return PLAT_Lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset) &&
           PLAT_ReadAll(fd, buf, len) == static_cast<ssize_t>(len);
}

// Why the name would unpack outside the directory, or nullptr.
const char *NameFault(std::string_view name)
{
    if (name.empty()) {
        return "an empty name";
    }
    if (name.find('\0') != std::string_view::npos) {
        return "a NUL in a name";
    }
    if (name.front() == '/' || name.front() == '\\') {
        return "an absolute name";
    }
    // Some unpackers take a backslash for a separator too.
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        if (name.substr(start, end - start) == "..") {
            return "a '..' part";
        }
        start = end + 1;
    }
    return nullptr;
}

bool IsPlainMode(std::uint32_t ulExternal)
{
    const std::uint32_t type = (ulExternal >> 16) & S_IFMT;
    return type == 0 || type == S_IFREG || type == S_IFDIR;
}

class Checker
{
  public:
    Checker(char *pszWhy, unsigned size) : m_pszWhy(pszWhy), m_size(size) {}

    int run(const char *pszArchive)
    {
        PLAT_FD fd(PLAT_Open(pszArchive, O_RDONLY));
        struct stat st = {};
        if (!fd.valid() || PLAT_Fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return fail("cannot be read");
        }
        m_fd = fd.get();
        m_ullSize = static_cast<std::uint64_t>(st.st_size);
        if (findEnd() != 0 || readDirectory() != 0) {
            return -1;
        }
        return walk();
    }

  private:
    int fail(const char *pszWhat)
    {
        (void)TEXT_FormatN(m_pszWhy, m_size, "%s", pszWhat);
        return -1;
    }
    // The same, naming the entry (its first 200 characters).
    int fail(const char *pszWhat, std::string_view name)
    {
        (void)TEXT_FormatN(m_pszWhy, m_size, "%s: %.*s", pszWhat, static_cast<int>(PLAT_MinSize(name.size(), 200)),
                           name.data());
        return -1;
    }

    // The end record: the last end signature of the file, whose comment ends
    // exactly at the end of the file. An unpacker that searches for the last
    // signature would take one inside the comment for the end record.
    int findEnd()
    {
        if (m_ullSize < kEndLen) {
            return fail("no zip end record");
        }
        const std::size_t tail = PLAT_MinSize(m_ullSize, kEndLen + kMaxComment);
        PLAT_MALLOC<unsigned char> buf(static_cast<unsigned char *>(std::malloc(tail)));
        if (!buf || !ReadAt(m_fd, m_ullSize - tail, buf.get(), tail)) {
            return fail("cannot be read");
        }
        for (std::size_t pos = tail - kEndLen + 1; pos-- > 0;) {
            const unsigned char *p = buf.get() + pos;
            if (Le32(p) == kEndSig) {
                if (pos + kEndLen + Le16(p + 20) != tail) {
                    return fail("an end record in the archive comment");
                }
                if (Le16(p + 4) != 0 || Le16(p + 6) != 0 || Le16(p + 8) != Le16(p + 10)) {
                    return fail("a split archive");
                }
                m_uEntries = Le16(p + 10);
                m_ullDirSize = Le32(p + 12);
                m_ullDirOffset = Le32(p + 16);
                const std::uint64_t ullEndPos = m_ullSize - tail + pos;
                if (Le32(p + 12) == kZip64Mark || Le32(p + 16) == kZip64Mark || m_uEntries == 0xFFFF) {
                    return fail("a zip64 archive");
                }
                if (m_ullDirOffset + m_ullDirSize != ullEndPos) {
                    return fail("a directory that does not end at the end record");
                }
                return 0;
            }
        }
        return fail("no zip end record");
    }

    int readDirectory()
    {
        if (m_ullDirSize > kMaxDirectory) {
            return fail("a directory too large");
        }
        m_dirLen = PLAT_MinSize(m_ullDirSize, kMaxDirectory);
        m_dir.reset(static_cast<unsigned char *>(std::malloc(m_dirLen + 1)));
        if (!m_dir || !ReadAt(m_fd, m_ullDirOffset, m_dir.get(), m_dirLen)) {
            return fail("cannot be read");
        }
        return 0;
    }

    // One directory entry as the checks need it.
    struct ENTRY_S {
        std::string_view name;
        std::size_t entryLen;
        std::uint16_t flags;
        std::uint32_t ulPacked;
        std::uint64_t ullOffset;
    };

    // Reads and checks the directory entry at pos: 0, or fail's status.
    int readCentral(std::size_t pos, ENTRY_S *e)
    {
        const std::size_t len = m_dirLen;
        const unsigned char *p = m_dir.get() + pos;
        if (len - pos < kCentralLen || Le32(p) != kCentralSig) {
            return fail("a damaged directory");
        }
        const std::size_t nameLen = Le16(p + 28);
        e->entryLen = kCentralLen + nameLen + Le16(p + 30) + Le16(p + 32);
        if (len - pos < e->entryLen) {
            return fail("a damaged directory");
        }
        e->name = std::string_view(reinterpret_cast<const char *>(p + kCentralLen), nameLen);
        if (const char *why = NameFault(e->name); why != nullptr) {
            return fail(why, e->name);
        }
        if (!IsPlainMode(Le32(p + 38))) {
            return fail("a symbolic link or special file", e->name);
        }
        e->flags = Le16(p + 8);
        e->ulPacked = Le32(p + 20);
        e->ullOffset = Le32(p + 42);
        if (e->ulPacked == kZip64Mark || Le32(p + 24) == kZip64Mark || e->ullOffset == kZip64Mark) {
            return fail("a zip64 archive");
        }
        return 0;
    }

    // Checks the entry's local header, which must start at ullNext, into
    // local: 0 with *pullEnd where its data ends, or fail's status.
    int checkLocal(const ENTRY_S &e, std::uint64_t ullNext, unsigned char *local, std::uint64_t *pullEnd)
    {
        const std::size_t nameLen = e.name.size();
        if (e.ullOffset != ullNext || e.ullOffset + kLocalLen + nameLen > m_ullDirOffset ||
            !ReadAt(m_fd, e.ullOffset, local, kLocalLen + nameLen)) {
            return fail("an entry the directory does not list, or out of order", e.name);
        }
        const std::string_view localName(reinterpret_cast<const char *>(local + kLocalLen), Le16(local + 26));
        if (Le32(local) != kLocalSig || localName != e.name ||
            ((e.flags & kFlagDescriptor) == 0 && Le32(local + 18) != e.ulPacked)) {
            return fail("a local header that differs from the directory", e.name);
        }
        *pullEnd = e.ullOffset + kLocalLen + Le16(local + 26) + Le16(local + 28) + e.ulPacked;
        return 0;
    }

    // Every entry of the directory, in its order, whose local header must
    // start where the previous entry's data ended.
    int walk()
    {
        PLAT_MALLOC<unsigned char> local(static_cast<unsigned char *>(std::malloc(kLocalLen + kMaxName)));
        if (!local) {
            return fail("cannot be read");
        }
        std::uint64_t ullNext = 0; // where the next local header must start
        std::size_t pos = 0;
        for (unsigned i = 0; i < m_uEntries; ++i) {
            ENTRY_S e{};
            if (int rc = readCentral(pos, &e); rc != 0) {
                return rc;
            }
            if (int rc = checkLocal(e, ullNext, local.get(), &ullNext); rc != 0) {
                return rc;
            }
            if ((e.flags & kFlagDescriptor) != 0) {
                // 12 bytes of sizes, or 16 with their signature: too short to
                // hide a header between the entries.
                const std::uint64_t ullAt = i + 1 < m_uEntries ? nextOffset(pos + e.entryLen) : m_ullDirOffset;
                if (ullAt != ullNext + 12 && ullAt != ullNext + 16) {
                    return fail("an entry the directory does not list, or out of order", e.name);
                }
                ullNext = ullAt;
            }
            pos += e.entryLen;
        }
        if (pos != m_dirLen || ullNext != m_ullDirOffset) {
            return fail("an entry the directory does not list, or out of order");
        }
        return 0;
    }

    // The local offset named by the directory entry at pos, or an offset no
    // header has when there is none.
    std::uint64_t nextOffset(std::size_t pos) const
    {
        return m_dirLen - pos >= kCentralLen ? Le32(m_dir.get() + pos + 42) : UINT64_MAX;
    }

    char *m_pszWhy;
    unsigned m_size;
    int m_fd = -1;
    std::uint64_t m_ullSize = 0;
    std::uint64_t m_ullDirOffset = 0;
    std::uint64_t m_ullDirSize = 0;
    std::size_t m_dirLen = 0;
    unsigned m_uEntries = 0;
    PLAT_MALLOC<unsigned char> m_dir;
};

} // namespace

int CUSTOM_CheckZipNames(const char *pszArchive, char *pszWhy, unsigned size)
{
    if (size > 0) {
        pszWhy[0] = '\0';
    }
    return Checker(pszWhy, size).run(pszArchive);
}
