// Clone images: writing and reading a 256 MiB image of mixed data, beside copying the raw file
// with cp and compressing it with zstd alone (same level, one thread, no hashes, no table).
// Every case reads its input from a file and writes its output to a file in a temporary
// folder (KESTRANE_BENCH_DIR, else the system's temporary folder). The source is mixed per
// 4 MiB: a quarter zeros, a quarter random bytes, half structured data that compresses.

#include "imaging/cloneimage.h"

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kes::imaging::ImageChunk;
using kes::imaging::ImageReader;
using kes::imaging::ImageWriter;

// 256 MiB of source, so the 4 MiB blocks below make 64 blocks; every case reads it in 1 MiB slices
// and uses the same zstd level 3, which keeps the plain zstd runs comparable to the image writer.
constexpr std::size_t kSourceSize = 256u << 20;
constexpr std::size_t kBlock = 4u << 20;
constexpr std::size_t kIoSize = 1u << 20;
constexpr int kLevel = 3;

// One folder per process, reached only through files(); the source is written on the first call
// and the whole folder is removed when the static is destroyed at exit, so outputs from one case
// are seen by later cases only within the same run.
struct Files {
    fs::path dir;
    fs::path source, copy, image, restored, zst, unzst;

    Files() {
        const char* base = std::getenv("KESTRANE_BENCH_DIR");
        std::string pattern =
            ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / "kes-bench-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, which is why the pattern is held in a writable
        // std::string before being turned back into a path.
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        source = dir / "source.raw";
        copy = dir / "copy.raw";
        image = dir / "CLONE000.PQI";
        restored = dir / "restored.raw";
        zst = dir / "source.zst";
        unzst = dir / "unzst.raw";
        makeSource();
    }
    ~Files() { fs::remove_all(dir); }

    void makeSource() const {
        std::ofstream out(source, std::ios::binary);
        // The fixed seed makes the source identical from run to run, so output sizes can be
        // compared across builds.
        std::mt19937_64 gen(42);
        std::vector<std::uint8_t> block(kBlock);
        for (std::size_t b = 0; b < kSourceSize / kBlock; ++b) {
            // Block index mod 4 picks the content: 0 is zeros, 1 is random, and 2 and 3 fall to
            // default, giving the quarter, quarter, half split.
            switch (b % 4) {
            case 0:
                std::fill(block.begin(), block.end(), 0);
                break;
            case 1:
                for (auto& x : block)
                    x = static_cast<std::uint8_t>(gen());
                break;
            default:
                // Records of a file system: repeating structure with varying numbers.
                for (std::size_t i = 0; i < block.size(); i += 64) {
                    // v is below 1000, so of the 8 leading bytes only the first two can be
                    // non-zero, for example v = 300 gives 0x2C, 0x01 and six zeros; the other 56
                    // bytes cycle through the letters of "record".
                    const std::uint64_t v = gen() % 1000;
                    for (std::size_t k = 0; k < 64; ++k)
                        block[i + k] =
                            static_cast<std::uint8_t>(k < 8 ? v >> (k * 8) : "record"[k % 6]);
                }
            }
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size()));
        }
    }
};

Files& files() {
    static Files f;
    return f;
}

void done(benchmark::State& state, const fs::path& output) {
    // Throughput is always counted as the full 256 MiB per iteration, whatever the output size, so
    // three iterations report 768 MiB; output_MiB shows the size of the file the last iteration
    // left.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kSourceSize));
    state.counters["output_MiB"] = static_cast<double>(fs::file_size(output)) / (1 << 20);
}

void BM_CopyRawWithCp(benchmark::State& state) {
    Files& f = files();
    const std::string cmd = "cp '" + f.source.string() + "' '" + f.copy.string() + "'";
    for (auto _ : state) {
        // The old copy is removed first so each cp writes a new file rather than overwriting one.
        fs::remove(f.copy);
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
    }
    done(state, f.copy);
}

