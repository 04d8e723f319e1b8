/*
 * Tests the engine's fixed-size binary records (system, profile, skeleton, site settings and
 * difference records) and the value tables that turn their codes into text. Each test either
 * builds a record through its setters or decodes a byte image with fromBytes. It then checks the
 * toBytes output at exact offsets, reads values back through the getters, or both. Text fields are
 * Windows-1252, trimmed, then closed by a NUL and filled with spaces up to the field width, and
 * integers are little-endian. Byte ranges the engine owns must come through a decode, edit and
 * encode round unchanged, padding must be zeroed, and images of the wrong size are refused.
 */
#include "engine/records.h"
#include "engine/tables.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

namespace kes {
namespace {

// Returns width bytes from offset; QByteArray::mid gives fewer bytes if the range runs past the
// end, so a short image makes the comparison fail instead of reading out of bounds.
QByteArray slice(const QByteArray& image, qsizetype offset, qsizetype width) {
    return image.mid(offset, width);
}

// The same seed always gives the same bytes, so a failure reproduces; each byte is drawn from 0 to
// 255, which fills text, integer, engine and padding bytes alike with arbitrary values.
QByteArray randomImage(qsizetype size, quint32 seed) {
    QRandomGenerator rng(seed);
    QByteArray bytes(size, '\0');
    for (auto& b : bytes)
        b = char(rng.bounded(256));
    return bytes;
}

// ---- Text field fill and read rules ----------------------------------------------------

TEST(SystemRecordText, TwelveCharacterAddressIsTextNulAndThirteenSpaces) {
    SystemRecord r;
    r.setAddress(QStringLiteral("0004AC12EF9B"));
    // The 26-byte field at offset 2 holds the 12 text bytes, one NUL and 13 spaces: 12 + 1 + 13 =
    // 26.
    EXPECT_EQ(slice(r.toBytes(), 2, 26), QByteArray("0004AC12EF9B") + '\0' + QByteArray(13, ' '));
    EXPECT_EQ(r.Address(), QStringLiteral("0004AC12EF9B"));
}

TEST(SystemRecordText, FullWidthTextHasNoNulAndReadsBackWhole) {
    const QString name = QString(32, u'N');
    SystemRecord r;
    r.setName(name);
    // At exactly the field width of 32 there is no room for a NUL, and the reader takes all 32
    // bytes.
    EXPECT_EQ(slice(r.toBytes(), 30, 32), QByteArray(32, 'N'));
    EXPECT_EQ(r.Name(), name);
    // A longer text is cut at the width, and the neighbouring field is untouched.
    r.setDisabled(1);
    // 40 characters are cut to 32; Disabled is set first so that a write past the name's width
    // would show up in it.
    r.setName(QString(40, u'X'));
    EXPECT_EQ(r.Name(), QString(32, u'X'));
    EXPECT_EQ(r.Disabled(), 1);
}

TEST(SystemRecordText, ReadStopsAtFirstNul) {
    QByteArray image(SystemRecord::Size, '\0');
    // The reader stops at the NUL, so the spaces after it are not part of the value.
    image.replace(228, 7, QByteArray("ABC\0   ", 7));
    const auto r = SystemRecord::fromBytes(image);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Location(), QStringLiteral("ABC"));
}

TEST(SystemRecordText, TrailingSpacesAreTrimmedBeforeTheNul) {
    SystemRecord r;
    r.setModel(QStringLiteral("T42   "));
    // Trailing spaces are trimmed before the NUL is placed, so T42 is followed by the NUL and then
    // fill, not by the three typed spaces.
    EXPECT_EQ(slice(r.toBytes(), 196, 5), QByteArray("T42\0 ", 5));
}

TEST(SystemRecordText, Windows1252IsTheFieldCodePage) {
    SystemRecord r;
    r.setContact(QStringLiteral("Müller €"));
    // In Windows-1252 ü is 0xFC and € is 0x80, one byte each, so the nine bytes are the eight
    // characters plus the NUL.
    EXPECT_EQ(slice(r.toBytes(), 740, 9), QByteArray("M\xFCller \x80\0", 9));
    EXPECT_EQ(r.Contact(), QStringLiteral("Müller €"));
}

TEST(ProfileRecordText, NameWidthRules) {
    struct Case {
        int length;
        QByteArray tail; // what follows the name in its 64-byte field
    };
    // The 64-byte profile name at offset 16: 64 characters fill it with no NUL, 63 leave room for
    // the NUL only, and 10 are followed by a NUL and 53 spaces (10 + 1 + 53 = 64).
    const Case cases[] = {
        {64, QByteArray()},
        {63, QByteArray(1, '\0')},
        {10, QByteArray(1, '\0') + QByteArray(53, ' ')},
    };
    for (const auto& c : cases) {
        ProfileRecord p;
        p.setProfileName(QString(c.length, u'P'));
        // Streaming the length labels which case failed.
        EXPECT_EQ(slice(p.toBytes(), 16, 64), QByteArray(c.length, 'P') + c.tail) << c.length;
        EXPECT_EQ(p.ProfileName(), QString(c.length, u'P'));
    }
}

TEST(ProfileRecordText, FieldOfSpacesWithoutNulReadsAsSpaces) {
    QByteArray image(ProfileRecord::Size, '\0');
    // A 512-byte field at 1694 full of spaces with no NUL: nothing is trimmed on read, so all 512
    // spaces come back and trimming is up to the caller.
    image.replace(1694, 512, QByteArray(512, ' '));
    const auto p = ProfileRecord::fromBytes(image);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ImageFile(), QString(512, u' '));
    EXPECT_EQ(p->ImageFile().trimmed(), QString());
}

