/*
 * Tests IniFile, profileInt and ReadSectionValue against real files in a temporary folder, with
 * each case written to a file of its own. Reading folds the case of section and key names, trims
 * blanks, removes one wrapping pair of quotes and decodes values as Windows-1252; the first
 * matching section and key win. Writing edits the file's bytes in place, keeps every other byte,
 * and refuses names or values that could not be read back. Further checks cover hostile files that
 * must read as defaults within a time limit, and the looser containment matching of
 * ReadSectionValue.
 */
#include "platform/ini.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace kes {
namespace {

// No case stores this text, so a result equal to it shows that the key was not found, as opposed
// to read as an empty value.
const QString kDefault = QStringLiteral("<default>");

class IniTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString root() const { return m_dir.path(); }
    QString pathOf(const QString& name) const { return m_dir.filePath(name); }

    // Each call gives a new name (f0.ini, f1.ini, …) from m_count, so no case sees an earlier
    // case's file. EXPECT is used here rather than ASSERT, because gtest's ASSERT macros need a
    // function that returns void.
    QString makeFile(const QByteArray& bytes) {
        const QString path = pathOf(QStringLiteral("f%1.ini").arg(m_count++));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(bytes), bytes.size());
        return path;
    }

    static QByteArray contents(const QString& path) {
        QFile file(path);
        // A marker in place of an empty result, so that a file that cannot be read never matches
        // an expected empty content.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    // Spaced hex shows exactly which byte differs, including NUL, CR and high bytes that would not
    // print.
    static std::string hex(const QByteArray& bytes) { return bytes.toHex(' ').toStdString(); }

private:
    QTemporaryDir m_dir;
    int m_count = 0;
};

struct ReadCase {
    const char* what;
    QByteArray file;
    QString section;
    QString key;
    QString expected;
};

// The lookup names are trimmed and compared without case, even beyond ASCII, while the value keeps
// its case. Quotes are removed only when one pair wraps the whole value. A lone CR does not end a
// line, so "k=1\rj=2" is one line with key k. A header needs no closing bracket, and text after
// ']' is ignored.
TEST_F(IniTest, ReadStringFindsWhatTheFileProperlyHolds) {
    const ReadCase cases[] = {
        {"plain", "[Main]\nName=Alpha\n", "Main", "Name", "Alpha"},
        {"missing key", "[Main]\nName=Alpha\n", "Main", "Other", kDefault},
        {"missing section", "[Main]\nName=Alpha\n", "Else", "Name", kDefault},
        {"case of names ignored", "[MaIn]\nnAmE=x\n", "MAIN", "name", "x"},
        {"case ignored beyond ASCII", "[\xC9tat]\nCl\xE9=1\n", QStringLiteral("\u00C9TAT"),
         QStringLiteral("CL\u00C9"), "1"},
        {"value keeps its case", "[a]\nk=MiXeD\n", "A", "K", "MiXeD"},
        {"CRLF lines", "[A]\r\nk=v\r\nj=w\r\n", "A", "k", "v"},
        {"CRLF last line", "[A]\r\nk=v\r\nj=w", "A", "j", "w"},
        {"blanks trimmed", "  [  A b ]  \n \t k  =  v w \t\n", " a B", "k ", "v w"},
        {"quotes removed", "[A]\nk=\"  q  \"\n", "A", "k", "  q  "},
        {"empty quotes", "[A]\nk=\"\"\n", "A", "k", ""},
        {"quotes only when wrapping", "[A]\nk=\"a\" b\n", "A", "k", "\"a\" b"},
        {"one quote kept", "[A]\nk=\"\n", "A", "k", "\""},
        {"one pair only", "[A]\nk=\"\"x\"\"\n", "A", "k", "\"x\""},
        {"empty value is a value", "[A]\nk=\n", "A", "k", ""},
        {"first = splits", "[A]\nk=a=b\n", "A", "k", "a=b"},
        {"comment skipped", "[A]\n;k=c\nk=v\n", "A", "k", "v"},
        {"comment only", "[A]\n  ;k=c\n", "A", "k", kDefault},
        {"comment is no header", "[A]\n;[B]\nk=v\n", "B", "k", kDefault},
        {"line without =", "[A]\nk\n", "A", "k", kDefault},
        {"key before any header", "k=v\n[A]\nj=w\n", "A", "k", kDefault},
        {"key of the next section", "[A]\nx=1\n[B]\nk=2\n", "A", "k", kDefault},
        {"duplicate section: first", "[A]\nk=1\n[B]\n[a]\nk=2\n", "A", "k", "1"},
        {"duplicate section: second ignored", "[A]\nk=1\n[a]\nj=2\n", "A", "j", kDefault},
        {"duplicate key: first", "[A]\nk=1\nK=2\n", "A", "k", "1"},
        {"header without ]", "[A\nk=1\n", "A", "k", "1"},
        {"text after ] ignored", "[A] junk\nk=1\n", "A", "k", "1"},
        {"empty section name", "[]\nk=1\n", "", "k", "1"},
        {"empty key never matches", "[A]\n=1\n", "A", "", kDefault},
        {"lone CR does not end a line", "[A]\nk=1\rj=2\n", "A", "j", kDefault},
        {"NUL bytes are characters", QByteArray("[A]\nk=a\0b\n", 10), "A", "k",
         QString("a") + QChar(u'\0') + "b"},
        {"1252 value", "[A]\nk=\x80 \xE9\n", "A", "k", QStringLiteral("\u20AC \u00E9")},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Read-only access goes through a const IniFile, so readString and readInt must work on a
        // const object.
        const IniFile ini(makeFile(c.file));
        EXPECT_EQ(ini.readString(c.section, c.key, kDefault).toStdString(),
                  c.expected.toStdString());
    }
}

