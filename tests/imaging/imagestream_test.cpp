// Images over a stream: the stream reader fed a file's bytes in order, the encoder, and the
// writer taking chunks encoded elsewhere.
#include "imaging/cloneimage.h"

#include "imagetestdata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

// Every chunk in these tests has the smallest allowed size.
constexpr std::uint32_t kChunk = kMinChunkSize;

// Zeros, text, random and an uneven end: every chunk kind, a zero chunk first and last.
Bytes mixedSource() {
    // In chunks, the layout is zeros 0 to 1, text 1 to 3, random 3 to 4, zeros 4 to 6, random 6 to
    // 6.5, text 6.5 to 8, and zeros from 8 to 8 and a third. So chunk 1 is text, chunk 3 is
    // random, chunk 6 mixes random and text, and chunk 8 is a short all-zero end.
    Bytes out(kChunk, 0);
    for (const Bytes& more :
         {textBytes(2 * kChunk), randomBytes(kChunk, 1), Bytes(2 * kChunk, 0),
          randomBytes(kChunk / 2, 2), textBytes(kChunk + kChunk / 2), Bytes(kChunk / 3, 0)})
        out.insert(out.end(), more.begin(), more.end());
    return out;
}

class ImageStreamTest : public ::testing::Test {
protected:
    // mkdtemp fills in the X's in place, giving each test a fresh folder. The reference image uses
    // the same {kChunk, 3} settings that StoredChunksMakeTheSameImage must reproduce byte for
    // byte.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kes-imgstream-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        source_ = mixedSource();
        ImageWriter w;
        ASSERT_TRUE(w.create(path("image.pqi"), source_.size(), {kChunk, 3}).ok());
        ASSERT_TRUE(w.write(source_).ok());
        ASSERT_TRUE(w.finish().ok());
        // image_ holds the file's bytes, which every stream test feeds to the reader.
        image_ = readFile(path("image.pqi"));
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const char* name) const { return (dir_ / name).string(); }

    struct Outcome {
        ImageStatus status; // of the first failing call, or of finish()
        Bytes out;          // what the sink got, in order
        // sinkCalls is also the index the next chunk must carry.
        std::uint64_t sinkCalls = 0;
        bool indicesInOrder = true;
    };

    // Feeds the file in pieces of the given size and collects what comes out.
    static Outcome stream(const Bytes& file, std::size_t piece, std::uint64_t expectedSize = 0) {
        Outcome o;
        ImageStreamReader reader("CLONE001", expectedSize);
        const auto sink = [&](const ImageChunk& c) {
            // A chunk is in order when its index equals the number of chunks handed out before it
            // (0, 1, 2 and so on). A single miss keeps the flag false.
            o.indicesInOrder = o.indicesInOrder && c.index == o.sinkCalls;
            ++o.sinkCalls;
            o.out.insert(o.out.end(), c.bytes.begin(), c.bytes.end());
            return ImageStatus{};
        };
        // The last piece is whatever is left: 20 bytes in pieces of 7 go as 7, 7 and 6.
        for (std::size_t at = 0; at < file.size(); at += piece) {
            const std::size_t n = std::min(piece, file.size() - at);
            o.status = reader.feed({file.data() + at, n}, sink);
            // A failing feed ends the run without calling finish(), so status keeps that feed's
            // error.
            if (!o.status) return o;
        }
        // finish() reports what only the end can show, such as a file cut short.
        o.status = reader.finish();
        return o;
    }

    fs::path dir_;
    Bytes source_;
    Bytes image_;
};

TEST_F(ImageStreamTest, ReadsTheSourceBackWhateverThePieces) {
    // Pieces from one byte to far above a chunk split the header, table and frames at many points,
    // and the output must not depend on where the splits fall.
    for (std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{kChunk - 1},
                              std::size_t{kChunk + 17}, std::size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        // The exact file size is announced, so the size check passes.
        const Outcome o = stream(image_, piece, image_.size());
        ASSERT_TRUE(o.status.ok()) << o.status.message;
        EXPECT_TRUE(o.indicesInOrder);
        EXPECT_TRUE(o.out == source_);
    }
}