void BM_ZstdAloneCompress(benchmark::State& state) {
    Files& f = files();
    std::vector<char> in(kIoSize), out(ZSTD_CStreamOutSize());
    for (auto _ : state) {
        std::FILE* src = std::fopen(f.source.c_str(), "rb");
        std::FILE* dst = std::fopen(f.zst.c_str(), "wb");
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kLevel);
        std::size_t n;
        do {
            n = std::fread(in.data(), 1, in.size(), src);
            // A short read marks the last slice. The source is exactly 256 slices long, so the 256
            // full reads all continue and a 257th read of 0 bytes sends ZSTD_e_end with empty
            // input, which closes the frame.
            const ZSTD_EndDirective mode = n < in.size() ? ZSTD_e_end : ZSTD_e_continue;
            ZSTD_inBuffer input{in.data(), n, 0};
            bool finished = false;
            while (!finished) {
                ZSTD_outBuffer output{out.data(), out.size(), 0};
                const std::size_t left = ZSTD_compressStream2(cctx, &output, &input, mode);
                std::fwrite(out.data(), 1, output.pos, dst);
                // With ZSTD_e_end the loop runs until zstd reports nothing left to flush;
                // otherwise it stops once the slice is consumed.
                finished = mode == ZSTD_e_end ? left == 0 : input.pos == input.size;
            }
        } while (n == in.size());
        ZSTD_freeCCtx(cctx);
        std::fclose(dst);
        std::fclose(src);
    }
    done(state, f.zst);
}

void BM_ZstdAloneDecompress(benchmark::State& state) {
    Files& f = files();
    std::vector<char> in(ZSTD_DStreamInSize()), out(ZSTD_DStreamOutSize());
    // source.zst exists only if BM_ZstdAloneCompress ran earlier in this process.
    if (!fs::exists(f.zst)) {
        state.SkipWithError("run the compression first");
        return;
    }
    for (auto _ : state) {
        std::FILE* src = std::fopen(f.zst.c_str(), "rb");
        std::FILE* dst = std::fopen(f.unzst.c_str(), "wb");
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        std::size_t n;
        while ((n = std::fread(in.data(), 1, in.size(), src)) > 0) {
            ZSTD_inBuffer input{in.data(), n, 0};
            while (input.pos < input.size) {
                ZSTD_outBuffer output{out.data(), out.size(), 0};
                ZSTD_decompressStream(dctx, &output, &input);
                std::fwrite(out.data(), 1, output.pos, dst);
            }
        }
        ZSTD_freeDCtx(dctx);
        std::fclose(dst);
        std::fclose(src);
    }
    done(state, f.unzst);
}

void BM_ImageWrite(benchmark::State& state) {
    Files& f = files();
    std::vector<std::uint8_t> in(kIoSize);
    for (auto _ : state) {
        fs::remove(f.image);
        std::FILE* src = std::fopen(f.source.c_str(), "rb");
        ImageWriter w;
        // The total size is given up front, with the default chunk size and the same level; finish
        // must follow the last write to complete the image.
        if (!w.create(f.image.string(), kSourceSize, {kes::imaging::kDefaultChunkSize, kLevel}))
            state.SkipWithError("create failed");
        std::size_t n;
        while ((n = std::fread(in.data(), 1, in.size(), src)) > 0)
            if (!w.write({in.data(), n})) state.SkipWithError("write failed");
        if (!w.finish()) state.SkipWithError("finish failed");
        std::fclose(src);
    }
    done(state, f.image);
}

void BM_ImageRead(benchmark::State& state) {
    Files& f = files();
    // The image comes from BM_ImageWrite in the same run.
    if (!fs::exists(f.image)) {
        state.SkipWithError("run the image write first");
        return;
    }
    for (auto _ : state) {
        std::FILE* dst = std::fopen(f.restored.c_str(), "wb");
        ImageReader r;
        if (!r.open(f.image.string())) state.SkipWithError("open failed");
        ImageChunk c;
        while (!r.atEnd()) {
            if (!r.next(c)) {
                state.SkipWithError("read failed");
                break;
            }
            // Each chunk's bytes are appended in the order next returns them, rebuilding the raw
            // source in restored.raw.
            std::fwrite(c.bytes.data(), 1, c.bytes.size(), dst);
        }
        std::fclose(dst);
    }
    done(state, f.restored);
}

// Checking the header and the table only: what an import does before it copies.
void BM_ImageQuickCheck(benchmark::State& state) {
    Files& f = files();
    // This case has no existence guard and no fixed iteration count, so the library chooses how
    // many checks to time; it reads the image BM_ImageWrite left.
    for (auto _ : state)
        if (!kes::imaging::checkImage(f.image.string())) state.SkipWithError("check failed");
}

} // namespace

// Benchmarks run in the order they are registered, which puts compression before decompression and
// the image write before the read and check. Each case is fixed at three iterations of 256 MiB,
// and wall time is measured because the work is file I/O and, for cp, a child process.
BENCHMARK(BM_CopyRawWithCp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZstdAloneCompress)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZstdAloneDecompress)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ImageWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ImageRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ImageQuickCheck)->Unit(benchmark::kMicrosecond)->UseRealTime();