// Both a missing file and a folder whose name looks like an ini file read as defaults; path()
// returns the path exactly as given.
TEST_F(IniTest, MissingOrUnreadableFileReadsAsDefaults) {
    const IniFile missing(pathOf("absent.ini"));
    EXPECT_EQ(missing.readString("A", "k", kDefault), kDefault);
    EXPECT_EQ(missing.readInt("A", "k", -3), -3);
    ASSERT_TRUE(QDir(root()).mkdir("folder.ini"));
    const IniFile folder(pathOf("folder.ini"));
    EXPECT_EQ(folder.readString("A", "k", kDefault), kDefault);
    EXPECT_EQ(missing.path(), pathOf("absent.ini"));
}

// Blanks (space or tab) may come first, then an optional minus and ASCII digits; reading stops at
// the first other character, so "0x10" gives 0 and "1.5" gives 1. A plus sign, or no digit at all,
// gives the default. Numbers out of range clamp to INT_MAX or INT_MIN.
TEST(ProfileInt, ReadsTheLeadingDecimalNumber) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"42", 42},
        {"  42", 42},
        {"\t7", 7},
        {"-17", -17},
        {"-0", 0},
        {"007", 7},
        {"42abc", 42},
        {"1.5", 1},
        {"0x10", 0},
        {"12 34", 12},
        {"", -99},
        {"abc", -99},
        {"-", -99},
        {"+5", -99},
        {"- 5", -99},
        {"--5", -99},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999", INT_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(profileInt(QString::fromLatin1(c.text), -99), c.expected);
    }
    EXPECT_EQ(profileInt(QStringLiteral("\u0663"), -99), -99) << "only ASCII digits count";
}

TEST_F(IniTest, ReadIntUsesTheDefaultUnlessTheKeyHoldsDigits) {
    // The quotes are removed first, and profileInt then skips the leading blank, so " -8 " gives
    // -8. An empty value holds no digits, so it gives the default.
    const IniFile ini(makeFile("[N]\r\nplain=12\r\nquoted=\" -8 \"\r\nword=abc\r\nempty=\r\n"));
    EXPECT_EQ(ini.readInt("n", "PLAIN", 5), 12);
    EXPECT_EQ(ini.readInt("N", "quoted", 5), -8);
    EXPECT_EQ(ini.readInt("N", "word", 5), 5);
    EXPECT_EQ(ini.readInt("N", "empty", 5), 5);
    EXPECT_EQ(ini.readInt("N", "missing", 5), 5);
    EXPECT_EQ(ini.readInt("M", "plain", 5), 5);
}

struct WriteCase {
    const char* what;
    std::optional<QByteArray> before; // no value: the file does not exist
    QString section;
    QString key;
    QString value;
    QByteArray after;
};

