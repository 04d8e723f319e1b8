/*
 * Pins the admin password checksum. admin_pw_crc is checked against fixed CRC vectors.
 * PasswordChecksum must equal admin_pw_crc taken over the password's scan-code image, which is a
 * count byte followed by one scan code per kept character. Two passwords therefore share a
 * checksum exactly when their images match.
 */
#include "platform/password.h"

#include <gtest/gtest.h>

namespace kes {
namespace {

TEST(AdminPwCrc, MatchesCrc16CcittFalseVectors) {
    // 0x29B1 is the usual CRC-16/CCITT-FALSE check value for the nine digits, so this pins both
    // the polynomial and the initial value.
    EXPECT_EQ(admin_pw_crc("123456789"), 0x29B1);
    EXPECT_EQ(admin_pw_crc("A"), 0xB915);
    // Initial value with no final XOR.
    EXPECT_EQ(admin_pw_crc(QByteArrayView()), 0xFFFF);
    // A single zero byte gives 0xE1F0, not the empty input's 0xFFFF, so even an empty password's
    // count byte changes the result.
    EXPECT_EQ(admin_pw_crc(QByteArray(1, '\0')), 0xE1F0);
}

TEST(PasswordChecksum, IsTheCrcOfTheScanCodeImage) {
    EXPECT_EQ(PasswordChecksum(""), admin_pw_crc(QByteArray(1, '\0')));
    // For "abc" the image is the count 0x03, then 0x1E, 0x30 and 0x2E, the scan codes of a, b and
    // c.
    EXPECT_EQ(PasswordChecksum("abc"), admin_pw_crc(QByteArray("\x03\x1E\x30\x2E", 4)));
    // é is 0x82 in the OEM code page, which no key types.
    EXPECT_EQ(PasswordChecksum(QStringLiteral("d\u00E9")),
              admin_pw_crc(QByteArray("\x02\x20\xFF", 3)));
}

struct PasswordPair {
    QString a;
    QString b;
    bool same;
    const char* why;
};

TEST(PasswordChecksum, TellsPasswordsApartOnlyByWhatReachesTheKeyboardImage) {
    const QString fifty(50, u'a');
    const QString fortyNine(49, u'a');
    // Each pair states whether both passwords must get the same checksum. For example, 48 a's
    // followed by two spaces and x is cut to 50 characters first, leaving 48 a's and two spaces;
    // trimming then leaves just the 48 a's.
    const PasswordPair cases[] = {
        {"abc", "abc   ", true, "trailing spaces are removed"},
        {"abc", "abd", false, "a different key"},
        {"abc", " abc", false, "leading spaces stay"},
        {"abc", "ab c", false, "inner spaces stay"},
        {"abc", "ABC", true, "shift state is not part of the image"},
        {"a", QStringLiteral("\u00C0"), true, "best fit to the base letter"},
        {QString(), "   ", true, "only spaces is empty"},
        {QString("ab") + QChar(u'\0') + "cd", "ab", true, "cut at the first NUL"},
        {fifty + "b", fifty + "c", true, "only 50 characters count"},
        {fortyNine + "b", fortyNine + "c", false, "the 50th character counts"},
        {QString(48, u'a') + "  x", QString(48, u'a'), true, "cut to 50 before trimming"},
    };
    for (const PasswordPair& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(PasswordChecksum(c.a) == PasswordChecksum(c.b), c.same);
    }
}

} // namespace
} // namespace kes
