#pragma once
// Checks inside the fuzz targets. A failed check prints what failed (and, when the corpus
// replay is running, the file of the input) and aborts: libFuzzer keeps the input as a crash,
// and the replay test fails with the message.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kes::fuzz {

// The input being replayed; empty under libFuzzer, which reports the input itself.
inline std::string& currentInput() {
    static std::string name;
    return name;
}

[[noreturn]] inline void failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    if (!currentInput().empty()) std::fprintf(stderr, "input: %s\n", currentInput().c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace kes::fuzz

#define KES_FUZZ_CHECK(cond)                                                                       \
    ((cond) ? static_cast<void>(0) : ::kes::fuzz::failed(#cond, __FILE__, __LINE__))
