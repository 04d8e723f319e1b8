#pragma once
// Bytes and folders the image tests share: sources of every chunk kind, whole-file reads, and
// a throwaway site folder holding an empty image store.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kes::imaging::testdata {

using Bytes = std::vector<std::uint8_t>;

// Incompressible bytes, the same for the same seed.
inline Bytes randomBytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(gen());
    return out;
}

// Text-like bytes: compress well but are not zero.
inline Bytes textBytes(std::size_t n) {
    static const char words[] = "partition boot sector cluster volume header ";
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(words[i % (sizeof words - 1)]);
    return out;
}

inline Bytes readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A temporary folder with an empty PQImages store in it, removed with everything in it.
struct StoreFolder {
    explicit StoreFolder(const std::string& prefix) {
        std::random_device seed;
        path = std::filesystem::temp_directory_path() /
               (prefix + std::to_string(::getpid()) + "-" + std::to_string(seed()));
        std::filesystem::create_directories(path / "PQImages");
    }
    ~StoreFolder() { std::filesystem::remove_all(path); }
    StoreFolder(const StoreFolder&) = delete;
    StoreFolder& operator=(const StoreFolder&) = delete;

    std::string store() const { return (path / "PQImages").string(); }
    std::set<std::string> storeFiles() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path / "PQImages"))
            names.insert(entry.path().filename().string());
        return names;
    }
    std::filesystem::path path;
};

} // namespace kes::imaging::testdata
