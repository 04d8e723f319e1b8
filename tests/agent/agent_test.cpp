// kestrane-agent as a process against a stand-in engine on loopback, with files as disks.
#include "fakeengine.h"

#include "imaging/cloneimage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kes::agenttest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace img = kes::imaging;

// One mebibyte, 1,048,576 bytes; every size, chunk size and expected byte count in these tests is
// built from it, so the expected numbers stay exact.
constexpr std::uint32_t kMiB = 1024 * 1024;

// A disk's worth of bytes: random stretches, text and zeros, so that the image holds every
// chunk kind.
Bytes makeSource(std::size_t size, std::uint64_t seed) {
    // The buffer starts all zero, so blocks the switch leaves alone are already the zero
    // stretches.
    Bytes out(size);
    // A seeded generator gives the same bytes for the same seed, so each test's disk contents are
    // repeatable.
    std::mt19937_64 gen(seed);
    static const char text[] = "system files, boot sector, user data, free space ";
    // Works in 1 MiB blocks, and the block index modulo 4 picks the kind: 0 random, 1 text, 2 and
    // 3 zeros. A 64 MiB source thus has 16 random, 16 text and 32 zero blocks.
    for (std::size_t at = 0; at < size; at += kMiB) {
        // The last block may be short: for 24 MiB + 12345 bytes the final block holds only 12345
        // bytes.
        const std::size_t n = std::min<std::size_t>(kMiB, size - at);
        switch ((at / kMiB) % 4) {
        case 0:
            for (std::size_t i = 0; i < n; i += 8) {
                const std::uint64_t v = gen();
                // Copies only the bytes left in the block, so a block whose length is not a
                // multiple of 8 takes just the leading bytes of the last random word; for 12345
                // bytes the final copy is 1 byte.
                std::memcpy(out.data() + at + i, &v, std::min<std::size_t>(8, n - i));
            }
            break;
        case 1:
            for (std::size_t i = 0; i < n; ++i)
                out[at + i] = static_cast<std::uint8_t>(text[(at + i) % (sizeof text - 1)]);
            break;
        default:
            break; // zeros
        }
    }
    return out;
}

// Renders n as 64 lowercase hex digits, zero-padded, so 7 becomes 63 zeros followed by 7; the
// buffer holds the 64 digits plus the null. Each run in a test uses its own n, and the engine
// keeps that run's script under this token.
std::string token(int n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", n);
    return buf;
}

// Twelve hex digits: a fixed prefix and n in four uppercase digits, so 1 gives 001122330001; 13
// bytes fit the 12 characters and the null.
std::string mac(int n) {
    char buf[13];
    std::snprintf(buf, sizeof buf, "00112233%04X", n);
    return buf;
}

// gtest builds a new fixture for every test, so each test gets its own temporary directory and its
// own FakeEngine.
class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the string's writable buffer
        // is passed; afterwards the string holds the created directory's path.
        std::string pattern = (fs::temp_directory_path() / "kes-agent-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // Removes everything the test wrote, image and disk files alike.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& name) const { return dir_ / name; }

    // Writes source as an image at the given chunk size, 4 MiB unless told otherwise, and returns
    // its path. EXPECT is used rather than ASSERT because gtest's ASSERT macros only compile in
    // functions returning void.
    std::string makeImage(const std::string& name, const Bytes& source,
                          std::uint32_t chunkSize = 4 * kMiB) {
        const std::string p = path(name).string();
        img::ImageWriter w;
        EXPECT_TRUE(w.create(p, source.size(), {chunkSize, 1}).ok());
        EXPECT_TRUE(w.write(source).ok());
        EXPECT_TRUE(w.finish().ok());
        return p;
    }

    // A file standing in for a disk, filled with one byte value. The 0xEE default is what later
    // tests look for to prove that an agent wrote nothing.
    std::string makeDisk(const std::string& name, std::size_t size, std::uint8_t fill = 0xEE) {
        writeFile(path(name), Bytes(size, fill));
        return path(name).string();
    }

    // Command line for agent run n: the engine's loopback port, the pin (the engine's own
    // fingerprint when none is given), token and MAC from n, then one --disk pair per disk. With
    // one disk the list has 13 entries and the timeout value sits at index 10, size minus 3, which
    // some tests overwrite.
    std::vector<std::string> agentArgs(int n, const std::vector<std::string>& disks,
                                       const std::string& fingerprint = {}) const {
        std::vector<std::string> a = {"--server",
                                      "127.0.0.1:" + std::to_string(engine_.port()),
                                      "--fingerprint",
                                      fingerprint.empty() ? engine_.fingerprint() : fingerprint,
                                      "--token",
                                      token(n),
                                      "--mac",
                                      mac(n),
                                      "--no-restart",
                                      "--timeout",
                                      "20"};
        for (const auto& d : disks) {
            a.push_back("--disk");
            a.push_back(d);
        }
        return a;
    }

    // fileSize is read from the image file as it is at call time, so the file must already exist
    // and must be in its final form.
    static json cloneJob(const std::string& serial, std::uint64_t diskSize,
                         const std::string& image, std::uint64_t sourceSize,
                         const std::string& script = "") {
        return {{"type", "clone"},
                {"disk", {{"serial", serial}, {"size", diskSize}}},
                {"restart", "restart"},
                {"env", json::object()},
                {"script", script},
                {"image",
                 {{"name", "CLONE001"},
                  {"fileSize", fs::file_size(image)},
                  {"sourceSize", sourceSize}}},
                {"steps", json::array()}};
    }

    fs::path dir_;
    FakeEngine engine_;
};