TEST_F(ImageStreamTest, DamageIsRefusedAndNothingBadIsHandedOut) {
    const ImageInfo info = [&] {
        ImageReader r;
        EXPECT_TRUE(r.open(path("image.pqi")).ok());
        return r.info();
    }();
    // The intact image's dataOffset locates the first stored frame, which the frame damage cases
    // count from.
    const std::size_t firstFrame = static_cast<std::size_t>(info.dataOffset);
    const struct {
        const char* name;
        std::function<void(Bytes&)> damage;
        ImageError error;
        std::uint64_t chunksBefore; // chunks handed out before the refusal
        std::uint64_t expectedSize = 0;
    } cases[] = {
        {"another file", [](Bytes& b) { b[0] = 'P'; }, ImageError::NotAnImage, 0},
        {"header field", [](Bytes& b) { b[20] ^= 1; }, ImageError::HeaderCorrupt, 0},
        {"table entry", [](Bytes& b) { b[kHeaderSize + 64 * 3 + 40] ^= 1; },
         ImageError::TableCorrupt, 0},
        // chunk 1 is the first stored one; chunk 0 (zeros) comes out first
        {"stored bytes of chunk 1", [&](Bytes& b) { b[firstFrame + kFrameHeaderSize + 5] ^= 0x40; },
         ImageError::ChunkCorrupt, 1},
        {"frame index of chunk 1", [&](Bytes& b) { b[firstFrame + 8] = 9; },
         ImageError::ChunkOutOfPlace, 1},
        {"cut in the table", [](Bytes& b) { b.resize(kHeaderSize + 100); }, ImageError::Truncated,
         0},
        {"cut in the last frame", [](Bytes& b) { b.resize(b.size() - 3); }, ImageError::Truncated,
         0 /* unchecked */},
        {"bytes after the end", [](Bytes& b) { b.push_back(0); }, ImageError::TrailingData,
         0 /* unchecked */},
        {"size not the announced one", [](Bytes&) {}, ImageError::HeaderCorrupt, 0, 12345},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case damages a fresh copy of the intact image.
        Bytes file = image_;
        k.damage(file);
        // Each damage must give the same error whether the file is fed 7 bytes at a time or all at
        // once.
        for (std::size_t piece : {std::size_t{7}, file.size()}) {
            const Outcome o = stream(file, piece, k.expectedSize);
            EXPECT_EQ(o.status.error, k.error) << errorName(o.status.error);
            // Truncated and TrailingData show only at the end, after earlier chunks have been
            // handed out, so the chunk count is not checked for them.
            if (k.error != ImageError::Truncated && k.error != ImageError::TrailingData) {
                EXPECT_EQ(o.sinkCalls, k.chunksBefore);
            }
            // Whatever came out is the source's own bytes, in place.
            EXPECT_TRUE(std::equal(o.out.begin(), o.out.end(), source_.begin()));
        }
    }
}

TEST_F(ImageStreamTest, ASinkFailureStopsTheReading) {
    ImageStreamReader reader("CLONE001");
    int calls = 0;
    const auto sink = [&](const ImageChunk&) {
        // The sink fails with Io on its second call.
        return ++calls == 2 ? ImageStatus{ImageError::Io, 0, "disk full"} : ImageStatus{};
    };
    const ImageStatus s = reader.feed(image_, sink);
    EXPECT_EQ(s.error, ImageError::Io);
    EXPECT_EQ(calls, 2);
    // Feeding again after a failure returns the same error at once, without calling the sink.
    EXPECT_EQ(reader.feed(image_, sink).error, ImageError::Io);
    EXPECT_EQ(calls, 2);
}

