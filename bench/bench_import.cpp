// Importing a 1 GB clone image into the image store against `cp` of the same file on the same
// disk. The image is written once (random bytes, so it is stored raw and is as large as its
// source); each iteration imports it (check, copy through a temporary file, sync, link, write the
// description) or copies it with cp, and the copy is removed again outside the timing.
//
// BM_CpSync runs `cp` followed by `sync` on the copy, for a like-for-like figure: the import
// syncs its copy before giving it its name.
//
// The folder is $KES_BENCH_DIR, else the system's temporary folder.
#include "imaging/cloneimage.h"
#include "imaging/imageimport.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kes::imaging;

constexpr std::uint64_t kImageBytes = 1ull << 30;

struct Site {
    Site() {
        const char* base = std::getenv("KES_BENCH_DIR");
        root = fs::path(base ? base : fs::temp_directory_path().string()) /
               ("kes-bench-import-" + std::to_string(::getpid()));
        fs::create_directories(root / "PQImages");
        source = root / "donor.pqi";
        ImageWriter writer;
        if (!writer.create(source.string(), kImageBytes)) std::abort();
        std::mt19937_64 gen(11);
        std::vector<std::uint64_t> block(1 << 20); // 8 MiB
        for (std::uint64_t done = 0; done < kImageBytes; done += block.size() * 8) {
            for (auto& v : block)
                v = gen();
            if (!writer.write(
                    {reinterpret_cast<const std::uint8_t*>(block.data()), block.size() * 8}))
                std::abort();
        }
        if (!writer.finish()) std::abort();
        ::sync();
    }
    ~Site() { fs::remove_all(root); }
    void clearStore() {
        for (const auto& entry : fs::directory_iterator(root / "PQImages"))
            fs::remove(entry.path());
        ::sync();
    }
    fs::path root, source;
};

Site& site() {
    static Site s;
    return s;
}

void BM_Import(benchmark::State& state) {
    Site& s = site();
    for (auto _ : state) {
        ImportProgress progress;
        const ImportResult result = importImage(
            {s.source.string(), (s.root / "PQImages").string(), "Bench", "WXPprof"}, progress);
        if (!result.ok()) state.SkipWithError(result.message.c_str());
        state.PauseTiming();
        s.clearStore();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * fs::file_size(s.source)));
}

void runCp(benchmark::State& state, bool syncAfter) {
    Site& s = site();
    const std::string target = (s.root / "PQImages" / "CLONE000.PQI").string();
    const std::string command = "cp '" + s.source.string() + "' '" + target + "'" +
                                (syncAfter ? " && sync '" + target + "'" : std::string());
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
        state.PauseTiming();
        s.clearStore();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * fs::file_size(s.source)));
}

void BM_Cp(benchmark::State& state) {
    runCp(state, false);
}
void BM_CpSync(benchmark::State& state) {
    runCp(state, true);
}

BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CpSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