TEST_F(AgentTest, ClonesOneImageOntoThreeDisksAtOnce) {
    const std::size_t size = 64 * kMiB;
    // 64 MiB at the default 4 MiB chunk size, built once and shared by all three agents.
    const Bytes source = makeSource(size, 7);
    const std::string image = makeImage("CLONE001.PQI", source);
    // The script joins three environment values with '|' into the file named by ZCLI_OUT, so the
    // test can read back what environment the agent gave it.
    const std::string script = "printf '%s|%s|%s' \"$ZPRO_NAME\" \"$ZCLI_NAME\" "
                               "\"$KESTRANE_DISK\" > \"$ZCLI_OUT\"\n";
    std::vector<std::string> disks;
    for (int n = 1; n <= 3; ++n) {
        disks.push_back(makeDisk("disk" + std::to_string(n), size));
        EngineScript sc;
        // Each agent has its own serial, token and output file, so the three runs share only the
        // image and the engine.
        sc.job = cloneJob("SN" + std::to_string(n), size, image, size, script);
        sc.job["env"] = {{"ZPRO_NAME", "Office"},
                         {"ZCLI_NAME", "PC" + std::to_string(n)},
                         {"ZCLI_OUT", path("script" + std::to_string(n)).string()}};
        sc.imagePath = image;
        engine_.expect(token(n), sc);
    }
    // Sized up front so each thread assigns only its own element and the vector never reallocates
    // while the threads run.
    std::vector<AgentRun> runs(3);
    std::vector<std::thread> threads;
    for (int n = 1; n <= 3; ++n)
        threads.emplace_back([&, n] {
            runs[static_cast<std::size_t>(n - 1)] =
                runAgent(agentArgs(n, {disks[static_cast<std::size_t>(n - 1)] + ",serial=SN" +
                                       std::to_string(n) + ",model=Test Disk"}));
        });
    for (auto& t : threads)
        t.join();

    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const AgentRun& run = runs[static_cast<std::size_t>(n - 1)];
        EXPECT_EQ(run.exitCode, 0) << run.output;
        const EngineScript sc = engine_.script(token(n));
        EXPECT_EQ(sc.hello["mac"], mac(n));
        EXPECT_EQ(sc.hello["protocol"], 1);
        // Each agent was given one disk, so its hello must list exactly one, with the serial and
        // model taken from the --disk option.
        ASSERT_EQ(sc.hello["disks"].size(), 1u);
        EXPECT_EQ(sc.hello["disks"][0]["serial"], "SN" + std::to_string(n));
        EXPECT_EQ(sc.hello["disks"][0]["model"], "Test Disk");
        EXPECT_EQ(sc.hello["disks"][0]["size"], size);
        ASSERT_TRUE(sc.gotResult);
        EXPECT_EQ(sc.result["ok"], true) << sc.result.dump();
        EXPECT_EQ(sc.result["written"], size);
        EXPECT_EQ(sc.result["exitStatus"], 0);
        // Every disk must equal the source byte for byte.
        EXPECT_TRUE(readFile(disks[static_cast<std::size_t>(n - 1)]) == source);
        ASSERT_FALSE(sc.progress.empty());
        EXPECT_EQ(sc.progress.front()["step"], "Writing image");
        EXPECT_EQ(sc.progress.front()["total"], size);
        // Searches from the end for the last Writing image report, whose done count must have
        // reached the full size.
        const auto writing = std::find_if(sc.progress.rbegin(), sc.progress.rend(),
                                          [](auto& p) { return p["step"] == "Writing image"; });
        EXPECT_EQ((*writing)["done"], size);
        std::ifstream out(path("script" + std::to_string(n)));
        std::string line;
        std::getline(out, line);
        // KESTRANE_DISK must come out as the path given to --disk, not the serial.
        EXPECT_EQ(line,
                  "Office|PC" + std::to_string(n) + "|" + disks[static_cast<std::size_t>(n - 1)]);
    }
}

