// A thousand systems exported by one engine and imported by another into an empty Systems
// database come back with every field the file carries, through the engine's own calls.
#include "engine/tables.h"
#include "localengine/localengine.h"
#include "localengine/store/fieldtable.h"
#include "localengine/store/transfer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <map>
#include <memory>

namespace kes {
namespace {

using I32 = std::int32_t;

// Site owns one LocalEngine rooted in its own directory. The settings and both databases are
// opened in the constructor, each expected to return 0, before any other call.
struct Site {
    explicit Site(const QString& root) : engine(LocalEngine::Options{root, {}}) {
        EXPECT_EQ(engine.GetINIFile(settings), 0);
        EXPECT_EQ(engine.OpenProfilesDatabase(), 0);
        EXPECT_EQ(engine.OpenClientsDatabase(), 0);
    }
    I32 addProfile(const QString& name) {
        ProfileRecord p;
        I32 handle = 0;
        // handle starts at 0 and is what addProfile returns after the New and Put pair, so the
        // engine is relied on to fill it in.
        EXPECT_EQ(engine.GetFullProfileDetails(handle, p, ProfileMode::New), 0);
        p.setProfileName(name);
        EXPECT_EQ(engine.PutFullProfileDetails(handle, p, 0), 0);
        return handle;
    }
    QString profileName(I32 handle) {
        // NoProfile maps to an empty name, so unassigned systems compare equal across two sites
        // without asking either engine.
        if (handle == NoProfile) return {};
        ProfileRecord p;
        EXPECT_EQ(engine.GetFullProfileDetails(handle, p, ProfileMode::Read), 0);
        return p.ProfileName();
    }
    // Every system, by name.
    std::map<QString, SystemRecord> systems() {
        std::map<QString, SystemRecord> out;
        // Systems without a profile are listed first under UnassignedSystems, then each profile
        // handle. GetNextProfile advances handle from 0, and a nonzero code or a handle of 0 stops
        // the loop.
        std::vector<I32> profiles = {UnassignedSystems};
        I32 handle = 0;
        while (engine.GetNextProfile(handle) == 0 && handle != 0)
            profiles.push_back(handle);
        for (I32 profile : profiles) {
            I32 cursor = 0;
            // The cursor starts at 0 and each call moves it to the next client of this profile; a
            // nonzero return or a cursor of 0 ends the walk. key is a separate copy, so whatever
            // the Read call does to it leaves cursor untouched.
            while (engine.GetNextClientByProfile(cursor, profile) == 0 && cursor != 0) {
                SystemRecord r;
                SystemDiffRecord d;
                I32 key = cursor;
                std::uint8_t mode = ClientMode::Read;
                EXPECT_EQ(engine.GetFullClientDetails(key, r, mode, d), 0);
                // emplace keeps the first record for a name, so a duplicate name would shrink the
                // map and fail the later size checks.
                out.emplace(r.Name(), r);
            }
        }
        return out;
    }

