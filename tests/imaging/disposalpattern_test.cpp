/*
 * Tests the disposal pattern parser on three kinds of input: the built-in levels and their file
 * names, valid texts in every spelling the parser accepts, and malformed texts that must fail at a
 * stated line. Plans are compared whole. A plan holds the sanitize flag and the passes, plus a
 * third flag set only by the required case. Each pass is a kind, its bytes and a verify flag,
 * built through the byte and random helpers.
 */
#include "imaging/disposalpattern.h"

#include <gtest/gtest.h>

#include <string>

namespace kes::imaging {
namespace {

// A pass writing one byte value, with an optional read-back.
DisposalPass byte(std::uint8_t b, bool verify = false) {
    return {PassKind::Byte, {b}, verify};
}
// A random pass carries no bytes.
DisposalPass random(bool verify = false) {
    return {PassKind::Random, {}, verify};
}

// The provisioned files say what the engine's notes say they do.
TEST(DisposalPattern, BuiltInLevelsParseToTheirPasses) {
    const struct {
        DisposalLevel level;
        const char* file;
        DisposalPlan plan;
    } levels[] = {
        {DisposalLevel::Quick, "ZBSCRUBL.GTF", {false, {byte(0x00)}}},
        {DisposalLevel::Medium, "ZBSCRUBM.GTF", {false, {random(true)}}},
        {DisposalLevel::High, "ZBSCRUBH.GTF", {true, {random(true), byte(0x00, true)}}},
    };
    for (const auto& l : levels) {
        SCOPED_TRACE(l.file);
        EXPECT_STREQ(disposalFileName(l.level), l.file);
        const DisposalParse p = parseDisposalPattern(builtInDisposalPattern(l.level));
        ASSERT_TRUE(p.ok) << p.line << ": " << p.message;
        EXPECT_EQ(p.plan, l.plan);
    }
}

TEST(DisposalPattern, ValidFilesInTheirSpellings) {
    // A last line without a line break still counts. Keys, values and kinds match in any case, and
    // both ";" and "#" start comments. Spaces, tabs and CR around keys, values and words are
    // dropped. Patterns take two hex digits per byte, from 1 up to 32 bytes, and sixteen passes
    // are accepted.
    const struct {
        const char* name;
        const char* text;
        DisposalPlan plan;
    } cases[] = {
        {"minimal, no final line break", "Version=1\nPass=Byte FF", {false, {byte(0xff)}}},
        {"comments, blanks, CRLF and case",
         "\r\n; header\r\n  # another comment\r\nversion = 1\r\n\tSANITIZE=yes \r\n"
         "pass =  random   verify\r\n",
         {true, {random(true)}}},
        // Required: the drive's own erase or nothing; the passes stay in the file but the
        // plan says they are not to stand in for the drive.
        {"the drive's own erase required",
         "Version=1\nSanitize=required\nPass=Random Verify\n",
         {true, {random(true)}, true}},
        {"patterns of one and several bytes",
         "Version=1\nSanitize=No\nPass=Pattern 55aa\nPass=Pattern 92 \nPass=Pattern "
         "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20 Verify\n",
         {false,
          {{PassKind::Pattern, {0x55, 0xaa}, false},
           {PassKind::Pattern, {0x92}, false},
           {PassKind::Pattern,
            {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32},
            true}}}},
        {"sixteen passes",
         "Version=1\n"
         "Pass=Random\nPass=Random\nPass=Random\nPass=Random\nPass=Random\nPass=Random\n"
         "Pass=Random\nPass=Random\nPass=Random\nPass=Random\nPass=Random\nPass=Random\n"
         "Pass=Random\nPass=Random\nPass=Random\nPass=Byte 00 verify\n",
         {false,
          [] {
              std::vector<DisposalPass> p(15, random());
              p.push_back(byte(0, true));
              return p;
          }()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DisposalParse p = parseDisposalPattern(c.text);
        ASSERT_TRUE(p.ok) << p.line << ": " << p.message;
        EXPECT_EQ(p.plan, c.plan);
    }
}

TEST(DisposalPattern, MalformedFilesAreRefusedAtTheirLine) {
    std::string seventeen = "Version=1\n";
    for (int i = 0; i < 17; ++i)
        seventeen += "Pass=Random\n";
    const struct {
        const char* name;
        std::string text;
        int line; // 0: the file as a whole
    } cases[] = {
        {"empty", "", 0},
        {"comments only", "; nothing\n", 0},
        {"no passes", "Version=1\nSanitize=Yes\n", 0},
        {"no version", "Pass=Random\n", 1},
        {"version after a pass", "Sanitize=No\nVersion=1\n", 1},
        {"unknown version", "Version=2\nPass=Random\n", 1},
        {"version twice", "Version=1\nVersion=1\nPass=Random\n", 2},
        {"sanitize twice", "Version=1\nSanitize=No\nSanitize=Yes\nPass=Random\n", 3},
        {"sanitize neither yes nor no", "Version=1\nSanitize=Maybe\nPass=Random\n", 2},
        {"required twice", "Version=1\nSanitize=Required\nSanitize=Required\nPass=Random\n", 3},
        {"required without passes", "Version=1\nSanitize=Required\n", 0},
        {"unknown key", "Version=1\nPasses=2\nPass=Random\n", 2},
        {"no equals sign", "Version=1\nPass Random\n", 2},
        {"empty pass", "Version=1\nPass=\n", 2},
        {"unknown pass kind", "Version=1\nPass=Zeroes\n", 2},
        {"byte without value", "Version=1\nPass=Byte\n", 2},
        {"byte of three digits", "Version=1\nPass=Byte 100\n", 2},
        {"byte not hexadecimal", "Version=1\nPass=Byte 0G\n", 2},
        {"pattern of odd length", "Version=1\nPass=Pattern 55A\n", 2},
        {"pattern too long",
         "Version=1\nPass=Pattern "
         "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021\n",
         2},
        {"word after verify", "Version=1\nPass=Random Verify Twice\n", 2},
        {"random with a value", "Version=1\nPass=Random 00\n", 2},
        {"seventeen passes", seventeen, 18},
        {"control character", std::string("Version=1\nPass=Ran\0dom\n", 22), 2},
        {"not ASCII", "Version=1\nPass=Byte 00\n; caf\xC3\xA9\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DisposalParse p = parseDisposalPattern(c.text);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.line, c.line) << p.message;
        EXPECT_FALSE(p.message.empty());
        // A refused text leaves no passes in the plan.
        EXPECT_TRUE(p.plan.passes.empty());
    }
}

} // namespace
} // namespace kes::imaging