// ---- Integers land at their offsets, little-endian -------------------------------------

TEST(RecordNumbers, IntegersAreLittleEndianAtTheirOffsets) {
    SystemRecord s;
    // -1 in two's complement is four 0xFF bytes, and 0x01020304 is stored lowest byte first as 04
    // 03 02 01.
    s.setProfileIndex(-1);
    s.setDiskSize(0x01020304);
    s.setRamSize(0x0506);
    s.setChangeFlags(0x0402);
    const QByteArray b = s.toBytes();
    EXPECT_EQ(slice(b, 1840, 4), QByteArray("\xFF\xFF\xFF\xFF", 4));
    EXPECT_EQ(slice(b, 1832, 4), QByteArray("\x04\x03\x02\x01", 4));
    EXPECT_EQ(slice(b, 1828, 2), QByteArray("\x06\x05", 2));
    EXPECT_EQ(slice(b, 2396, 2), QByteArray("\x02\x04", 2));

    ProfileRecord p;
    p.setMinDiskMB(70000);
    p.setOsCode(7);
    // 70000 is 0x00011170, stored as 70 11 01 00; OsCode takes two bytes.
    EXPECT_EQ(slice(p.toBytes(), 148, 4), QByteArray("\x70\x11\x01\x00", 4));
    EXPECT_EQ(slice(p.toBytes(), 156, 2), QByteArray("\x07\x00", 2));
}

TEST(SystemRecordLastUpdate, SixFieldsFormADateAndTime) {
    SystemRecord r;
    // LastUpdate holds six numbers, with index 0 the seconds (9) and index 5 the year (2026);
    // LastUpdateTime combines them into one QDateTime and setLastUpdateTime splits one back.
    const QDateTime when(QDate(2026, 12, 12), QTime(21, 5, 9));
    r.setLastUpdateTime(when);
    EXPECT_EQ(r.LastUpdate(0), 9);
    EXPECT_EQ(r.LastUpdate(5), 2026);
    EXPECT_EQ(r.LastUpdateTime(), when);
    // A month of 13 makes no valid date, so LastUpdateTime returns an invalid QDateTime.
    r.setLastUpdate(4, 13); // month 13
    EXPECT_FALSE(r.LastUpdateTime().isValid());
}