TEST_F(AgentTest, CapturedDiskDeploysIdenticallyElsewhere) {
    const std::size_t size = 24 * kMiB + 12345; // an uneven last chunk
    const Bytes donor = makeSource(size, 11);
    const std::string donorDisk = path("donor").string();
    writeFile(donorDisk, donor);
    EngineScript capture;
    capture.job = {{"type", "capture"},
                   {"disk", {{"serial", "DONOR"}, {"size", size}}},
                   {"restart", "none"},
                   {"env", json::object()},
                   {"script", ""},
                   {"capture", {{"name", "CLONE002"}, {"chunkSize", kMiB}, {"level", 1}}},
                   {"steps", json::array()}};
    // The engine stores the captured image here; the second half of the test then deploys the same
    // file.
    capture.captureInto = path("CLONE002.PQI").string();
    engine_.expect(token(1), capture);
    const AgentRun run = runAgent(agentArgs(1, {donorDisk + ",serial=DONOR"}));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const EngineScript captured = engine_.script(token(1));
    EXPECT_EQ(captured.captureError, "");
    // 24 MiB + 12345 bytes in 1 MiB chunks is 24 full chunks and one of 12345 bytes: 25.
    EXPECT_EQ(captured.capturedChunks, 25u);
    EXPECT_EQ(captured.result["ok"], true);
    EXPECT_TRUE(readFile(donorDisk) == donor); // capture only reads
    ASSERT_TRUE(img::checkImage(capture.captureInto, true).ok());

    const std::string target = makeDisk("target", size);
    EngineScript deploy;
    // The target starts as the 0xEE fill, so a match with the donor shows the whole image arrived,
    // the short last chunk included.
    deploy.job = cloneJob("TARGET", size, capture.captureInto, size);
    deploy.imagePath = capture.captureInto;
    engine_.expect(token(2), deploy);
    const AgentRun run2 = runAgent(agentArgs(2, {target + ",serial=TARGET"}));
    EXPECT_EQ(run2.exitCode, 0) << run2.output;
    EXPECT_TRUE(readFile(target) == donor);
}

