/*
 * Exercises CodeList, which turns sectioned text of "[category]" headers and "CODE=description"
 * lines into per-category entry lists, and builtInData, which returns data bundled with the
 * program. The built-in list is checked for shape and one known entry. Damaged texts, each one
 * step away from a small good list, must all be refused. A tolerant but well-formed text shows how
 * headers, spacing, line ends, repeats and case are handled, and load reads the same format from a
 * file path.
 */
#include "localengine/store/codelist.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace kes {
namespace {

// Category names the tests look up; the good lists in the parse tests need both sections.
const QString kNetwork = QStringLiteral("Network card");
const QString kVideo = QStringLiteral("Video chip");

TEST(BuiltInCodeList, ParsesWithBothCategoriesOfWellFormedEntries) {
    const auto list = CodeList::parse(CodeList::builtIn());
    ASSERT_TRUE(list);
    // Eight upper-case hex digits, the same shape the parser demands, since a lower-case or
    // seven-digit code is refused below.
    const QRegularExpression code(QStringLiteral("^[0-9A-F]{8}$"));
    for (const QString& name : {kNetwork, kVideo}) {
        const auto* entries = list->category(name);
        ASSERT_NE(entries, nullptr) << qPrintable(name);
        EXPECT_GE(entries->size(), 10u) << qPrintable(name);
        // Reset for each category, so a code may appear once in each category but not twice within
        // one.
        QStringList seen;
        for (const CodeEntry& e : *entries) {
            EXPECT_TRUE(code.match(e.code).hasMatch()) << qPrintable(e.code);
            EXPECT_FALSE(e.description.trimmed().isEmpty()) << qPrintable(e.code);
            EXPECT_FALSE(seen.contains(e.code)) << "listed twice: " << qPrintable(e.code);
            seen << e.code;
        }
    }
    // describe finds the code within the named category and returns its description.
    EXPECT_EQ(list->describe(kNetwork, QStringLiteral("8086100E")),
              QStringLiteral("Intel Corporation 82540EM Gigabit Ethernet Controller"));
}

TEST(BuiltInCodeList, ScriptsAreBuiltInBesideTheList) {
    EXPECT_FALSE(builtInData(QStringLiteral("defaults/restorenew.mns")).isEmpty());
    // An unknown name yields a null array, which is stronger than merely empty.
    EXPECT_TRUE(builtInData(QStringLiteral("defaults/none.mns")).isNull());
}

// Each damaged list differs from a good one in one way.
TEST(CodeListParse, DamagedListsAreRefused) {
    // These two sections parse together, so each case below fails because of its one difference
    // alone.
    const QByteArray video = "[Video chip]\n1A032000=ASPEED Graphics Family\n";
    const QByteArray network = "[Network card]\n8086100E=Intel NIC\n";
    // A list of both categories whose network section is the text given.
    auto withVideo = [&](const QByteArray& networkSection) { return networkSection + video; };
    const struct {
        const char* what;
        QByteArray text;
    } cases[] = {
        {"empty", ""},
        {"comments and headers only", "; list\n[Network card]\n[Video chip]\n"},
        {"network section only", network},
        {"video section only", video},
        {"video header without entries", network + "[Video chip]\n"},
        {"network header without entries", "[Network card]\n" + video},
        {"video entries under another name", network + "[Video]\n1A032000=ASPEED\n"},
        {"cut inside the video header", network + "[Video ch"},
        {"cut inside a code", network + video + "10DE06"},
        {"entry before any header", "8086100E=Intel NIC\n" + network + video},
        {"code of seven digits", withVideo("[Network card]\n8086100=Intel NIC\n")},
        {"code of nine digits", withVideo("[Network card]\n8086100E0=Intel NIC\n")},
        {"lower-case code", withVideo("[Network card]\n8086100e=Intel NIC\n")},
        {"code not hexadecimal", withVideo("[Network card]\n8086100G=Intel NIC\n")},
        {"garbage line", withVideo(network + "not an entry\n")},
        {"entry without description", withVideo("[Network card]\n8086100E=\n")},
        {"header without name", "[]\n8086100E=Intel NIC\n" + network + video},
        {"header not closed", withVideo("[Network card\n8086100E=Intel NIC\n")},
        {"text after a header", withVideo("[Network card] x\n8086100E=Intel NIC\n")},
        {"NUL in a description",
         withVideo(QByteArray("[Network card]\n8086100E=Intel") + '\0' + "NIC\n")},
        {"control byte in a description", withVideo("[Network card]\n8086100E=Intel\x01NIC\n")},
    };
    // Guards the cases: if the base list stopped parsing, every refusal would pass for the wrong
    // reason.
    ASSERT_TRUE(CodeList::parse(network + video)) << "the good list the cases are made from";
    for (const auto& c : cases)
        EXPECT_FALSE(CodeList::parse(c.text)) << c.what;
}

TEST(CodeListParse, KeepsFileOrderAndGathersRepeatedCategories) {
    // Carries a comment line, blank line, CRLF ends, spaces and a tab around headers, codes and
    // '=', the byte 0xC9 (read as É), a category repeated in other case, and a header with no
    // entries.
    const QByteArray text = "; adapters\r\n"
                            "\r\n"
                            "  [ Network card ]  \r\n"
                            "8086100E = Intel 82540EM \r\n"
                            "[Video chip]\r\n"
                            "\t102B0522=Matrox G200e\r\n"
                            "[network CARD]\r\n"
                            "10EC8139=Realtek \xC9tendu\r\n"
                            "8086100E=second spelling\r\n"
                            "[Empty]\r\n";
    const auto list = CodeList::parse(text);
    ASSERT_TRUE(list);
    const auto* network = list->category(QStringLiteral("NETWORK card"));
    ASSERT_NE(network, nullptr);
    // Three, not two: both "network" sections are gathered in file order and the repeated 8086100E
    // is kept as its own entry.
    ASSERT_EQ(network->size(), 3u);
    EXPECT_EQ((*network)[0].code, QStringLiteral("8086100E"));
    EXPECT_EQ((*network)[0].description, QStringLiteral("Intel 82540EM"));
    EXPECT_EQ((*network)[1].description, QStringLiteral("Realtek \u00C9tendu"));
    // A header without entries still makes a category, present but empty, unlike a name never
    // seen, which gives nullptr.
    ASSERT_NE(list->category(QStringLiteral("empty")), nullptr);
    EXPECT_TRUE(list->category(QStringLiteral("empty"))->empty());
    EXPECT_EQ(list->category(QStringLiteral("Sound card")), nullptr);

    // The first entry of a code counts; codes and categories compare without regard to case.
    EXPECT_EQ(list->describe(QStringLiteral("network card"), QStringLiteral("8086100e")),
              QStringLiteral("Intel 82540EM"));
    EXPECT_EQ(list->describe(QStringLiteral("VIDEO CHIP"), QStringLiteral("102B0522")),
              QStringLiteral("Matrox G200e"));
    // A code listed only under another category is not found, and lookup failures return an empty
    // string rather than an error.
    EXPECT_TRUE(list->describe(kVideo, QStringLiteral("8086100E")).isEmpty());
    EXPECT_TRUE(list->describe(QStringLiteral("Sound card"), QStringLiteral("8086100E")).isEmpty());
}

TEST(CodeListLoad, ReadsAFileAndRefusesAMissingOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("ZBCODE.LST"));
    // Loading a path that does not exist yet is refused.
    EXPECT_FALSE(CodeList::load(path));

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Network card]\n8086100E=Intel NIC\n[Video chip]\n1A032000=ASPEED Graphics "
               "Family\n");
    // Closing flushes the bytes so load sees the whole file.
    file.close();
    const auto list = CodeList::load(path);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->describe(kVideo, QStringLiteral("1A032000")),
              QStringLiteral("ASPEED Graphics Family"));
}

} // namespace
} // namespace kes