// ---- Bytes the console does not own ----------------------------------------------------

TEST(RecordOwnership, EngineBytesSurviveDecodeEditEncode) {
    // The bytes are random, so any engine byte the encoder rewrote from its own state would almost
    // surely differ from the input.
    const QByteArray image = randomImage(SystemRecord::Size, 7);
    auto r = SystemRecord::fromBytes(image);
    ASSERT_TRUE(r);
    r->setName(QStringLiteral("KST0001"));
    r->setLocation(QStringLiteral("Room 4"));
    r->setStatus(SystemStatus::UpdatePending);
    const QByteArray out = r->toBytes();
    // Engine fields: [offset, width).
    const std::pair<int, int> engine[] = {{28, 2},     {1764, 4}, {1836, 2},  {2384, 12},
                                          {2456, 2},   {3504, 4}, {4084, 128}, {6063, 32},
                                          {6098, 2},   {6100, 52}, {6152, 1}};
    // Each listed range must come out byte for byte as it went in, even though console fields
    // around it were rewritten.
    for (auto [off, width] : engine)
        EXPECT_EQ(slice(out, off, width), slice(image, off, width)) << "engine bytes at " << off;
    // The 128-byte block at 4084 is also exposed whole through Engine4084.
    EXPECT_EQ(r->Engine4084(), slice(image, 4084, 128));
}

TEST(RecordOwnership, PaddingIsZeroAfterDecode) {
    // Decoding random bytes and encoding again must zero every gap between fields, so padding
    // never carries input bytes forward.
    const auto r = SystemRecord::fromBytes(randomImage(SystemRecord::Size, 11));
    ASSERT_TRUE(r);
    const QByteArray out = r->toBytes();
    for (auto [off, width] : {std::pair{1830, 2}, {1838, 2}, {2358, 2}, {3503, 1}, {4219, 1},
                              {6095, 1}, {6153, 3}})
        EXPECT_EQ(slice(out, off, width), QByteArray(width, '\0')) << "padding at " << off;
    // A default-constructed record encodes to Size zero bytes.
    EXPECT_EQ(SystemRecord().toBytes(), QByteArray(SystemRecord::Size, '\0'));
}

TEST(RecordOwnership, UnknownDifferenceFlagsAndEngineTailSurvive) {
    // Every byte of the difference record is random, so flag bytes without a name and the tail
    // hold arbitrary values; only the two edits may change the output.
    const QByteArray image = randomImage(SystemDiffRecord::Size, 3);
    auto d = SystemDiffRecord::fromBytes(image);
    ASSERT_TRUE(d);
    d->setFlag(DiffIndex::Location, false);
    d->setChangeFlagsDiff(0x0201);
    QByteArray expected = image;
    // DiffIndex::Location serves directly as a byte index, and clearing the flag writes 0 there.
    expected[DiffIndex::Location] = '\0';
    // ChangeFlagsDiff is one 16-bit little-endian value at bytes 54 and 55: 0x0201 puts 0x01 at 54
    // and 0x02 at 55.
    expected[54] = '\x01';
    expected[55] = '\x02';
    EXPECT_EQ(d->toBytes(), expected);
}

