#pragma once
// The clone image file of the image store (PQImages\CLONEnnn.PQI): one disk's bytes, cut
// into chunks, each stored compressed, raw or as a bare run of zeros, behind a header and a
// chunk table. Plain C++ without Qt: the console, the built-in engine and the deployment
// agent all read and write images through this code.
//
// Layout (every integer little-endian):
//
//   header (128 bytes)
//     0  8  magic "KSTCLONE"
//     8  2  format version (1)
//    10  2  header size (128)
//    12  4  flags: bit 0 set once the image was finished (a writer that died leaves it clear)
//    16  8  source size: the disk's size in bytes
//    24  4  chunk size: a power of two from 4 KiB to 64 MiB
//    28  4  table entry size (64)
//    32  8  chunk count: source size / chunk size, rounded up
//    40  8  table offset (128)
//    48  8  data offset: table offset + chunk count * 64
//    56  8  end offset: the length of the finished file
//    64 32  SHA-256 of the whole chunk table
//    96 32  SHA-256 of header bytes 0 to 95
//
//   chunk table: one 64-byte entry per chunk, in disk order
//     0  1  kind: 0 zeros (nothing stored), 1 zstd frame, 2 raw bytes
//     1  3  zero
//     4  4  uncompressed size: the chunk size, the last chunk possibly less
//     8  8  file offset of the chunk's frame (0 for zeros)
//    16  4  stored size: the bytes after the frame header (0 for zeros)
//    20 12  zero
//    32 32  SHA-256 of the chunk's uncompressed bytes (also for zeros)
//
//   chunks: each stored chunk, in disk order and back to back from the data offset, is a
//   16-byte frame header ("KCHK", 4 zero bytes, the chunk's index as 8 bytes) and its stored
//   bytes. The index lets a reader tell a chunk that sits in the wrong place from a damaged
//   one.
//
// A chunk that is all zeros is stored as kind 0; one that zstd does not make smaller is
// stored raw. The writer knows the disk's size up front (a disk's size is known before it
// is read), reserves the table, streams the chunks behind it and fills in each table entry
// as its chunk is written; the header is written last with the finished flag.
//
// Memory: writer and reader each hold one chunk and one compressed chunk (plus zstd's own
// context), whatever the image's size; the table is never held whole. bufferCapacity()
// reports the bytes their buffers hold.
//
// Errors are values (ImageStatus); nothing here throws across the interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace kes::imaging {

inline constexpr std::uint16_t kImageVersion = 1;
inline constexpr std::uint32_t kHeaderSize = 128;
inline constexpr std::uint32_t kTableEntrySize = 64;
inline constexpr std::uint32_t kFrameHeaderSize = 16;
inline constexpr std::uint32_t kMinChunkSize = 4u * 1024;
inline constexpr std::uint32_t kMaxChunkSize = 64u * 1024 * 1024;
inline constexpr std::uint32_t kDefaultChunkSize = 4u * 1024 * 1024;
inline constexpr std::uint32_t kFlagFinished = 1;

enum class ImageError {
    None,
    Io,                 // the file cannot be opened, read or written (message: the system's)
    InvalidArgument,    // a writer option out of range
    NotAnImage,         // no image magic: a file of another tool, or not an image at all
    UnsupportedVersion, // an image of a format version this code does not know
    HeaderCorrupt,      // the header's checksum or its fields do not hold
    Unfinished,         // the writer never finished this image
    Truncated,          // the file ends before what its header and table describe
    TrailingData,       // the file goes on after its last chunk
    TableCorrupt,       // the chunk table does not match its checksum
    TableInconsistent,  // the table's entries do not describe a valid layout
    ChunkOutOfPlace,    // a chunk's frame names another index, or no frame is there
    ChunkCorrupt,       // a chunk does not decompress, or its bytes do not match their hash
    WrongInputSize,     // the writer was given more or fewer bytes than the source size
    Compression,        // zstd failed while compressing
};

// The name of an error, for logs and tests ("TableCorrupt").
const char* errorName(ImageError error);

struct ImageStatus {
    ImageError error = ImageError::None;
    std::uint64_t chunk = 0; // the chunk concerned, for the chunk errors
    std::string message;     // an English sentence for the administrator

    bool ok() const { return error == ImageError::None; }
    explicit operator bool() const { return ok(); }
};

enum class ChunkKind : std::uint8_t { Zeros = 0, Zstd = 1, Raw = 2 };

struct ImageInfo {
    std::uint16_t version = 0;
    std::uint32_t flags = 0;
    std::uint64_t sourceSize = 0;
    std::uint32_t chunkSize = 0;
    std::uint64_t chunkCount = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t endOffset = 0;
};

using Sha256 = std::array<std::uint8_t, 32>;

struct WriterOptions {
    std::uint32_t chunkSize = kDefaultChunkSize;
    int compressionLevel = 3; // zstd level, 1 to 19
};

// Counts of what a writer stored.
struct WriterStats {
    std::uint64_t zeroChunks = 0;
    std::uint64_t zstdChunks = 0;
    std::uint64_t rawChunks = 0;
    std::uint64_t fileSize = 0; // bytes of the image file
};

// One chunk as the image stores it: its kind, its uncompressed size and hash, and the stored
// bytes (none for zeros; the zstd frame; or the raw bytes).
struct EncodedChunk {
    ChunkKind kind = ChunkKind::Zeros;
    std::uint32_t size = 0; // uncompressed
    Sha256 hash{};
    std::span<const std::uint8_t> stored; // valid until the encoder's next call
};

