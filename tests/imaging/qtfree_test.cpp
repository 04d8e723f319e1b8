#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The deployment agent is a static program without Qt and builds imaging/ on its own: the
// folder may include the standard library, zstd, OpenSSL, the system's headers and itself,
// nothing of Kestrane's Qt libraries.
TEST(ImagingFolder, IncludesNothingOfQtOrTheOtherLibraries) {
    const fs::path folder = fs::path(KES_SOURCE_DIR) / "imaging";
    int files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp") continue;
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            const auto at = line.find("#include");
            if (at == std::string::npos) continue;
            const std::string what = line.substr(at + 8);
            const auto open = what.find_first_of("<\"");
            ASSERT_NE(open, std::string::npos) << entry.path() << ":" << n;
            const std::string name = what.substr(open + 1);
            const bool ok = what[open] == '"'
                                ? name.rfind("imaging/", 0) == 0
                                : name.rfind('Q', 0) != 0 && name.rfind("qt", 0) != 0 &&
                                      name.rfind("gtest", 0) != 0;
            EXPECT_TRUE(ok) << entry.path().filename() << ":" << n << ": " << line;
        }
    }
    EXPECT_GE(files, 4);
}

} // namespace