TEST(RecordOwnership, SiteSettingsEngineFieldsSurviveAConsoleEdit) {
    const QByteArray image = randomImage(SiteSettings::Size, 5);
    auto s = SiteSettings::fromBytes(image);
    ASSERT_TRUE(s);
    s->setAdminPassword(QString(32, u'A'));
    // Three leading backslashes are typed here; the setter reduces them to two, as
    // ServerNameAlwaysHasExactlyTwoBackslashes shows.
    s->setServerNameTyped(QStringLiteral("\\\\\\depot"));
    s->setSiteLabelMode(3);
    s->setWakeBroadcastAddress({10, 1, 2, 255});
    const QByteArray out = s->toBytes();
    const std::pair<int, int> engine[] = {{0, 48},    {84, 32},   {2292, 1},  {2446, 69},
                                          {2771, 50}, {2931, 2},  {2935, 37}, {2977, 1},
                                          {2979, 94}};
    // The engine ranges, including the first 48 bytes, must survive edits to the password, server
    // name, label mode and broadcast address.
    for (auto [off, width] : engine)
        EXPECT_EQ(slice(out, off, width), slice(image, off, width)) << "engine bytes at " << off;
    // A 32-character password fills its 32-byte field at offset 52 with no NUL.
    EXPECT_EQ(slice(out, 52, 32), QByteArray(32, 'A'));
    EXPECT_EQ(s->AdminPassword(), QString(32, u'A'));
}

TEST(RecordDecoding, WrongSizeIsRefused) {
    // Only an image of exactly the type's Size decodes; any other length, the empty one included,
    // gives an empty result.
    EXPECT_FALSE(SystemRecord::fromBytes(QByteArray(6155, '\0')));
    EXPECT_FALSE(ProfileRecord::fromBytes(QByteArray(6281, '\0')));
    EXPECT_FALSE(SiteSettings::fromBytes(QByteArray()));
    EXPECT_FALSE(ProfileSkeleton::fromBytes(QByteArray(65, '\0')));
}

TEST(RecordDecoding, ArbitraryBytesDecodeWithTextsCutAtTheirWidth) {
    for (quint32 seed = 0; seed < 50; ++seed) {
        const auto s = SystemRecord::fromBytes(randomImage(SystemRecord::Size, seed));
        ASSERT_TRUE(s);
        // Whatever the bytes hold, each text is at most its field width, because reading stops at
        // the first NUL or at the width.
        EXPECT_LE(s->Name().size(), 32);
        EXPECT_LE(s->Comment().size(), 512);
        EXPECT_LE(s->ParameterValue(23).size(), 50);
        const auto p = ProfileRecord::fromBytes(randomImage(ProfileRecord::Size, seed));
        ASSERT_TRUE(p);
        EXPECT_LE(p->LanguageCode().size(), 4);
        // The parameter slots of a decoded profile read as empty, even though its handle bytes are
        // random here.
        EXPECT_EQ(p->param(ParamArray::SystemParamDescriptions, 23), QString());
        const auto k = ProfileSkeleton::fromBytes(randomImage(ProfileSkeleton::Size, seed));
        ASSERT_TRUE(k);
        EXPECT_LE(k->ProfileName().size(), 64);
    }
}

// ---- Parameter strings -----------------------------------------------------------------

TEST(ProfileParams, EveryArrayHasTwentyFourEmptySlotsAtFirst) {
    const ProfileRecord p;
    // Six parameter arrays of ParamCount slots each; a fresh record has an empty string and the
    // null handle 0 in every slot.
    for (int a = 0; a < 6; ++a)
        for (int i = 0; i < ProfileRecord::ParamCount; ++i) {
            EXPECT_EQ(p.param(ParamArray(a), i), QString());
            EXPECT_EQ(p.paramHandle(ParamArray(a), i), 0u);
        }
}