// A replaced line keeps its indentation and the spelling of its key, and the new value is written
// without quotes or trailing blanks. A new key goes after the section's last non-blank line,
// comments included, so blank lines before the next section stay after it. The file's own line
// ending is reused, and LF is used when the file has none. A new section follows a single blank
// line. Duplicate sections and keys: only the first one is edited.
TEST_F(IniTest, WriteStringEditsInPlaceAndKeepsEveryOtherByte) {
    const WriteCase cases[] = {
        {"replace value, key spelling kept",
         "; settings\r\n[Main]\r\n  TimeOut = 10  \r\n\r\n[Other]\r\nTimeOut=1\r\n", "main",
         "timeout", "30", "; settings\r\n[Main]\r\n  TimeOut = 30\r\n\r\n[Other]\r\nTimeOut=1\r\n"},
        {"replace empty value", "[A]\nk=\nj=2\n", "A", "k", "new", "[A]\nk=new\nj=2\n"},
        {"replace blank value", "[A]\nk=   \n", "A", "k", "v", "[A]\nk=v\n"},
        {"replace quoted value", "[A]\nk=\"old\"\n", "A", "k", "new", "[A]\nk=new\n"},
        {"replace on unterminated last line", "[A]\nk=old", "A", "k", "v", "[A]\nk=v"},
        {"replace with empty value", "[A]\nk=old\n", "A", "k", "", "[A]\nk=\n"},
        {"add after last non-blank line", "[A]\nx=1\n\n[B]\ny=2\n", "a", "k", "v",
         "[A]\nx=1\nk=v\n\n[B]\ny=2\n"},
        {"add after a comment", "[A]\nx=1\n; end of A\n\n\n[B]\n", "A", "k", "v",
         "[A]\nx=1\n; end of A\nk=v\n\n\n[B]\n"},
        {"add to empty section", "[A]\n[B]\n", "A", "k", "v", "[A]\nk=v\n[B]\n"},
        {"add in CRLF file", "[A]\r\nx=1\r\n\r\n[B]\r\n", "A", "k", "v",
         "[A]\r\nx=1\r\nk=v\r\n\r\n[B]\r\n"},
        {"add after unterminated header", "[A]", "A", "k", "v", "[A]\nk=v\n"},
        {"add after unterminated CRLF line", "[A]\r\nx=1\r", "A", "k", "v",
         "[A]\r\nx=1\r\nk=v\r\n"},
        {"new section after content", "[A]\nx=1\n", "B", "k", "v", "[A]\nx=1\n\n[B]\nk=v\n"},
        {"new section, CRLF", "[A]\r\nx=1\r\n", "B", "k", "v", "[A]\r\nx=1\r\n\r\n[B]\r\nk=v\r\n"},
        {"new section, no final line ending", "[A]\nx=1", "B", "k", "v", "[A]\nx=1\n\n[B]\nk=v\n"},
        {"new section after blank line", "[A]\nx=1\n\n", "B", "k", "v", "[A]\nx=1\n\n[B]\nk=v\n"},
        {"new section in empty file", "", "B", "k", "v", "[B]\nk=v\n"},
        {"new file", std::nullopt, "B", "k", "v", "[B]\nk=v\n"},
        {"new names trimmed", "", " B ", " k ", "v", "[B]\nk=v\n"},
        {"only keys before a header", "k=1\n", "A", "k", "v", "k=1\n\n[A]\nk=v\n"},
        {"duplicate section: first replaced", "[A]\nk=1\n[A]\nk=2\n", "A", "k", "9",
         "[A]\nk=9\n[A]\nk=2\n"},
        {"duplicate section: added to first", "[A]\nk=1\n[A]\nj=2\n", "A", "j", "9",
         "[A]\nk=1\nj=9\n[A]\nj=2\n"},
        {"duplicate key: first replaced", "[A]\nk=1\nk=2\n", "A", "K", "9", "[A]\nk=9\nk=2\n"},
        {"1252 value", "[A]\nk=1\n", "A", "k", QStringLiteral("\u00E9\u20AC\u0416"),
         "[A]\nk=\xE9\x80?\n"},
        {"binary neighbours kept", QByteArray("\xFF\x00\x81\n[A]\n\x90=\0\nk=1\n\x9D\x00", 18), "A",
         "k", "2", QByteArray("\xFF\x00\x81\n[A]\n\x90=\0\nk=2\n\x9D\x00", 18)},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Without prior content the path does not exist yet, so writeString must create the file.
        const QString path = c.before ? makeFile(*c.before) : pathOf("created.ini");
        IniFile ini(path);
        ASSERT_TRUE(ini.writeString(c.section, c.key, c.value));
        EXPECT_EQ(hex(contents(path)), hex(c.after));
    }
}