TEST_F(AgentTest, DisposalOverwritesEveryByteWithTheLastPassAndReadsBack) {
    const std::size_t size = 9 * kMiB + 333; // the pattern does not divide it
    const std::string disk = makeDisk("old", size, 0);
    // The disk is given makeSource data rather than a uniform fill, so any byte the passes missed
    // shows up in the count below.
    writeFile(disk, makeSource(size, 3));
    // Three passes: random data with Verify, byte FF without, and the pattern A55A01 with Verify.
    // Lines end in CRLF and one is a semicolon line.
    const std::string patternText = "; three passes\r\nVersion=1\r\nSanitize=Yes\r\n"
                                    "Pass=Random Verify\r\nPass=Byte FF\r\n"
                                    "Pass=Pattern A55A01 Verify\r\n";
    EngineScript sc;
    sc.job = {{"type", "dispose"},     {"disk", {{"serial", "OLD"}, {"size", size}}},
              {"restart", "poweroff"}, {"env", json::object()},
              {"script", ""},          {"pattern", patternText},
              {"steps", json::array()}};
    engine_.expect(token(1), sc);
    const AgentRun run = runAgent(agentArgs(1, {disk + ",serial=OLD"}));
    ASSERT_EQ(run.exitCode, 0) << run.output;

    const Bytes after = readFile(disk);
    ASSERT_EQ(after.size(), size);
    // The three bytes of the last pass's pattern, as written in the pattern text. Byte i must
    // equal pattern[i % 3], so the pattern is laid from offset 0 of the disk onward.
    const std::uint8_t pattern[] = {0xA5, 0x5A, 0x01};
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < size; ++i)
        wrong += after[i] != pattern[i % 3];
    EXPECT_EQ(wrong, 0u);

    const EngineScript done = engine_.script(token(1));
    EXPECT_EQ(done.result["ok"], true);
    // A file has no sanitize command of its own: the passes ran, and the record says why.
    EXPECT_EQ(done.result["disposal"],
              (json{{"method", "overwrite"},
                    {"passes", 3},
                    {"passesPlanned", 3},
                    {"bytes", size},
                    {"verified", true},
                    {"verification", "full read-back"},
                    {"disk",
                     {{"device", disk},
                      {"model", ""},
                      {"serial", "OLD"},
                      {"size", size},
                      {"interface", "file"}}},
                    {"drive", "The disk offers no sanitize command (it is no drive)."}}));
    // Each of the three passes wrote the whole disk, so written is three times its size.
    EXPECT_EQ(done.result["written"], 3 * size);
    // Reported pass by pass, verification included.
    std::vector<std::string> steps;
    for (const json& p : done.progress)
        if (steps.empty() || steps.back() != p["step"]) steps.push_back(p["step"]);
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0], "Overwriting (Pass 1 of 3: random data)");
    EXPECT_EQ(steps[1], "Verifying (Pass 1 of 3: random data)");
    EXPECT_EQ(steps[2], "Overwriting (Pass 2 of 3: bytes FF)");
    EXPECT_EQ(steps[4], "Verifying (Pass 3 of 3: a pattern)");
    EXPECT_EQ(done.progress.back()["pass"], 3);
    EXPECT_EQ(done.progress.back()["passes"], 3);
    EXPECT_EQ(done.progress.back()["done"], size);
}

TEST_F(AgentTest, ACorruptedChunkStopsTheCloneAndSaysHowMuchWasWritten) {
    const std::size_t size = 16 * kMiB;
    const Bytes source = makeSource(size, 5);
    // 16 MiB at a 1 MiB chunk size gives 16 chunks, numbered from 0.
    const std::string image = makeImage("CLONE001.PQI", source, kMiB);
    // Damage the stored bytes of chunk 5 (a text chunk: 5 % 4 == 1).
    img::ImageReader reader;
    // The image must open before it is damaged, so a later failure can only come from the damage.
    ASSERT_TRUE(reader.open(image).ok());
    Bytes file = readFile(image);
    std::uint64_t offset = 0;
    // Assembles a 64-bit value, least significant byte first, from the eight bytes starting at 128
    // + 5*64 + 8 = 456.
    for (int i = 0; i < 8; ++i)
        offset |= std::uint64_t{file[128 + 5 * 64 + 8 + static_cast<std::size_t>(i)]} << (8 * i);
    // Inverts every bit of the byte 26 past that value; the file keeps its length when written
    // back.
    file[offset + 16 + 10] ^= 0xFF;
    writeFile(image, file);

    const std::string disk = makeDisk("disk", size);
    EngineScript sc;
    sc.job = cloneJob("SN", size, image, size);
    sc.imagePath = image;
    engine_.expect(token(1), sc);
    const AgentRun run = runAgent(agentArgs(1, {disk + ",serial=SN"}));
    // The agent ends with 1 and still sends a result, where the connection failures further down
    // end with 2.
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const EngineScript done = engine_.script(token(1));
    ASSERT_TRUE(done.gotResult);
    EXPECT_EQ(done.result["ok"], false);
    // Chunks 0 to 4 went on before chunk 5 failed: 5 MiB.
    EXPECT_EQ(done.result["written"], 5 * kMiB);
    const std::string error = done.result["error"];
    EXPECT_NE(error.find("Chunk 5"), std::string::npos) << error;
    EXPECT_NE(error.find(std::to_string(5 * kMiB) + " bytes had been written"), std::string::npos)
        << error;
    const Bytes after = readFile(disk);
    // The first 5 MiB match the source and everything after still holds the 0xEE fill, so nothing
    // of the damaged chunk or beyond reached the disk.
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 5 * kMiB, source.begin()));
    EXPECT_TRUE(std::all_of(after.begin() + 5 * kMiB, after.end(),
                            [](std::uint8_t b) { return b == 0xEE; }));
}