// Turns a chunk's bytes into what the image stores, choosing the kind as the writer does: all
// zeros -> Zeros, smaller under zstd -> Zstd, else Raw. The agent encodes a disk's chunks with
// it before sending them; the writer stores its own chunks through it.
class ChunkEncoder {
public:
    explicit ChunkEncoder(int compressionLevel = 3);
    ~ChunkEncoder();
    ChunkEncoder(const ChunkEncoder&) = delete;
    ChunkEncoder& operator=(const ChunkEncoder&) = delete;

    // bytes: 1 byte to kMaxChunkSize. For Raw, out.stored is bytes itself.
    ImageStatus encode(std::span<const std::uint8_t> bytes, EncodedChunk& out);
    std::size_t bufferCapacity() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

class ImageWriter {
public:
    ImageWriter();
    ~ImageWriter(); // removes the file of an image that was not finished
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;

    // Creates the image file (never replacing an existing file) for a source of the given
    // size.
    ImageStatus create(const std::string& path, std::uint64_t sourceSize,
                       const WriterOptions& options = {});
    // Feeds the next bytes of the source; every full chunk is written at once.
    ImageStatus write(std::span<const std::uint8_t> bytes);
    // Appends the next chunk already encoded elsewhere (a capture received over the network).
    // The chunk is checked first: its size must be the next chunk's, its stored bytes must
    // decompress (or be) exactly that many bytes, and those must match the hash; a chunk
    // that fails (ChunkCorrupt, InvalidArgument) is not written and leaves the writer as it
    // was. Not to be mixed with write() inside one chunk.
    ImageStatus writeStoredChunk(ChunkKind kind, std::uint32_t uncompressedSize, const Sha256& hash,
                                 std::span<const std::uint8_t> stored);
    // Writes the last chunk and the header, and syncs the file. WrongInputSize when fewer
    // bytes than the source size were given.
    ImageStatus finish();

    WriterStats stats() const;
    std::size_t bufferCapacity() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

struct ImageChunk {
    std::uint64_t index = 0;
    ChunkKind kind = ChunkKind::Zeros;
    std::span<const std::uint8_t> bytes; // valid until the next call of next()
};

class ImageReader {
public:
    ImageReader();
    ~ImageReader();
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;

    // Opens the image and checks its header and its whole table (in one bounded pass), and
    // that the file is as long as the table says.
    ImageStatus open(const std::string& path);
    const ImageInfo& info() const;
    bool atEnd() const;
    // The next chunk, in disk order, its bytes checked against their hash.
    ImageStatus next(ImageChunk& chunk);

    std::size_t bufferCapacity() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Reads an image from its file's bytes as they arrive in order (header, table, chunks), for
// the agent that receives an image over the network. The header is checked when its bytes
// have come, the whole table (digest and layout) when it has come, and only then are chunks
// handed out: an image that fails those checks yields nothing. Each chunk is verified
// against its hash before the sink sees it; zero chunks are handed out as zero bytes.
// Errors are sticky. Memory: the table (64 bytes a chunk) and one chunk in and out.
class ImageStreamReader {
public:
    // The sink gets each chunk in disk order; a failure it answers ends the reading.
    using ChunkSink = std::function<ImageStatus(const ImageChunk&)>;

    // name: how messages call the image ("CLONE001"). expectedFileSize: the file's length
    // when known (0: not known); a header that disagrees is refused at once.
    explicit ImageStreamReader(std::string name, std::uint64_t expectedFileSize = 0);
    ~ImageStreamReader();
    ImageStreamReader(const ImageStreamReader&) = delete;
    ImageStreamReader& operator=(const ImageStreamReader&) = delete;

    // The next bytes of the file.
    ImageStatus feed(std::span<const std::uint8_t> bytes, const ChunkSink& sink);
    // The end of the file: every chunk must have come, and nothing after the last.
    ImageStatus finish();

    // Header and table came and were checked; info() is valid from then on.
    bool tableChecked() const;
    const ImageInfo& info() const;
    std::uint64_t chunksDone() const; // chunks handed to the sink
    std::uint64_t bytesFed() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Whether a file is a usable image: header, table and length, and with readAllChunks every
// chunk too. The message says what is wrong ("... is not a Kestrane clone image ...").
ImageStatus checkImage(const std::string& path, bool readAllChunks = false,
                       ImageInfo* info = nullptr);
// The first look of checkImage, bounded whatever the file: a regular file, its header, and its
// length against the header's. One open and one read of the header's size, so a user-interface
// thread may call it on a file the user chose; checkImage() still has the table to check.
ImageStatus checkImageHeader(const std::string& path);

// Opens a file for reading only when it is a regular file: the open does not wait (a FIFO that
// nobody writes to, a device) and the descriptor is examined before a byte is read, so what is
// read is what was examined. The descriptor (its reads blocking as usual), or -1 with the
// reason in status (Io: "... is not a regular file (a FIFO) ...", or the system's error).
int openRegularFile(const std::string& path, ImageStatus& status);

// SHA-256 of bytes (OpenSSL's libcrypto).
Sha256 sha256(std::span<const std::uint8_t> bytes);

} // namespace kes::imaging