TEST(ProfileParams, StoredTrimmedWithNulAndCutAtTheArrayWidth) {
    ProfileRecord p;
    p.setParam(ParamArray::SystemParamNames, 0, QStringLiteral("COMPUTERNAME  "));
    // Stored trimmed and closed by a NUL: 12 characters plus the NUL make 13 bytes.
    EXPECT_EQ(p.paramBytes(ParamArray::SystemParamNames, 0), QByteArray("COMPUTERNAME\0", 13));
    p.setParam(ParamArray::ProfileParamValues, 23, QString(60, u'v'));
    // ProfileParamValues entries are cut at 50 characters and SystemParamDescriptions entries at
    // 256.
    EXPECT_EQ(p.param(ParamArray::ProfileParamValues, 23), QString(50, u'v'));
    p.setParam(ParamArray::SystemParamDescriptions, 5, QString(300, u'd'));
    EXPECT_EQ(p.param(ParamArray::SystemParamDescriptions, 5).size(), 256);
    // The slot holds the handle of the record's own string; empty is a null reference.
    EXPECT_EQ(p.paramHandle(ParamArray::SystemParamNames, 0), 3u * 24 + 0 + 1);
    const QByteArray image = p.toBytes();
    // The handle is array × 24 + slot + 1, here 3 × 24 + 0 + 1 = 73 (0x49); with four bytes per
    // handle an array's table is 96 bytes, so array 3 starts at 5508 + 288.
    EXPECT_EQ(slice(image, 5508 + 3 * 96, 4), QByteArray("\x49\0\0\0", 4));
    p.setParam(ParamArray::SystemParamNames, 0, QStringLiteral("   "));
    // Spaces alone trim to empty, and an empty parameter goes back to handle 0.
    EXPECT_EQ(p.paramHandle(ParamArray::SystemParamNames, 0), 0u);
}

TEST(ProfileParams, ACopyOwnsItsOwnStrings) {
    ProfileRecord a;
    a.setParam(ParamArray::ProfileParamNames, 2, QStringLiteral("DOMAIN"));
    // The copy needs strings of its own: changing b afterwards must leave a's value alone and make
    // the two unequal.
    ProfileRecord b = a;
    EXPECT_EQ(a, b);
    b.setParam(ParamArray::ProfileParamNames, 2, QStringLiteral("WORKGROUP"));
    EXPECT_EQ(a.param(ParamArray::ProfileParamNames, 2), QStringLiteral("DOMAIN"));
    EXPECT_FALSE(a == b);
}

// ---- Site settings ---------------------------------------------------------------------

TEST(SiteSettingsFields, ServerNameAlwaysHasExactlyTwoBackslashes) {
    const std::pair<const char*, const char*> cases[] = {
        {"depot", "\\\\depot"},
        {"\\depot", "\\\\depot"},
        {"\\\\depot", "\\\\depot"},
        {"\\\\\\depot", "\\\\depot"},
        {"", "\\\\"},
    };
    // Any number of leading backslashes, none included, becomes exactly two; an empty typed name
    // becomes just the two backslashes.
    for (auto [typed, stored] : cases) {
        SiteSettings s;
        s.setServerNameTyped(QString::fromLatin1(typed));
        EXPECT_EQ(s.ServerName(), QString::fromLatin1(stored)) << typed;
    }
}

TEST(SiteSettingsFields, WakeBroadcastAddressIsStoredReversed) {
    SiteSettings s;
    s.setWakeBroadcastAddress({192, 168, 7, 255});
    // The octets are stored last first as 255, 7, 168, 192, while wakeBroadcastText prints them in
    // the usual order.
    EXPECT_EQ(slice(s.toBytes(), 2972, 4), QByteArray("\xFF\x07\xA8\xC0", 4));
    EXPECT_EQ(s.wakeBroadcastText(), QStringLiteral("192.168.7.255"));
}

// ---- Difference record -----------------------------------------------------------------

TEST(SystemDiff, ChangeFlagsDifferenceIsOneSixteenBitSet) {
    SystemDiffRecord d;
    d.setChangeFlagsDiff(ChangeFlag::EcUpdate | ChangeFlag::Mark);
    // EcUpdate | Mark together is 0x0420: low byte 0x20 at 54 and high byte 0x04 at 55.
    EXPECT_EQ(d.flag(54), 0x20);
    EXPECT_EQ(d.flag(55), 0x04);
    EXPECT_EQ(d.changeFlagsDiff(), ChangeFlag::EcUpdate | ChangeFlag::Mark);
}

