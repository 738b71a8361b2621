// Corpus replay: runs a fuzz target once on every file named on the command
// line or found in a named folder (sorted, not recursive), after the
// target's LLVMFuzzerInitialize when it has one. Fails when it finds no
// input, so that a missing corpus is not a silent pass; a fault aborts as
// under the fuzzer.
#include "fuzz_support.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace
{

bool ReadAll(const std::string &path, std::vector<std::uint8_t> *out)
{
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        return false;
    }
    out->clear();
    std::uint8_t buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
        out->insert(out->end(), buf, buf + n);
    }
    bool ok = std::ferror(fp) == 0;
    std::fclose(fp);
    return ok;
}

void Collect(const std::string &path, std::vector<std::string> *files)
{
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0) {
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name[0] != '.') {
            names.push_back(path + "/" + name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    files->insert(files->end(), names.begin(), names.end());
}

} // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize != nullptr) {
        (void)LLVMFuzzerInitialize(&argc, &argv);
    }
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        Collect(argv[i], &files);
    }
    if (files.empty()) {
        std::fprintf(stderr, "replay: no inputs found\n");
        return 1;
    }
    std::vector<std::uint8_t> data;
    for (const std::string &f : files) {
        if (!ReadAll(f, &data)) {
            std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
            return 1;
        }
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", f.c_str(), data.size());
        // A copy of exactly the input's size, so that ASan sees any overread.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[data.size() + (data.empty() ? 1 : 0)]);
        std::copy(data.begin(), data.end(), exact.get());
        (void)LLVMFuzzerTestOneInput(exact.get(), data.size());
    }
    std::fprintf(stderr, "replay: %zu inputs, no failure\n", files.size());
    return 0;
}
