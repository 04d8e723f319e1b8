// Reads arbitrary bytes as an image arriving over the network, fed to the stream reader in
// pieces whose size the input's last byte chooses. The stream reader must agree with the file
// reader on the same bytes: it accepts exactly the files the file reader accepts with every
// chunk, and hands out the same bytes, chunk by chunk in order; and it never hands out a
// chunk before the header and the whole table were checked.
#include "fuzzcheck.h"
#include "imaging/cloneimage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace img = kes::imaging;

const std::string& scratch() {
    static const std::string path = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "kes-fuzz-XXXXXX").string();
        if (!::mkdtemp(dir.data())) std::abort();
        return dir + "/image.pqi";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t piece = size ? 1 + std::size_t{data[size - 1]} * 97 : 1;

    std::vector<std::uint8_t> streamed;
    std::uint64_t chunks = 0;
    img::ImageStreamReader reader("fuzz", 0);
    const auto sink = [&](const img::ImageChunk& c) {
        KES_FUZZ_CHECK(reader.tableChecked());
        KES_FUZZ_CHECK(c.index == chunks);
        const img::ImageInfo& info = reader.info();
        const std::uint64_t start = c.index * info.chunkSize;
        KES_FUZZ_CHECK(start < info.sourceSize);
        KES_FUZZ_CHECK(c.bytes.size() ==
                       std::min<std::uint64_t>(info.chunkSize, info.sourceSize - start));
        streamed.insert(streamed.end(), c.bytes.begin(), c.bytes.end());
        ++chunks;
        return img::ImageStatus{};
    };
    img::ImageStatus st;
    for (std::size_t at = 0; at < size && st; at += piece)
        st = reader.feed({data + at, std::min(piece, size - at)}, sink);
    if (st) st = reader.finish();
    KES_FUZZ_CHECK(reader.bytesFed() <= size);

    // The file reader over the same bytes.
    const std::string& path = scratch();
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    KES_FUZZ_CHECK(fd >= 0);
    KES_FUZZ_CHECK(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);
    img::ImageReader file;
    img::ImageStatus fileStatus = file.open(path);
    const img::ImageError openError = fileStatus.error;
    std::vector<std::uint8_t> read;
    img::ImageChunk c;
    while (fileStatus && !file.atEnd()) {
        fileStatus = file.next(c);
        if (fileStatus) read.insert(read.end(), c.bytes.begin(), c.bytes.end());
    }

    KES_FUZZ_CHECK(st.ok() == fileStatus.ok());
    // A header or a table the file reader refuses lets no chunk out of the stream reader
    // either (only a file's length it cannot know before the end).
    if (openError != img::ImageError::None && openError != img::ImageError::Truncated &&
        openError != img::ImageError::TrailingData)
        KES_FUZZ_CHECK(chunks == 0);
    if (st.ok()) {
        KES_FUZZ_CHECK(chunks == reader.info().chunkCount);
        KES_FUZZ_CHECK(streamed.size() == reader.info().sourceSize);
    }
    // What came out before any failure is what the file reader reads at the same place.
    KES_FUZZ_CHECK(streamed.size() <= read.size() || !fileStatus.ok());
    const std::size_t common = std::min(streamed.size(), read.size());
    KES_FUZZ_CHECK(std::equal(
        streamed.begin(), streamed.begin() + static_cast<std::ptrdiff_t>(common), read.begin()));
    return 0;
}
