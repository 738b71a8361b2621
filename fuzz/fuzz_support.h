// Helpers shared by the fuzz targets (header only: the libFuzzer programs
// and the corpus replays both use them).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

// A failed property: a message and an abort, which both libFuzzer and ctest see.
#define FUZZ_CHECK(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);                           \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

// The tool's console text would only slow the run down: send standard output
// to /dev/null, once per process.
inline void FUZZ_QuietStdout()
{
    static const bool done = [] {
        std::fflush(stdout);
        int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) {
            (void)dup2(fd, STDOUT_FILENO);
            close(fd);
        }
        return true;
    }();
    (void)done;
}

inline void FUZZ_WriteFile(const std::string &path, std::string_view data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string FUZZ_ReadFile(const std::string &path)
{
    std::string data;
    if (FILE *fp = std::fopen(path.c_str(), "rb"); fp != nullptr) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof(buf), fp)) > 0) {
            data.append(buf, n);
        }
        std::fclose(fp);
    }
    return data;
}