// Every refusal leaves the disk as it was.
TEST_F(AgentTest, RefusalsWriteNothing) {
    const std::size_t size = 4 * kMiB;
    const Bytes source = makeSource(size, 9);
    const std::string good = makeImage("GOOD.PQI", source, kMiB);
    Bytes bytes = readFile(good);
    // Flips one bit of byte 130, which the label places inside the table.
    bytes[130] ^= 1; // inside the table
    writeFile(path("BADTABLE.PQI"), bytes);
    // Reread so the header copy carries only its own damage and not the table's.
    bytes = readFile(good);
    bytes[20] ^= 1; // a header field
    writeFile(path("BADHEADER.PQI"), bytes);
    // As long as the good image, but every byte is 'x'.
    writeFile(path("OTHER.PQI"), Bytes(bytes.size(), 'x'));

    // Each case starts from a good clone job and changes one thing. A non-empty pin replaces the
    // fingerprint, and result says whether the engine should receive a RESULT at all.
    const struct {
        const char* name;
        std::function<void(EngineScript&)> setUp;
        std::string pin; // empty: the engine's own
        int exitCode;
        bool result;          // a RESULT is expected
        const char* errorHas; // in the RESULT's error
    } cases[] = {
        {"serial not in the inventory", [&](EngineScript& s) { s.job["disk"]["serial"] = "OTHER"; },
         "", 1, true, "no disk with serial \"OTHER\""},
        {"size not the disk's", [&](EngineScript& s) { s.job["disk"]["size"] = size + 512; }, "", 1,
         true, "no disk with serial"},
        {"damaged table",
         [&](EngineScript& s) {
             s.imagePath = path("BADTABLE.PQI").string();
             // The job is rebuilt because cloneJob takes fileSize from the file at this path.
             s.job = cloneJob("SN", size, s.imagePath, size);
         },
         "", 1, true, "chunk table"},
        {"damaged header",
         [&](EngineScript& s) {
             s.imagePath = path("BADHEADER.PQI").string();
             s.job = cloneJob("SN", size, s.imagePath, size);
         },
         "", 1, true, "header"},
        {"not an image",
         [&](EngineScript& s) {
             s.imagePath = path("OTHER.PQI").string();
             s.job = cloneJob("SN", size, s.imagePath, size);
         },
         "", 1, true, "not a Kestrane clone image"},
        {"image larger than the disk",
         [&](EngineScript& s) { s.job["image"]["sourceSize"] = size + 1; }, "", 1, true,
         "does not fit"},
        {"a step that must fail",
         [&](EngineScript& s) {
             // The first step is skipped and the second must fail; the error names the failing
             // step, and the skip is checked after the loop under token 7, this case's number.
             s.job["steps"] = {{{"name", "Power-restore script"}, {"action", "skip"}},
                               {{"name", "DOS flash levels"}, {"action", "fail"}}};
         },
         "", 1, true, "\"DOS flash levels\""},
        {"a disposal pattern that is not valid",
         [&](EngineScript& s) {
             // A dispose job takes no image.
             s.imagePath.clear();
             s.job["type"] = "dispose";
             s.job["pattern"] = "Version=1\nPass=Byte XYZ\n";
         },
         "", 1, true, "pattern is not valid"},
        {"token refused by the engine", [&](EngineScript& s) { s.refuse = "token already used"; },
         "", 2, false, ""},
        {"certificate not the pinned one", [](EngineScript&) {}, std::string(64, 'a'), 2, false,
         ""},
    };
    // Numbers the cases from 1; n chooses the disk file, token and MAC, so the seventh case's
    // script is found under token(7).
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ++n;
        const std::string disk = makeDisk("disk" + std::to_string(n), size);
        EngineScript sc;
        sc.job = cloneJob("SN", size, good, size);
        sc.imagePath = good;
        k.setUp(sc);
        engine_.expect(token(n), sc);
        // Counted before the run, so a run against a pin that does not match can be shown to have
        // sent no hello.
        const int hellosBefore = engine_.helloCount();
        const AgentRun run = runAgent(agentArgs(n, {disk + ",serial=SN"}, k.pin));
        EXPECT_EQ(run.exitCode, k.exitCode) << run.output;
        const EngineScript done = engine_.script(token(n));
        EXPECT_EQ(done.gotResult, k.result);
        if (k.result) {
            EXPECT_EQ(done.result["ok"], false);
            // Every refusal that reports must report zero bytes written.
            EXPECT_EQ(done.result["written"], 0);
            const std::string error = done.result["error"];
            EXPECT_NE(error.find(k.errorHas), std::string::npos) << error;
        }
        if (!k.pin.empty()) {
            // Nothing was sent over a connection to the wrong server.
            EXPECT_EQ(engine_.helloCount(), hellosBefore);
        }
        // Whatever the outcome, the disk must still hold nothing but the 0xEE fill.
        const Bytes after = readFile(disk);
        EXPECT_TRUE(
            std::all_of(after.begin(), after.end(), [](std::uint8_t b) { return b == 0xEE; }));
    }
    // The seventh case, the step that must fail, records the skipped step in its result.
    EXPECT_EQ(engine_.script(token(7)).result["skipped"], json::array({"Power-restore script"}));
}

