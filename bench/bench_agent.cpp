// kestrane-agent's deploy and capture rates against shell pipelines doing the same work on
// the same files:
//   deploy:  the agent receives an image over TLS on loopback, checks and writes it to a disk
//            file, beside  zstd -d | tee >(sha256sum) | dd  from a .zst of the same source;
//   capture: the agent reads a disk file, compresses (zstd level 1) and hashes each chunk and
//            sends it over TLS, beside  tee >(sha256sum) < disk | zstd -1  into a file.
// The source is 256 MiB mixed per MiB: a quarter random, a quarter text, half zeros. Files sit
// in KESTRANE_BENCH_DIR, else the system's temporary folder. The engine's end runs in this
// process (a stand-in server; captured chunks are dropped, not stored).

#include "fakeengine.h"

#include "imaging/cloneimage.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace kes::agenttest;
using nlohmann::json;

constexpr std::size_t kSourceSize = 256u << 20;
constexpr std::size_t kMiB = 1u << 20;

struct Files {
    fs::path dir, source, image, zst, disk;

    Files() {
        const char* base = std::getenv("KESTRANE_BENCH_DIR");
        std::string pattern = ((base && *base) ? fs::path(base) : fs::temp_directory_path()) /
                              "kes-bench-agent-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        source = dir / "source.raw";
        image = dir / "CLONE001.PQI";
        zst = dir / "source.zst";
        disk = dir / "disk.raw";
        Bytes bytes(kSourceSize, 0);
        std::mt19937_64 gen(42);
        static const char text[] = "system files, boot sector, user data, free space ";
        for (std::size_t at = 0; at < kSourceSize; at += kMiB)
            if ((at / kMiB) % 4 == 0)
                for (std::size_t i = 0; i < kMiB; i += 8) {
                    const std::uint64_t v = gen();
                    std::memcpy(bytes.data() + at + i, &v, 8);
                }
            else if ((at / kMiB) % 4 == 1)
                for (std::size_t i = 0; i < kMiB; ++i)
                    bytes[at + i] = static_cast<std::uint8_t>(text[(at + i) % (sizeof text - 1)]);
        std::ofstream(source, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        kes::imaging::ImageWriter w;
        if (!w.create(image.string(), kSourceSize, {4u * 1024 * 1024, 1}) || !w.write(bytes) ||
            !w.finish())
            std::abort();
        if (std::system(
                ("zstd -q -1 -f -o '" + zst.string() + "' '" + source.string() + "'").c_str()) != 0)
            std::abort();
        std::ofstream(disk, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    ~Files() { fs::remove_all(dir); }
};

Files& files() {
    static Files f;
    return f;
}

std::string token(int n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", n);
    return buf;
}

void runAgentJob(benchmark::State& state, const std::function<EngineScript()>& make) {
    FakeEngine engine;
    int n = 0;
    for (auto _ : state) {
        ++n;
        engine.expect(token(n), make());
        const AgentRun run =
            runAgent({"--server", "127.0.0.1:" + std::to_string(engine.port()), "--fingerprint",
                      engine.fingerprint(), "--token", token(n), "--mac", "001122334455",
                      "--no-restart", "--disk", files().disk.string() + ",serial=BENCH"},
                     600);
        if (run.exitCode != 0 || !engine.script(token(n)).result.value("ok", false)) {
            state.SkipWithError(("the agent failed: " + run.output).c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSourceSize));
}

void shell(benchmark::State& state, const std::string& command) {
    for (auto _ : state)
        if (std::system(("bash -c \"" + command + "\"").c_str()) != 0) {
            state.SkipWithError("the shell pipeline failed");
            return;
        }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSourceSize));
}

void BM_DeployAgent(benchmark::State& state) {
    Files& f = files();
    runAgentJob(state, [&] {
        EngineScript sc;
        sc.job = {{"type", "clone"},
                  {"disk", {{"serial", "BENCH"}, {"size", kSourceSize}}},
                  {"restart", "none"},
                  {"env", json::object()},
                  {"script", ""},
                  {"image",
                   {{"name", "CLONE001"},
                    {"fileSize", fs::file_size(f.image)},
                    {"sourceSize", kSourceSize}}},
                  {"steps", json::array()}};
        sc.imagePath = f.image.string();
        return sc;
    });
}

void BM_DeployShell(benchmark::State& state) {
    Files& f = files();
    shell(state, "zstd -q -d -c '" + f.zst.string() + "' | tee >(sha256sum >/dev/null) | dd of='" +
                     f.disk.string() +
                     "' bs=4M iflag=fullblock conv=notrunc,fdatasync status=none");
}

void BM_CaptureAgent(benchmark::State& state) {
    runAgentJob(state, [] {
        EngineScript sc;
        sc.job = {{"type", "capture"},
                  {"disk", {{"serial", "BENCH"}, {"size", kSourceSize}}},
                  {"restart", "none"},
                  {"env", json::object()},
                  {"script", ""},
                  {"capture", {{"name", "CLONE002"}, {"chunkSize", 4 * kMiB}, {"level", 1}}},
                  {"steps", json::array()}};
        return sc;
    });
}

void BM_CaptureShell(benchmark::State& state) {
    Files& f = files();
    shell(state, "tee >(sha256sum >/dev/null) < '" + f.disk.string() + "' | zstd -q -1 -c > '" +
                     (f.dir / "capture.zst").string() + "'");
}

BENCHMARK(BM_DeployAgent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DeployShell)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CaptureAgent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CaptureShell)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