// Chunks encoded one by one and stored with writeStoredChunk make the very file the writer
// makes from the bytes.
TEST_F(ImageStreamTest, StoredChunksMakeTheSameImage) {
    ImageWriter w;
    ASSERT_TRUE(w.create(path("stored.pqi"), source_.size(), {kChunk, 3}).ok());
    // Encoder setting 3 matches the {kChunk, 3} the reference image was written with in SetUp.
    ChunkEncoder encoder(3);
    std::vector<ChunkKind> kinds;
    for (std::size_t at = 0; at < source_.size(); at += kChunk) {
        // The last chunk is the short one, kChunk / 3 bytes.
        const std::size_t n = std::min<std::size_t>(kChunk, source_.size() - at);
        EncodedChunk e;
        ASSERT_TRUE(encoder.encode({source_.data() + at, n}, e).ok());
        kinds.push_back(e.kind);
        const Bytes stored(e.stored.begin(), e.stored.end());
        ASSERT_TRUE(w.writeStoredChunk(e.kind, e.size, e.hash, stored).ok()) << at;
    }
    ASSERT_TRUE(w.finish().ok());
    EXPECT_TRUE(readFile(path("stored.pqi")) == image_);
    // From mixedSource's layout, chunk 0 is zeros, chunk 1 is text stored as Zstd, and chunk 3 is
    // random bytes stored Raw.
    EXPECT_EQ(kinds.front(), ChunkKind::Zeros);
    EXPECT_EQ(kinds[1], ChunkKind::Zstd);
    EXPECT_EQ(kinds[3], ChunkKind::Raw);
}

TEST_F(ImageStreamTest, ABadStoredChunkIsRefusedAndTheWriterGoesOn) {
    const Bytes text = textBytes(kChunk);
    ChunkEncoder encoder(1);
    EncodedChunk good;
    ASSERT_TRUE(encoder.encode(text, good).ok());
    ASSERT_EQ(good.kind, ChunkKind::Zstd);
    const Bytes packed(good.stored.begin(), good.stored.end());
    Bytes flipped = packed;
    // Flips one bit in the middle of the compressed frame.
    flipped[flipped.size() / 2] ^= 0x10;
    Sha256 otherHash = good.hash;
    otherHash[0] ^= 1;
    const Bytes zeros(kChunk, 0);

    const struct {
        const char* name;
        ChunkKind kind;
        std::uint32_t size;
        Sha256 hash;
        Bytes stored;
    } cases[] = {
        {"wrong hash", ChunkKind::Zstd, kChunk, otherHash, packed},
        {"damaged zstd frame", ChunkKind::Zstd, kChunk, good.hash, flipped},
        {"size not the chunk's", ChunkKind::Zstd, kChunk - 1, good.hash, packed},
        {"raw of the wrong length", ChunkKind::Raw, kChunk, sha256(text),
         Bytes(text.begin(), text.end() - 1)},
        {"raw bytes as zstd", ChunkKind::Zstd, kChunk, sha256(text),
         Bytes(text.begin(), text.end() - 1)},
        {"zeros with bytes", ChunkKind::Zeros, kChunk, sha256(zeros), Bytes{1}},
        {"zeros with another hash", ChunkKind::Zeros, kChunk, good.hash, Bytes{}},
    };
    ImageWriter w;
    // The writer expects exactly two chunks, and none of the seven refused writes may use up
    // either place.
    ASSERT_TRUE(w.create(path("checked.pqi"), 2 * kChunk, {kChunk, 1}).ok());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(w.writeStoredChunk(k.kind, k.size, k.hash, k.stored).error,
                  ImageError::ChunkCorrupt);
    }
    // After the refusals, the good text chunk becomes chunk 0 and a zeros chunk becomes chunk 1.
    ASSERT_TRUE(w.writeStoredChunk(good.kind, good.size, good.hash, packed).ok());
    ASSERT_TRUE(w.writeStoredChunk(ChunkKind::Zeros, kChunk, sha256(zeros), {}).ok());
    // A third chunk would go past the announced 2 * kChunk, so it is refused as WrongInputSize.
    EXPECT_EQ(w.writeStoredChunk(ChunkKind::Zeros, kChunk, sha256(zeros), {}).error,
              ImageError::WrongInputSize);
    ASSERT_TRUE(w.finish().ok());

    ImageReader r;
    ASSERT_TRUE(r.open(path("checked.pqi")).ok());
    Bytes back;
    ImageChunk c;
    // Reading back must give the text and then the zeros, with no trace of the refused chunks.
    while (!r.atEnd()) {
        ASSERT_TRUE(r.next(c).ok());
        back.insert(back.end(), c.bytes.begin(), c.bytes.end());
    }
    Bytes expected = text;
    expected.insert(expected.end(), zeros.begin(), zeros.end());
    EXPECT_TRUE(back == expected);
}

} // namespace
} // namespace kes::imaging