// A frame the agent cannot take ends the connection: the agent sends nothing more, writes
// nothing, and ends with status 2.
TEST_F(AgentTest, AFrameThatIsNotValidEndsTheConnection) {
    // Builds a raw frame: a 4-byte big-endian length, a type byte, then the payload. Where the
    // length is meant to be right it is the payload size plus one, e.g. 6 for the five-byte
    // payload of the unparsable case, so the length counts the type byte.
    const auto frame = [](std::uint32_t length, std::uint8_t type, const std::string& payload) {
        Bytes b(5 + payload.size());
        for (int i = 0; i < 4; ++i)
            b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        b[4] = type;
        std::copy(payload.begin(), payload.end(), b.begin() + 5);
        return b;
    };
    const std::size_t size = kMiB;
    const std::string good =
        cloneJob("SN", size, makeImage("GOOD.PQI", makeSource(size, 1)), size).dump();
    const struct {
        const char* name;
        Bytes raw;
    } cases[] = {
        {"unknown type", frame(static_cast<std::uint32_t>(good.size() + 1), 0x7F, good)},
        {"length 0", frame(0, 0x02, "")},
        {"longer than the largest frame", frame(64u * kMiB + 4097, 0x02, good)},
        {"JSON that does not parse", frame(6, 0x02, "{\"typ")},
        {"a JOB that is no object", frame(3, 0x02, "[]")},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ++n;
        const std::string disk = makeDisk("disk" + std::to_string(n), size);
        EngineScript sc;
        // The engine answers the hello with these raw bytes instead of a job.
        sc.rawReply = k.raw;
        engine_.expect(token(n), sc);
        std::vector<std::string> args = agentArgs(n, {disk + ",serial=SN"});
        // With one disk, index size minus 3 holds the timeout value; raising it to 30 s makes the
        // 15 s bound below show the agent quit at once rather than waiting out its timeout.
        args[args.size() - 3] = "30"; // --timeout 30: the agent must not wait for more bytes
        const auto start = std::chrono::steady_clock::now();
        const AgentRun run = runAgent(args);
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        // The server counts until the agent hangs up: it must have hung up, and said nothing.
        for (int wait = 0; wait < 100 && engine_.script(token(n)).framesAfterRaw < 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The count must be zero: the agent sent no frame after the raw reply before hanging up.
        EXPECT_EQ(engine_.script(token(n)).framesAfterRaw, 0);
        const Bytes after = readFile(disk);
        EXPECT_TRUE(
            std::all_of(after.begin(), after.end(), [](std::uint8_t b) { return b == 0xEE; }));
    }
}

TEST_F(AgentTest, ARunningScriptStillReportsProgress) {
    const std::string disk = makeDisk("disk", kMiB);
    EngineScript sc;
    // The script runs for about three seconds and writes nothing, so progress reports are the only
    // sign of life during it.
    sc.job = {{"type", "install"},     {"disk", {{"serial", "SN"}, {"size", kMiB}}},
              {"restart", "none"},     {"env", json::object()},
              {"script", "sleep 3\n"}, {"steps", json::array()}};
    engine_.expect(token(1), sc);
    const AgentRun run = runAgent(agentArgs(1, {disk + ",serial=SN"}));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const EngineScript done = engine_.script(token(1));
    // At least once a second over three seconds (reports go out every half second).
    EXPECT_GE(done.progress.size(), 3u);
    // Every report names the script step, since the job has no other step.
    for (const json& p : done.progress)
        EXPECT_EQ(p["step"], "Running the customization script");
}

TEST_F(AgentTest, InstallRunsTheScriptWithTheParametersAndReportsItsStatus) {
    // A nonzero status makes ok false and the agent exit with 1. 137 for kill -9 is 128 + 9, the
    // shell's status for a process ended by signal 9.
    const struct {
        const char* script;
        int status;
        int exitCode;
    } cases[] = {
        {"test \"$ZPRO_LOCALE\" = de_DE && test \"$ZCLI_PORT\" = 8080\n", 0, 0},
        {"exit 3\n", 3, 1},
        {"kill -9 $$\n", 137, 1},
    };
    const std::string disk = makeDisk("disk", kMiB);
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.script);
        ++n;
        EngineScript sc;
        // The env values become environment variables of the script; the first case's script
        // checks both and exits 0 only when they match.
        sc.job = {{"type", "install"},  {"disk", {{"serial", "SN"}, {"size", kMiB}}},
                  {"restart", "none"},  {"env", {{"ZPRO_LOCALE", "de_DE"}, {"ZCLI_PORT", "8080"}}},
                  {"script", k.script}, {"steps", json::array()}};
        engine_.expect(token(n), sc);
        const AgentRun run = runAgent(agentArgs(n, {disk + ",serial=SN"}));
        EXPECT_EQ(run.exitCode, k.exitCode) << run.output;
        const EngineScript done = engine_.script(token(n));
        EXPECT_EQ(done.result["exitStatus"], k.status) << done.result.dump();
        EXPECT_EQ(done.result["ok"], k.status == 0);
    }
}