TEST(SystemPasswordKeys, ScanCodeBytesAreNotTrimmed) {
    SystemRecord r;
    // 0x20 is the scan code of D: it must survive as a key, not vanish as a trailing space.
    const QByteArray keys("\x02\x1E\x20", 3);
    r.setPowerOnPasswordKeysBytes(keys);
    // Five bytes from offset 131 are the three key bytes, the NUL and a fill space, so the 0x20
    // key is kept while fill still follows the NUL.
    EXPECT_EQ(slice(r.toBytes(), 131, 5), keys + '\0' + ' ');
    // The keys are read back as raw bytes, not as text.
    EXPECT_EQ(r.PowerOnPasswordKeysBytes(), keys);
}

// ---- Value tables ----------------------------------------------------------------------

TEST(ValueTables, OperatingSystemTexts) {
    // Codes outside the table, here 14 and -1, give an empty string.
    EXPECT_EQ(operatingSystemText(7), QStringLiteral("MS Windows 98 2nd Edition"));
    EXPECT_EQ(operatingSystemText(6), QStringLiteral("MS Windows NT4 Server BDC"));
    EXPECT_EQ(operatingSystemText(8), QStringLiteral("MS Windows 2000 Professional"));
    EXPECT_EQ(operatingSystemText(13), QStringLiteral("MS Windows 2002 .NET Advanced Server"));
    EXPECT_EQ(operatingSystemText(14), QString());
    EXPECT_EQ(operatingSystemText(-1), QString());
}

TEST(ValueTables, LanguageCodesComparedTrimmedAndUpperCased) {
    // Codes are trimmed and upper-cased before the lookup, so jpn, " BZP" and "chs " all match;
    // unknown and empty codes give an empty string.
    EXPECT_EQ(languageName(QStringLiteral("jpn")), QStringLiteral("Japanese"));
    EXPECT_EQ(languageName(QStringLiteral(" BZP")), QStringLiteral("Brazilian-Portuguese"));
    EXPECT_EQ(languageName(QStringLiteral("chs ")), QStringLiteral("Chinese - simplified"));
    EXPECT_EQ(languageName(QStringLiteral("XYZ")), QString());
    EXPECT_EQ(languageName(QString()), QString());
}

TEST(ValueTables, SystemStatusTexts) {
    // Status 1 reads Unassigned with NoProfile and Loaded with a profile, and 3 is Update pending;
    // 0 and values outside the table such as 9 read Not processed.
    EXPECT_EQ(systemStatusText(1, NoProfile), QStringLiteral("Unassigned"));
    EXPECT_EQ(systemStatusText(1, 5), QStringLiteral("Loaded"));
    EXPECT_EQ(systemStatusText(3, 5), QStringLiteral("Update pending"));
    EXPECT_EQ(systemStatusText(0, 5), QStringLiteral("Not processed"));
    EXPECT_EQ(systemStatusText(9, 5), QStringLiteral("Not processed"));
}

TEST(ValueTables, ProfileCategoriesByTypeAndCloneFlag) {
    // Maps a type and a clone flag to an index into kProfileCategories: type 1 splits by the flag
    // into 1 → 0 and 0 → 1, types 5 and 6 without the flag give 2 and 3, and every other pair here
    // gives -1.
    EXPECT_EQ(profileCategoryIndex(1, 1), 0);
    EXPECT_EQ(profileCategoryIndex(1, 0), 1);
    EXPECT_EQ(profileCategoryIndex(5, 0), 2);
    EXPECT_EQ(profileCategoryIndex(6, 0), 3);
    EXPECT_EQ(profileCategoryIndex(6, 1), -1);
    EXPECT_EQ(profileCategoryIndex(2, 0), -1);
    EXPECT_STREQ(kProfileCategories[3].caption, "Secure Data Disposal Profiles");
}

} // namespace
} // namespace kes
