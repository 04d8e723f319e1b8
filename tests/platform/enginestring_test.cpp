/*
 * Checks the conversions between display text and the engine's strings. ToEngineString trims
 * trailing spaces and ends the text with one NUL; FromEngineString cuts at the first NUL.
 * fixedField fills a byte field of a given width, and fieldText reads such a field back. A
 * Windows-1252 round trip must hold for every byte value.
 */
#include "platform/codepage.h"
#include "platform/enginestring.h"

#include <gtest/gtest.h>

namespace kes {
namespace {

// Only the space character is trimmed, so a trailing tab stays. Text made only of spaces becomes a
// single NUL.
TEST(EngineString, ToEngineStringTrimsTrailingSpacesAndAppendsOneNul) {
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("ABC   "), QStringLiteral("ABC") + QChar(u'\0')},
        {QStringLiteral("  A B"), QStringLiteral("  A B") + QChar(u'\0')},
        {QString(), QString(QChar(u'\0'))},
        {QStringLiteral("   "), QString(QChar(u'\0'))},
        {QStringLiteral("tab\t"), QStringLiteral("tab\t") + QChar(u'\0')}, // spaces only
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ToEngineString(in), out) << in.toStdString();
}

TEST(EngineString, FromEngineStringCutsAtTheFirstNul) {
    EXPECT_EQ(FromEngineString(QStringLiteral("AB") + QChar(u'\0') + QStringLiteral("CD")),
              QStringLiteral("AB"));
    EXPECT_EQ(FromEngineString(QStringLiteral("no nul  ")), QStringLiteral("no nul  "));
    EXPECT_EQ(FromEngineString(QString(QChar(u'\0'))), QString());
    // The trimmed spaces are not restored: "round trip  " becomes "round trip" plus NUL, then
    // "round trip".
    EXPECT_EQ(FromEngineString(ToEngineString(QStringLiteral("round trip  "))),
              QStringLiteral("round trip"));
}

TEST(EngineString, FixedFieldsPadWithSpacesAndCutAtTheWidth) {
    // A NUL follows the text only when the field has room for it. "AB" in width 5 becomes A, B,
    // NUL, space, space; "ABCDE" fills the field with no NUL; longer text is cut to the width.
    EXPECT_EQ(fixedField(QStringLiteral("AB"), 5), QByteArray("AB\0  ", 5));
    EXPECT_EQ(fixedField(QStringLiteral("ABCD"), 5), QByteArray("ABCD\0", 5));
    EXPECT_EQ(fixedField(QStringLiteral("ABCDE"), 5), QByteArray("ABCDE"));
    EXPECT_EQ(fixedField(QStringLiteral("ABCDEFG"), 5), QByteArray("ABCDE"));
    EXPECT_EQ(fieldText(QByteArray("ABCDE")), QStringLiteral("ABCDE"));
    // fieldText stops at the first NUL, so "AB\0CD" reads as "AB".
    EXPECT_EQ(fieldText(QByteArray("AB\0CD", 5)), QStringLiteral("AB"));
}

TEST(Windows1252, EveryByteDecodesAndEncodesBack) {
    QByteArray all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[i] = char(i);
    // All 256 byte values survive decoding and re-encoding, including the bytes to which 1252
    // assigns no character.
    EXPECT_EQ(toWindows1252(fromWindows1252(all)), all);
    EXPECT_EQ(fromWindows1252(QByteArray("\x80\x9F\xE9", 3)), QStringLiteral("€Ÿé"));
    // A character that 1252 cannot hold is written as '?'.
    EXPECT_EQ(toWindows1252(QStringLiteral("Ωx")), QByteArray("?x")); // no Greek in 1252
}

} // namespace
} // namespace kes