// The engine going away in the middle of an image: the agent ends with status 2, in bounded
// time, whether the connection is closed or just falls silent.
TEST_F(AgentTest, AnEngineThatGoesAwayHalfWayEndsTheAgent) {
    const std::size_t size = 16 * kMiB;
    const std::string image = makeImage("CLONE001.PQI", makeSource(size, 2), kMiB);
    // The first run has the connection closed, the second has it fall silent; each uses its own
    // token and disk.
    for (const bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "silent" : "closed");
        const int n = stall ? 2 : 1;
        EngineScript sc;
        sc.job = cloneJob("SN", size, image, size);
        sc.imagePath = image;
        // The engine stops sending once half the image file's bytes have gone out.
        sc.cutAfter = fs::file_size(image) / 2;
        sc.stallAfterCut = stall;
        engine_.expect(token(n), sc);
        const std::string disk = makeDisk("disk" + std::to_string(n), size);
        std::vector<std::string> args = agentArgs(n, {disk + ",serial=SN"});
        // With a 2 s timeout the silent case has to end well inside the 15 s bound checked below.
        args[args.size() - 3] = "2"; // --timeout 2
        const auto start = std::chrono::steady_clock::now();
        const AgentRun run = runAgent(args, 30);
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        // In neither case may a RESULT reach the engine.
        EXPECT_FALSE(engine_.script(token(n)).gotResult);
    }
}

} // namespace
} // namespace kes::agenttest