    SiteSettings settings;
    LocalEngine engine;
};

// A system with every exported field set, texts full of what CSV and the code page find hard.
SystemRecord filledSystem(int i, I32 profile) {
    const QString pattern = QStringLiteral("%1 é€,\"q\"\r\n\t';%%").arg(i);
    SystemRecord r;
    int n = 0;
    for (const FieldDesc& f : systemFields()) {
        ++n;
        switch (f.kind) {
        case FieldKind::Text:
            // Text fields get the pattern cut to width minus i % 7 characters, so lengths vary by
            // up to six. For example, width 20 and i = 10 give 17 characters.
            r.overwrite(f.offset, fieldImage(f, pattern.repeated(f.width).left(f.width - i % 7)));
            break;
        case FieldKind::U8:
            // Mixing i and the field's position n varies values across fields. For example, i = 1
            // and n = 2 give 33.
            r.overwrite(f.offset, fieldImage(f, (i * 31 + n) % 256));
            break;
        case FieldKind::I16:
            // The result spans -15000 to 14999.
            r.overwrite(f.offset, fieldImage(f, (i * 7 + n) % 30000 - 15000));
            break;
        case FieldKind::I32:
            // i = 999 gives 99902997 minus n, well inside 32 bits.
            r.overwrite(f.offset, fieldImage(f, i * 100003 - n));
            break;
        case FieldKind::Bytes:
            r.overwrite(f.offset, QByteArray(f.width, char(i + n)));
            break;
        case FieldKind::Engine:
            break;
        }
    }
    // The setters run after the loop and override whatever it wrote. Names RT_0000 to RT_0999 are
    // unique, and the address carries i in six hex digits, so i = 255 gives 00C0DE0000FF.
    r.setName(QStringLiteral("RT_%1").arg(i, 4, 10, QLatin1Char('0')));
    r.setAddress(QStringLiteral("00C0DE%1").arg(i, 6, 16, QLatin1Char('0')).toUpper());
    r.setProfileIndex(profile);
    r.setRamSize(i % 32768);
    r.setDiskSize(i * 1000);
    r.setScheduleDayOfWeek(std::uint8_t(1 + i % 7));
    r.setScheduleHour(std::uint8_t(i % 24));
    r.setScheduleMinute(std::uint8_t(i % 60));
    // The password is set so the test can later check that it is neither exported nor carried
    // over.
    r.setBiosPassword(QStringLiteral("Secret%1").arg(i));
    return r;
}

TEST(TransferRoundTrip, AThousandSystemsComeBackWithEveryExportedField) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Site source(dir.filePath(QStringLiteral("a")));
    const I32 gold = source.addProfile(QStringLiteral("Gold, \"plus\""));
    for (int i = 0; i < 1000; ++i) {
        // Every third system (i % 3 == 0) goes to gold, which is 334 of the 1000. The rest have
        // NoProfile.
        const SystemRecord filled = filledSystem(i, i % 3 == 0 ? gold : NoProfile);
        SystemRecord r;
        SystemDiffRecord d;
        I32 key = 0;
        std::uint8_t mode = ClientMode::New;
        ASSERT_EQ(source.engine.GetFullClientDetails(key, r, mode, d), 0);
        // Only non-Engine fields are copied from filled, so the fields the engine set for the new
        // record stay as they are.
        for (const FieldDesc& f : systemFields())
            if (f.kind != FieldKind::Engine)
                r.overwrite(f.offset, filled.bytes().sliced(f.offset, f.width).toByteArray());
        r.setStatus(SystemStatus::BeingCreated);
        ASSERT_EQ(source.engine.PutFullClientDetails(key, r, d), 0) << i;
    }
    const QString file = dir.filePath(QStringLiteral("Export Folder/Systems.TXT"));
    // The export folder name contains a space and is created before exporting.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
    QString buffer;
    I32 database = 0, result = -1;
    // database and result are out parameters. result starts at -1, so a 0 there shows the engine
    // wrote it.
    ASSERT_EQ(source.engine.Export(file, buffer, database, result, {}), 0);
    EXPECT_EQ(result, 0);
    const QByteArray text = [&] {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    // The password text must not appear anywhere in the file.
    EXPECT_FALSE(text.contains("Secret"));

    Site target(dir.filePath(QStringLiteral("b")));
    // The target gets a profile with the same awkward name, so profiles are matched by name while
    // their handles may differ.
    target.addProfile(QStringLiteral("Gold, \"plus\""));
    ASSERT_TRUE(target.systems().empty());
    ASSERT_EQ(target.engine.Import(file, {}), 0);
    // A ZBERROR.LOG beside the file is treated as a sign that the import failed.
    EXPECT_FALSE(QFile::exists(QFileInfo(file).absolutePath() + QStringLiteral("/ZBERROR.LOG")));

    const auto before = source.systems();
    const auto after = target.systems();
    ASSERT_EQ(before.size(), 1000u);
    ASSERT_EQ(after.size(), before.size());
    const QStringList carried = systemExportColumns();
    for (const auto& [name, original] : before) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_EQ(after.count(name), 1u);
        const SystemRecord& imported = after.at(name);
        EXPECT_EQ(target.profileName(imported.ProfileIndex()),
                  source.profileName(original.ProfileIndex()));
        for (const FieldDesc& f : systemFields()) {
            // Only columns in systemExportColumns travel through the file, so only those are
            // compared byte for byte.
            if (!carried.contains(f.column)) continue; // passwords, their keys, engine fields
            ASSERT_EQ(fieldValue(f, imported.bytes()), fieldValue(f, original.bytes()))
                << f.column.toStdString();
        }
        // The password is not carried, so the imported one must differ from the original.
        EXPECT_NE(imported.BiosPassword(), original.BiosPassword());
    }
}

} // namespace
} // namespace kes
