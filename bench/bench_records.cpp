// Record round trips: decoding an engine image and reading its texts, against a baseline
// that only copies the bytes. Run by hand: build with -DKESTRANE_BENCH=ON, then
// ./build/bench/bench_records
#include "engine/records.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// Builds one encoded record with texts, a 200-character comment and every parameter slot filled,
// so both decode benchmarks read the same bytes; each benchmark builds it once, before its timed
// loop.
QByteArray sampleImage() {
    kes::SystemRecord r;
    r.setName(QStringLiteral("KST0001"));
    r.setAddress(QStringLiteral("0004AC12EF9B"));
    r.setLocation(QStringLiteral("Building 4, room 12"));
    r.setComment(QString(200, u'c'));
    for (int i = 0; i < kes::SystemRecord::ParameterCount; ++i)
        r.setParameterValue(i, QStringLiteral("value %1").arg(i));
    return r.toBytes();
}

void BM_CopyImageOnly(benchmark::State& state) {
    const QByteArray image = sampleImage();
    kes::SystemRecordLayout layout;
    for (auto _ : state) {
        // Copies exactly sizeof layout bytes from the start of the image, the floor that decoding
        // is compared against.
        std::memcpy(&layout, image.constData(), sizeof layout);
        // Without DoNotOptimize the copy into a value never read could be dropped, timing an empty
        // loop.
        benchmark::DoNotOptimize(layout);
    }
}
BENCHMARK(BM_CopyImageOnly);

void BM_DecodeAndReadTexts(benchmark::State& state) {
    const QByteArray image = sampleImage();
    for (auto _ : state) {
        // Decoding and the three text reads are all inside the timed loop.
        const auto r = kes::SystemRecord::fromBytes(image);
        auto name = r->Name();
        auto location = r->Location();
        auto comment = r->Comment();
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(location);
        benchmark::DoNotOptimize(comment);
    }
}
BENCHMARK(BM_DecodeAndReadTexts);

void BM_FillAndEncode(benchmark::State& state) {
    for (auto _ : state) {
        // The record is made fresh in each iteration, so its construction is timed along with
        // filling and encoding.
        kes::SystemRecord r;
        r.setName(QStringLiteral("KST0001"));
        r.setLocation(QStringLiteral("Building 4, room 12"));
        r.setComment(QStringLiteral("imaged on the second floor"));
        auto bytes = r.toBytes();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_FillAndEncode);

} // namespace