// The values contain '=', ';', brackets and inner quotes, which the reader must take as plain
// text. Each write to T runs between a write to S and its read, to show that editing one section
// leaves the other intact.
TEST_F(IniTest, WrittenValuesReadBack) {
    IniFile ini(pathOf("roundtrip.ini"));
    const QString values[] = {
        "plain",          "",         "with = sign", "; not a comment", QStringLiteral("caf\u00E9"),
        "[not a header]", "a \"q\" b"};
    for (const QString& v : values) {
        SCOPED_TRACE(v.toStdString());
        ASSERT_TRUE(ini.writeString("S", "key", v));
        ASSERT_TRUE(ini.writeString("T", "key", "other"));
        EXPECT_EQ(ini.readString("s", "KEY", kDefault).toStdString(), v.toStdString());
        EXPECT_EQ(ini.readString("T", "key", kDefault), "other");
    }
}

// A key is refused when it is blank or holds '=', and when it starts with ';' or '['. A section is
// refused when it holds ']'. Line breaks are refused in any part, and so is a name that 1252
// cannot encode, whereas such a value is written with '?'. After each refusal the file's bytes are
// unchanged.
TEST_F(IniTest, WriteRefusesWhatCouldNotBeReadBackAndLeavesTheFile) {
    const QByteArray before = "[A]\nk=1\n";
    const QString path = makeFile(before);
    IniFile ini(path);
    const struct {
        QString section;
        QString key;
        QString value;
    } cases[] = {
        {"A", "", "v"},
        {"A", "  ", "v"},
        {"A", "a=b", "v"},
        {"A", ";k", "v"},
        {"A", "[k", "v"},
        {"A]", "k", "v"},
        {"A\nB", "k", "v"},
        {"A", "k\rj", "v"},
        {"A", "k", "v\nw"},
        {"A", "k", "v\rw"},
        {QStringLiteral("\u0416"), "k", "v"},
        {"A", QStringLiteral("\u0416"), "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.section + "|" + c.key + "|" + c.value).toStdString());
        EXPECT_FALSE(ini.writeString(c.section, c.key, c.value));
        EXPECT_EQ(hex(contents(path)), hex(before));
    }
}

// A failed write creates no folder and leaves a folder at the target path empty.
TEST_F(IniTest, WriteFailsWithoutTouchingAnything) {
    const QString missingFolder = pathOf("no-such-folder");
    IniFile inMissingFolder(missingFolder + "/s.ini");
    EXPECT_FALSE(inMissingFolder.writeString("A", "k", "v"));
    EXPECT_FALSE(QFileInfo::exists(missingFolder));

    ASSERT_TRUE(QDir(root()).mkdir("folder.ini"));
    IniFile onFolder(pathOf("folder.ini"));
    EXPECT_FALSE(onFolder.writeString("A", "k", "v"));
    EXPECT_TRUE(QFileInfo(pathOf("folder.ini")).isDir());
    EXPECT_TRUE(QDir(pathOf("folder.ini")).isEmpty());
}

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
QByteArray randomBytes(qsizetype size, quint32 seed) {
    QRandomGenerator rng(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& b : bytes)
        b = static_cast<char>(rng.bounded(256));
    return bytes;
}

TEST_F(IniTest, HostileFilesReadAsDefaultsQuickly) {
    const QByteArray longLine(100'000, 'x');
    const QByteArray longBrackets(100'000, '[');
    const QByteArray longEquals(100'000, '=');
    const QByteArray longBlank(100'000, ' ');
    const QByteArray longQuotes(100'000, '"');
    const QByteArray longCrs(100'000, '\r');
    const QByteArray nuls(10'000, '\0');
    // The second file has every '[' replaced, so it contains no header at all. The 20,000 headers
    // name section A but hold no keys, and the keys before any header do not belong to A.
    const QByteArray hostile[] = {
        randomBytes(200'000, 1),
        randomBytes(200'000, 2).replace('[', '\0'),
        nuls,
        longLine,
        longLine + "\n" + longBrackets + "\n" + longEquals + "\n" + longBlank + "\n" + longQuotes +
            "\n" + longCrs,
        "[" + longLine + "]\n" + longLine + "=" + longLine + "\n",
        "[" + longBrackets,
        "k=1\nkey=2\nKEY=3\n" + longLine,
        QByteArray("[A]\n").repeated(20'000),
    };
    QElapsedTimer timer;
    timer.start();
    for (const QByteArray& bytes : hostile) {
        const IniFile ini(makeFile(bytes));
        SCOPED_TRACE(ini.path().toStdString());
        EXPECT_EQ(ini.readString("A", "key", kDefault), kDefault);
        EXPECT_EQ(ini.readInt("A", "k", 77), 77);
        // The 100,000-character section name is looked up too, so long names are also part of the
        // timing.
        EXPECT_EQ(ini.readString(QString(longLine), "k", kDefault), kDefault);
    }
    // Linear work; a quadratic scan of a 100,000-character line takes far longer.
    EXPECT_LT(timer.elapsed(), 5'000);
}

// Long lines before and inside the section do not hide later entries. A long value is read in
// full. A line without '=' is never a key, however long it is.
TEST_F(IniTest, ProperEntriesAroundLongLinesStillRead) {
    const QByteArray longLine(100'000, 'x');
    const IniFile ini(
        makeFile(longLine + "\n[A]\n" + longLine + "\nk=1\nlong=" + longLine + "\n" + longLine));
    EXPECT_EQ(ini.readInt("A", "k", 0), 1);
    EXPECT_EQ(ini.readString("A", "long", kDefault).size(), longLine.size());
    EXPECT_EQ(ini.readString("A", QString(longLine), kDefault), kDefault);
}

TEST_F(IniTest, WritingToABinaryFileAppendsAndReadsBack) {
    // With '[' replaced, the random content holds no header, so the new section is appended after
    // all of it.
    const QByteArray before = randomBytes(50'000, 3).replace('[', '(');
    const QString path = makeFile(before);
    IniFile ini(path);
    ASSERT_TRUE(ini.writeString("Fresh", "key", "value"));
    const QByteArray after = contents(path);
    EXPECT_TRUE(after.startsWith(before));
    EXPECT_EQ(ini.readString("fresh", "key", kDefault), "value");
}

struct SectionValueCase {
    const char* what;
    QByteArray file;
    QString section;
    QString key;
    QString expected;
};

// ReadSectionValue matches section and key when the line contains the name, ignoring case. A
// header must start with '[' and end with ']' with nothing around them. After the matching header,
// the next header that contains the section or the key ends the search with an empty result. The
// first line that contains the key decides: without '=' it gives an empty result. Only spaces are
// trimmed, so quotes stay in the value.
TEST_F(IniTest, ReadSectionValueMatchesByContainment) {
    const SectionValueCase cases[] = {
        {"plain", "[Site]\nHost = example \n", "Site", "Host", "example"},
        {"section name contained", "[MySite Options]\nhost=x\n", "site", "host", "x"},
        {"key name contained", "[Site]\nHOSTNAME= abc\n", "site", "host", "abc"},
        {"first = splits", "[Site]\nhost=a=b\n", "Site", "host", "a=b"},
        {"CRLF lines", "[Site]\r\nhost=x\r\n", "Site", "host", "x"},
        {"second matching header ends the search", "[Site]\nother=1\n[Site 2]\nhost=x\n", "Site",
         "host", ""},
        {"other headers do not", "[Site]\n[Other]\nhost=x\n", "Site", "host", "x"},
        {"header holding the key ends the search", "[Site]\n[hosts]\nhost=x\n", "Site", "host", ""},
        {"key before the header ignored", "host=early\n[Site]\nhost=late\n", "Site", "host",
         "late"},
        {"line without = gives empty", "[Site]\nhost name\nhost=x\n", "Site", "host", ""},
        {"header must start with [", " [Site]\nhost=x\n", "Site", "host", ""},
        {"header must end with ]", "[Site] \nhost=x\n", "Site", "host", ""},
        {"no header", "host=x\n", "Site", "host", ""},
        {"key never met", "[Site]\nport=1\n", "Site", "host", ""},
        {"unterminated last line", "[Site]\nhost=x", "Site", "host", "x"},
        {"only spaces trimmed", "[Site]\nhost=  \"x\" \n", "Site", "host", "\"x\""},
        {"1252 text", "[Caf\xE9]\nh\xF4te=\xE9t\xE9\n", QStringLiteral("CAF\u00C9"),
         QStringLiteral("H\u00D4TE"), QStringLiteral("\u00E9t\u00E9")},
    };
    for (const SectionValueCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ReadSectionValue(makeFile(c.file), c.section, c.key).toStdString(),
                  c.expected.toStdString());
    }
    // A missing file gives an empty string, with no default to pass.
    EXPECT_TRUE(ReadSectionValue(pathOf("absent.ini"), "Site", "host").isEmpty());
}

} // namespace
} // namespace kes
