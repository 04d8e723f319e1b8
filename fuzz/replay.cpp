// Runs a fuzz target over stored inputs without libFuzzer, so the normal build can run every
// target's corpus as a test. Arguments are files, or folders whose files (not sub-folders) are
// run in name order. The empty input is always run first. Fails when a folder holds no file,
// so a corpus that went missing does not pass as an empty one.
#include "fuzzcheck.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KES_REPLAY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KES_REPLAY_SANITIZED 1
#endif
#endif
#ifdef KES_REPLAY_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool runFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    kes::fuzz::currentInput() = path.string();
    // A copy of exactly the input's size, so a read past its end is a read past an allocation.
    const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
#ifdef KES_REPLAY_SANITIZED
    // A sanitizer report ends the program without a failed check: name the input it was on.
    __sanitizer_set_death_callback(
        [] { std::fprintf(stderr, "input: %s\n", kes::fuzz::currentInput().c_str()); });
#endif
    // Like libFuzzer, never a null pointer, not even for the empty input.
    static const std::uint8_t nothing = 0;
    kes::fuzz::currentInput() = "<empty input>";
    LLVMFuzzerTestOneInput(&nothing, 0);
    std::size_t inputs = 1;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code error;
        if (!fs::is_directory(arg, error)) {
            ok = runFile(arg) && ok;
            ++inputs;
            continue;
        }
        std::vector<fs::path> files;
        for (const fs::directory_entry& entry : fs::directory_iterator(arg, error))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        if (error || files.empty()) {
            std::fprintf(stderr, "no inputs in %s\n", arg.c_str());
            ok = false;
        }
        for (const fs::path& file : files) {
            ok = runFile(file) && ok;
            ++inputs;
        }
    }
    std::printf("%zu inputs run\n", inputs);
    return ok ? 0 : 1;
}
