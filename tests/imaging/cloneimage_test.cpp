/*
 * Tests the clone image writer, reader and checker: round trips whose data produces each chunk
 * kind, the writer's refusals, detection of each kind of damage, random damage, foreign files, and
 * buffers that keep one size as images grow. ImageFileTest gives every test a fresh temporary
 * directory, plus helpers that write an image in uneven pieces and read it back chunk by chunk.
 * DamagedImageTest adds a known six-chunk image and the byte offsets of its table entries and
 * frames. Its cases can then corrupt exact fields and, through reseal, restore the checksums so
 * that deeper checks are reached. checkImage's quick mode must catch header and table damage; only
 * the full mode must catch damage inside frames.
 */
#include "imaging/cloneimage.h"

#include "imagetestdata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace kes::imaging {
namespace {

namespace fs = std::filesystem;
using testdata::Bytes;
using testdata::randomBytes;
using testdata::readFile;
using testdata::textBytes;

constexpr std::uint32_t kChunk = kMinChunkSize; // small chunks keep the images small

void append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

void writeFile(const fs::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Reads eight bytes at `at` as a little-endian value: byte at+7 is shifted in first and ends most
// significant. The bytes 01 00 00 00 00 00 00 00 give 1.
std::uint64_t get64(const Bytes& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in the string's own buffer, so afterwards the
        // buffer holds the created path. On failure the test stops before dir_ is set.
        std::string pattern = (fs::temp_directory_path() / "kes-imaging-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // remove_all deletes the directory together with every image a test left in it.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const char* name) const { return dir_ / name; }

    // Writes the bytes as an image, fed in uneven pieces so that pieces straddle chunks.
    ImageStatus writeImage(const fs::path& p, const Bytes& data, std::uint32_t chunkSize = kChunk,
                           WriterStats* stats = nullptr) {
        ImageWriter w;
        // The options are the chunk size and compression level 3. A failed create is returned
        // before anything is written.
        if (ImageStatus s = w.create(p.string(), data.size(), {chunkSize, 3}); !s) return s;
        // Piece sizes cycle through this list, and each piece is cut to what remains. A 10-byte
        // source goes in as 1, 7 and 2 bytes.
        static const std::size_t pieces[] = {1, 7, 4095, 4097, 10000, 3};
        std::size_t at = 0;
        for (std::size_t k = 0; at < data.size(); ++k) {
            const std::size_t n = std::min(pieces[k % std::size(pieces)], data.size() - at);
            if (ImageStatus s = w.write({data.data() + at, n}); !s) return s;
            at += n;
        }
        // The stats are taken after finish so that they hold the final file size, and the caller
        // gets them even when finish fails.
        ImageStatus s = w.finish();
        if (stats) *stats = w.stats();
        return s;
    }

    // The whole source back from an image, chunk by chunk.
    ImageStatus readImage(const fs::path& p, Bytes& out, std::vector<ChunkKind>* kinds = nullptr) {
        ImageReader r;
        if (ImageStatus s = r.open(p.string()); !s) return s;
        out.clear();
        ImageChunk c;
        std::uint64_t expected = 0;
        // On a failed next, the chunks read so far stay in out. The damage tests compare these
        // with the source.
        while (!r.atEnd()) {
            if (ImageStatus s = r.next(c); !s) return s;
            EXPECT_EQ(c.index, expected++);
            out.insert(out.end(), c.bytes.begin(), c.bytes.end());
            if (kinds) kinds->push_back(c.kind);
        }
        EXPECT_EQ(expected, r.info().chunkCount);
        // A default ImageStatus is success.
        return {};
    }

    fs::path dir_;
};

// ---- Round trips ---------------------------------------------------------------------------

TEST_F(ImageFileTest, RoundTripsKeepEveryByte) {
    const std::size_t c = kChunk;
    Bytes mixed;
    append(mixed, Bytes(2 * c, 0));          // two zero chunks
    append(mixed, textBytes(c));             // compresses
    append(mixed, randomBytes(c, 1));        // does not: stored raw
    append(mixed, Bytes(c / 2, 0));          // a zero run inside a chunk ...
    append(mixed, randomBytes(c / 2, 2));    // ... is not a zero chunk
    append(mixed, Bytes(3 * c, 0));          // a longer run
    append(mixed, randomBytes(c + 1234, 3)); // and an uneven end
    Bytes endsInZeros = textBytes(3 * c);
    append(endsInZeros, Bytes(c / 3, 0)); // a short last chunk of zeros

    // Each case lists one expected kind per chunk. mixed is 9 chunks plus 1234 bytes, so 10 kinds.
    // Its half-zero, half-random chunk is Zstd, not Zeros, and its last 1234 random bytes form a
    // short tenth chunk stored Raw. endsInZeros has three text chunks and then a third of a chunk
    // of zeros, expected as a short Zeros chunk. One byte is Raw while 100 bytes of text still
    // come out Zstd.
    const struct {
        const char* name;
        Bytes data;
        std::vector<ChunkKind> kinds;
    } cases[] = {
        {"mixed",
         mixed,
         {ChunkKind::Zeros, ChunkKind::Zeros, ChunkKind::Zstd, ChunkKind::Raw, ChunkKind::Zstd,
          ChunkKind::Zeros, ChunkKind::Zeros, ChunkKind::Zeros, ChunkKind::Raw, ChunkKind::Raw}},
        {"random, not a multiple of the chunk size", randomBytes(5 * c + 17, 4),
         std::vector<ChunkKind>(6, ChunkKind::Raw)},
        {"less than one chunk", textBytes(100), {ChunkKind::Zstd}},
        {"one byte", Bytes{0x5a}, {ChunkKind::Raw}},
        {"zeros only", Bytes(4 * c, 0), std::vector<ChunkKind>(4, ChunkKind::Zeros)},
        {"short zero end",
         endsInZeros,
         {ChunkKind::Zstd, ChunkKind::Zstd, ChunkKind::Zstd, ChunkKind::Zeros}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path p = path("image.pqi");
        // The previous case's image is removed first, because create refuses an existing file.
        fs::remove(p);
        WriterStats stats;
        ASSERT_TRUE(writeImage(p, k.data, kChunk, &stats).ok());
        EXPECT_EQ(stats.fileSize, fs::file_size(p));

        ImageInfo info;
        // Passing true asks for the full check, which also reads the chunks; info is filled from
        // the header.
        ASSERT_TRUE(checkImage(p.string(), true, &info).ok());
        EXPECT_EQ(info.sourceSize, k.data.size());
        EXPECT_EQ(info.chunkSize, kChunk);
        EXPECT_EQ(info.chunkCount, k.kinds.size());

        Bytes back;
        std::vector<ChunkKind> kinds;
        ASSERT_TRUE(readImage(p, back, &kinds).ok());
        EXPECT_TRUE(back == k.data);
        EXPECT_EQ(kinds, k.kinds);
    }
}

TEST_F(ImageFileTest, ZeroRunsAndCompressibleDataTakeLittleSpace) {
    // 64 zero chunks with 8 text chunks copied in from chunk 10 give 56 Zeros and 8 Zstd.
    Bytes data(64 * kChunk, 0);
    const Bytes text = textBytes(8 * kChunk);
    std::copy(text.begin(), text.end(), data.begin() + 10 * kChunk);
    WriterStats stats;
    ASSERT_TRUE(writeImage(path("sparse.pqi"), data, kChunk, &stats).ok());
    EXPECT_EQ(stats.zeroChunks, 56u);
    EXPECT_EQ(stats.zstdChunks, 8u);
    EXPECT_EQ(stats.rawChunks, 0u);
    // Header, table and eight small frames: far below the 256 KiB of the source.
    EXPECT_LT(fs::file_size(path("sparse.pqi")), 128u + 64 * 64 + 8 * 1024);
}

// ---- The writer's refusals -----------------------------------------------------------------

TEST_F(ImageFileTest, WriterRefusesWrongInputAndLeavesNoPartialFile) {
    const fs::path p = path("short.pqi");
    {
        ImageWriter w;
        // The writer declares three chunks but is given two, so the shortfall is found only at
        // finish.
        ASSERT_TRUE(w.create(p.string(), 3 * kChunk, {kChunk, 3}).ok());
        const Bytes some = textBytes(2 * kChunk);
        ASSERT_TRUE(w.write(some).ok());
        const ImageStatus s = w.finish();
        EXPECT_EQ(s.error, ImageError::WrongInputSize);
        // Once failed, it stays failed.
        EXPECT_EQ(w.write(textBytes(kChunk)).error, ImageError::WrongInputSize);
    }
    EXPECT_FALSE(fs::exists(p));

    {
        ImageWriter w;
        // With a declared size of 10, an 11-byte write is refused at write itself, before finish.
        ASSERT_TRUE(w.create(p.string(), 10, {kChunk, 3}).ok());
        EXPECT_EQ(w.write(textBytes(11)).error, ImageError::WrongInputSize);
    }
    EXPECT_FALSE(fs::exists(p));

    // An existing file is never replaced.
    writeFile(p, Bytes{'k', 'e', 'e', 'p'});
    {
        ImageWriter w;
        // Creating over an existing file fails with Io and leaves the file's bytes as they were.
        EXPECT_EQ(w.create(p.string(), 10).error, ImageError::Io);
    }
    EXPECT_EQ(readFile(p), (Bytes{'k', 'e', 'e', 'p'}));

    // Refused cases: size zero, a chunk below the minimum, a chunk above the maximum, three times
    // the minimum, and compression levels 0 and 99. None of them may leave a file behind.
    const struct {
        std::uint64_t size;
        WriterOptions options;
    } bad[] = {
        {0, {}},
        {10, {kMinChunkSize / 2, 3}},
        {10, {kMaxChunkSize * 2, 3}},
        {10, {kMinChunkSize * 3, 3}},
        {10, {kChunk, 0}},
        {10, {kChunk, 99}},
    };
    for (const auto& b : bad) {
        ImageWriter w;
        EXPECT_EQ(w.create(path("bad.pqi").string(), b.size, b.options).error,
                  ImageError::InvalidArgument)
            << b.size << " " << b.options.chunkSize << " " << b.options.compressionLevel;
        EXPECT_FALSE(fs::exists(path("bad.pqi")));
    }
}

TEST_F(ImageFileTest, AnImageStillBeingWrittenIsUnfinished) {
    const fs::path p = path("busy.pqi");
    ImageWriter w;
    // Four chunks are declared and two written, then the file is copied while the writer is still
    // open.
    ASSERT_TRUE(w.create(p.string(), 4 * kChunk, {kChunk, 3}).ok());
    ASSERT_TRUE(w.write(randomBytes(2 * kChunk, 5)).ok());
    // What a reader finds if the writer dies now.
    fs::copy_file(p, path("copy.pqi"));
    EXPECT_EQ(checkImage(path("copy.pqi").string()).error, ImageError::Unfinished);
}

// ---- Damaged and foreign files -------------------------------------------------------------

class DamagedImageTest : public ImageFileTest {
protected:
    void SetUp() override {
        ImageFileTest::SetUp();
        // Chunks: 0 zeros, 1 zstd, 2 raw, 3 raw, 4 zstd, 5 raw (short).
        append(data_, Bytes(kChunk, 0));
        append(data_, textBytes(kChunk));
        append(data_, randomBytes(kChunk, 6));
        append(data_, randomBytes(kChunk, 7));
        append(data_, textBytes(kChunk));
        // 999 random bytes make the short last chunk 5.
        append(data_, randomBytes(999, 8));
        ASSERT_TRUE(writeImage(good(), data_).ok());
        // image_ keeps the good file's bytes, and each case damages its own copy.
        image_ = readFile(good());
    }

    fs::path good() const { return path("good.pqi"); }

    // The table starts at byte 128 with 64 bytes per entry, so chunk 3's entry is at 320.
    std::uint64_t entryAt(std::uint64_t chunk) const { return 128 + chunk * 64; }
    // A chunk's frame offset in the file is stored at byte 8 of its table entry.
    std::uint64_t frameOf(std::uint64_t chunk) const { return get64(image_, entryAt(chunk) + 8); }

    // Makes the header's and table's checksums agree with the bytes again.
    static void reseal(Bytes& b) {
        // Hashes count*64 table bytes into header bytes 64..95, then header bytes 0..95 into
        // 96..127. The header hash covers the table hash, so the order of these steps is needed.
        const std::uint64_t count = get64(b, 32);
        const Sha256 table = sha256({b.data() + 128, count * 64});
        std::memcpy(b.data() + 64, table.data(), 32);
        const Sha256 header = sha256({b.data(), 96});
        std::memcpy(b.data() + 96, header.data(), 32);
    }

    Bytes data_;
    Bytes image_;
};

TEST_F(DamagedImageTest, EachDamageIsDetectedWithItsOwnError) {
    using Damage = std::function<void(Bytes&)>;
    // flip toggles bit 4 of one byte; cutTo truncates the file to n bytes.
    const auto flip = [](std::size_t at) { return [at](Bytes& b) { b[at] ^= 0x10; }; };
    const auto cutTo = [](std::size_t n) { return [n](Bytes& b) { b.resize(n); }; };
    const std::uint64_t frame2 = frameOf(2), frame3 = frameOf(3);
    const std::uint64_t stored = kChunk + 16; // raw chunk frames are of equal length

    // Offsets follow the layout above: a cut at 330 falls inside chunk 3's entry, and cutting at
    // chunk 5's frame drops the last chunk whole. Resealed cases pass both checksums, so the
    // version, count, finished-flag and consistency checks are reached. The rest damage a single
    // field that a checksum or hash covers.
    const struct {
        const char* name;
        Damage damage;
        ImageError error;
        bool quickCheckFinds; // found by the header-and-table check alone
        std::uint64_t chunk = 0;
    } cases[] = {
        {"empty file", cutTo(0), ImageError::NotAnImage, true},
        {"magic changed", flip(3), ImageError::NotAnImage, true},
        {"cut inside the header", cutTo(100), ImageError::Truncated, true},
        {"cut inside the table", cutTo(128 + 3 * 64 + 10), ImageError::Truncated, true},
        {"cut inside the last chunk", [](Bytes& b) { b.resize(b.size() - 10); },
         ImageError::Truncated, true},
        {"last chunk missing", cutTo(frameOf(5)), ImageError::Truncated, true},
        {"bytes after the last chunk", [](Bytes& b) { b.push_back(0); }, ImageError::TrailingData,
         true},
        {"newer version",
         [](Bytes& b) {
             // Byte 8 holds the version.
             b[8] = 2;
             reseal(b);
         },
         ImageError::UnsupportedVersion, true},
        {"source size bit flipped", flip(17), ImageError::HeaderCorrupt, true},
        {"header checksum bit flipped", flip(100), ImageError::HeaderCorrupt, true},
        {"resealed header with a wrong chunk count",
         [](Bytes& b) {
             // The chunk count at byte 32 is raised by one. Resealing then hashes one extra
             // 64-byte run as table, yet the case is still reported as HeaderCorrupt.
             b[32] += 1;
             reseal(b);
         },
         ImageError::HeaderCorrupt, true},
        {"finished flag cleared",
         [](Bytes& b) {
             // The finished flag at byte 12 is cleared and resealed. It reads like the copy of a
             // live writer's file above.
             b[12] = 0;
             reseal(b);
         },
         ImageError::Unfinished, true},
        {"table hash of chunk 4 bit flipped", flip(entryAt(4) + 40), ImageError::TableCorrupt,
         true},
        {"table offset of chunk 2 bit flipped", flip(entryAt(2) + 8), ImageError::TableCorrupt,
         true},
        {"resealed table with a moved chunk",
         [this](Bytes& b) {
             // Chunk 3's frame offset moves by one byte, with valid checksums, so the frames no
             // longer fit the table.
             b[entryAt(3) + 8] += 1;
             reseal(b);
         },
         ImageError::TableInconsistent, true},
        {"resealed table with an unknown kind",
         [this](Bytes& b) {
             // Byte 0 of an entry is the chunk kind.
             b[entryAt(1)] = 7;
             reseal(b);
         },
         ImageError::TableInconsistent, true},
        {"chunks 2 and 3 swapped",
         [&](Bytes& b) {
             // Chunks 2 and 3 are raw frames of equal length, so the swap keeps every offset
             // valid. Only the full check notices, at chunk 2, the first one it reaches.
             std::swap_ranges(b.begin() + static_cast<std::ptrdiff_t>(frame2),
                              b.begin() + static_cast<std::ptrdiff_t>(frame2 + stored),
                              b.begin() + static_cast<std::ptrdiff_t>(frame3));
         },
         ImageError::ChunkOutOfPlace, false, 2},
        {"frame marker of chunk 4 bit flipped", flip(frameOf(4) + 1), ImageError::ChunkOutOfPlace,
         false, 4},
        {"raw chunk 3 bit flipped", flip(frameOf(3) + 16 + 1000), ImageError::ChunkCorrupt, false,
         3},
        {"compressed chunk 1 bit flipped", flip(frameOf(1) + 16 + 20), ImageError::ChunkCorrupt,
         false, 1},
        {"last chunk's last byte flipped", [](Bytes& b) { b.back() ^= 1; },
         ImageError::ChunkCorrupt, false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Frame data starts 16 bytes into a frame, so +1000 lands inside chunk 3's data. The
        // file's last byte is chunk 5's data.
        Bytes bad = image_;
        c.damage(bad);
        // Guards that every damage really changes the file.
        ASSERT_NE(bad, image_);
        const fs::path p = path("bad.pqi");
        writeFile(p, bad);

        const ImageStatus quick = checkImage(p.string());
        // The quick check must fail exactly for the cases marked quickCheckFinds.
        EXPECT_EQ(quick.ok(), !c.quickCheckFinds) << errorName(quick.error);
        const ImageStatus full = checkImage(p.string(), true);
        EXPECT_EQ(full.error, c.error) << errorName(full.error) << ": " << full.message;
        EXPECT_FALSE(full.message.empty());
        // Damage at chunk 3 must still yield chunks 0 to 2, which is 3*kChunk bytes equal to the
        // source's start.
        if (c.error == ImageError::ChunkOutOfPlace || c.error == ImageError::ChunkCorrupt) {
            EXPECT_EQ(full.chunk, c.chunk);
            // The reader hands out the chunks before the damaged one, then stops there.
            Bytes back;
            EXPECT_EQ(readImage(p, back).error, c.error);
            EXPECT_TRUE(std::equal(back.begin(), back.end(), data_.begin()));
            EXPECT_EQ(back.size(), c.chunk * kChunk);
        }
    }
    // The undamaged image passes both checks.
    EXPECT_TRUE(checkImage(good().string(), true).ok());
}

// Random damage anywhere in the file: every byte of an image is covered by a checksum, a
// hash or a structural check, so the reader either refuses the file or gives back exactly
// the original bytes (a change zstd decodes to the same bytes is harmless). Never anything
// else, and never a crash.
TEST_F(DamagedImageTest, RandomDamageNeverYieldsWrongBytes) {
    // A fixed seed repeats the same 400 damages in every run.
    std::mt19937_64 gen(2024);
    int refused = 0;
    const int rounds = 400;
    for (int round = 0; round < rounds; ++round) {
        Bytes bad = image_;
        switch (gen() % 4) {
        case 0: // a few flipped bits
            for (int k = 0, n = 1 + static_cast<int>(gen() % 4); k < n; ++k)
                bad[gen() % bad.size()] ^= static_cast<std::uint8_t>(1u << (gen() % 8));
            break;
        case 1: // a byte set to a random value
            bad[gen() % bad.size()] = static_cast<std::uint8_t>(gen());
            break;
        case 2: // cut anywhere
            // The new length is from 0 to size-1, so the file always ends up shorter.
            bad.resize(gen() % bad.size());
            break;
        case 3: { // a run of bytes overwritten with zeros
            const std::size_t at = gen() % bad.size();
            const std::size_t n = std::min<std::size_t>(1 + gen() % 200, bad.size() - at);
            std::fill_n(bad.begin() + static_cast<std::ptrdiff_t>(at), n, 0);
            break;
        }
        }
        // A run of zeros over zeros, or a byte set to its old value, can leave the file unchanged;
        // such rounds are skipped.
        if (bad == image_) continue;
        const fs::path p = path("random.pqi");
        writeFile(p, bad);
        Bytes back;
        const ImageStatus s = readImage(p, back);
        if (!s.ok()) {
            ++refused;
            EXPECT_FALSE(s.message.empty());
            continue;
        }
        ASSERT_TRUE(back == data_) << "round " << round << " read wrong bytes without an error";
    }
    // Nearly every damage is found; the exceptions are changes that decode to the same bytes.
    EXPECT_GT(refused, rounds * 9 / 10);
}

TEST_F(ImageFileTest, FilesOfOtherProgramsAreRefusedClearly) {
    // Covers a short text, a file whose first eight bytes differ from the magic, and a file
    // shorter than the magic. Each must give NotAnImage with a message naming the file as not a
    // clone image.
    const struct {
        const char* name;
        Bytes content;
    } foreign[] = {
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}},
        {"another imaging format",
         [] {
             Bytes b = randomBytes(4096, 9);
             std::memcpy(b.data(), "PQIMAGE\0", 8);
             return b;
         }()},
        {"seven bytes of the magic", Bytes{'K', 'S', 'T', 'C', 'L', 'O', 'N'}},
    };
    for (const auto& f : foreign) {
        SCOPED_TRACE(f.name);
        writeFile(path("foreign.pqi"), f.content);
        const ImageStatus s = checkImage(path("foreign.pqi").string());
        EXPECT_EQ(s.error, ImageError::NotAnImage);
        EXPECT_NE(s.message.find("is not a Kestrane clone image"), std::string::npos) << s.message;
    }
    // A missing file and a directory are reported as Io, not as NotAnImage.
    EXPECT_EQ(checkImage(path("missing.pqi").string()).error, ImageError::Io);
    EXPECT_EQ(checkImage(dir_.string()).error, ImageError::Io);
}

// ---- Bounded memory ------------------------------------------------------------------------

// Writer and reader buffers are sized by the chunk, not the image: the same for an image of
// 16 chunks as for one of 1024, after the first chunks and after the last. (zstd sets up its
// context on the first chunk, so the measure starts there.)
TEST_F(ImageFileTest, BuffersDoNotGrowWithTheImage) {
    const std::uint32_t chunk = 64 * 1024;
    // The piece is three text chunks plus one random chunk and 100 bytes, 262244 bytes, so pieces
    // never align with chunk boundaries.
    const Bytes piece = [] {
        Bytes b = textBytes(3 * 64 * 1024);
        append(b, randomBytes(64 * 1024 + 100, 10));
        return b;
    }();
    std::size_t writerCapacity[2] = {};
    std::size_t readerCapacity[2] = {};
    // The small image is 1 MiB and the large one 64 MiB.
    const std::uint64_t sizes[2] = {16ull * chunk, 1024ull * chunk};
    for (int k = 0; k < 2; ++k) {
        const fs::path p = path(k ? "large.pqi" : "small.pqi");
        ImageWriter w;
        ASSERT_TRUE(w.create(p.string(), sizes[k], {chunk, 3}).ok());
        std::size_t before = 0;
        std::uint64_t left = sizes[k];
        while (left > 0) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            ASSERT_TRUE(w.write({piece.data(), n}).ok());
            // The writer is measured after the first piece and again after the last.
            if (left == sizes[k]) before = w.bufferCapacity();
            left -= n;
        }
        writerCapacity[k] = w.bufferCapacity();
        EXPECT_EQ(writerCapacity[k], before);
        ASSERT_TRUE(w.finish().ok());

        ImageReader r;
        ASSERT_TRUE(r.open(p.string()).ok());
        ImageChunk c;
        // The reader is measured after its first chunk, once zstd has set up its context.
        ASSERT_TRUE(r.next(c).ok());
        const std::size_t readerBefore = r.bufferCapacity();
        while (!r.atEnd())
            ASSERT_TRUE(r.next(c).ok());
        readerCapacity[k] = r.bufferCapacity();
        EXPECT_EQ(readerCapacity[k], readerBefore);
    }
    EXPECT_EQ(writerCapacity[0], writerCapacity[1]);
    EXPECT_EQ(readerCapacity[0], readerCapacity[1]);
    // A few chunks' worth (plus zstd's contexts), far below the 64 MiB image.
    EXPECT_LT(writerCapacity[1], 8u * 1024 * 1024);
    EXPECT_LT(readerCapacity[1], 8u * 1024 * 1024);
}

} // namespace
} // namespace kes::imaging
