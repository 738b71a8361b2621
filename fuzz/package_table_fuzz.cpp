// Sub-image table reader, extraction and the package CRC on arbitrary bytes.
// The input is the package from offset 2048 on (count, table, the rest of the
// header area, payload); the head and compatibility list before it are zero.
#include "fuzz_support.h"
#include "package/crc.h"
#include "package/extract.h"
#include "package/package.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace
{

// Every input reuses one output path. mkstemp creates the file to reserve its name, and the
// descriptor is closed at once because the extraction takes a path.
std::string OutputFile()
{
    static const std::string path = [] {
        char tmpl[] = "/tmp/fuzz-unpackXXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) {
            close(fd);
        }
        // Static because the captureless exit handler can reach no local. Built before the handler
        // is registered, it is destroyed only after the handler has run.
        static std::string s_path = tmpl;
        std::atexit([] { (void)unlink(s_path.c_str()); });
        return s_path;
    }();
    return path;
}

// Checks each engine that can run here against the bytewise CRC. The start value comes from the
// input too, so agreement is not tested for 0xFFFFFFFF alone: bytes 01 02 give 0xFFFF0102, and
// four or more bytes replace it entirely.
void CheckEngines(const std::uint8_t *data, std::size_t size)
{
    std::uint32_t init = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < 4 && i < size; ++i) {
        init = init << 8 | data[i];
    }
    std::uint32_t want = CRC_Mpeg2Bytewise(init, data, size);
    std::size_t count = 0;
    const CRC_ENGINE_INFO_S *engines = CRC_Mpeg2Engines(&count);
    for (std::size_t i = 0; i < count; ++i) {
        if (CRC_EngineRuns(engines[i])) {
            FUZZ_CHECK(engines[i].engine(init, data, size) == want);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_QuietStdout();
    CheckEngines(data, size);

    std::vector<std::uint8_t> file(PACKAGE_COUNT_OFFSET, 0);
    file.insert(file.end(), data, data + size);
    int fd = memfd_create("package", 0);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()));
    // This path lets the path-based readers open the memory file, so fd must stay open until the
    // last of them is done.
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    std::uint32_t count = 0;
    PACKAGE_FILE_S *table = UPDATE_GetFileStruct(path.c_str(), &count);
    if (table != nullptr) {
        FUZZ_CHECK(count >= 1 && count <= PACKAGE_MAX_COUNT);
        bool extracted = false;
        // Goes up to two slots past the table: with count 3, slots 3 and 4 must read as empty
        // entries.
        for (std::uint32_t slot = 0; slot < count + 2 && slot < 32; ++slot) {
            const PACKAGE_FILE_S *e = UPDATE_GetSlot(table, count, slot);
            if (slot >= count) {
                FUZZ_CHECK(e->FileLength == 0 && e->FileOffset == 0);
            }
            if (!extracted && e->FileLength != 0) {
                extracted = true;
                std::string out = OutputFile();
                int rc = UPDATE_UnpackFile(path.c_str(), e->FileOffset, e->FileLength, out.c_str());
                // Offsets are signed 32-bit file offsets: one of 2^31 or more
                // is negative, and the extraction fails at its seek.
                if (e->FileOffset >= 0x80000000u) {
                    FUZZ_CHECK(rc == -1);
                    continue;
                }
                FUZZ_CHECK(rc == 0);
                struct stat st = {};
                FUZZ_CHECK(stat(out.c_str(), &st) == 0);
                // Testing the offset first keeps the subtraction from wrapping. In a 5000-byte
                // file, offset 4900 with length 300 must yield 100 bytes.
                std::uint64_t have = e->FileOffset >= file.size() ? 0 : file.size() - e->FileOffset;
                FUZZ_CHECK(static_cast<std::uint64_t>(st.st_size) == (e->FileLength < have ? e->FileLength : have));
            }
        }
        UPDATE_FreeFileStruct(table);
    }

    std::uint32_t crc = 0;
    // The write left fd at the end of the file, so a match on a non-empty payload also shows that
    // the count does not start from the current position.
    FUZZ_CHECK(UPDATE_CountCrc(fd, &crc) == 0);
    std::uint32_t want =
        file.size() > PACKAGE_HEADER_AREA
            ? CRC_Mpeg2Bytewise(0xFFFFFFFFu, file.data() + PACKAGE_HEADER_AREA, file.size() - PACKAGE_HEADER_AREA)
            : 0xFFFFFFFFu;
    FUZZ_CHECK(crc == want);
    close(fd);
    return 0;
}
