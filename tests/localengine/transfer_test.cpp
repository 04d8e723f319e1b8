/*
 * Tests the CSV transfer of system and profile records: exportSystems and exportProfiles write the
 * stores out, and importSystems reads rows into a system store, filling in every field the file
 * lacks from a template record and writing bad rows to a log. Status answers are checked too: 0 on
 * success, 13 when any row or the whole file is refused, 30 when an export cannot be written and
 * 31 when the log cannot be. Each fixture test gets fresh, empty stores in a temporary folder.
 * Export output is read back with splitCsv and cell, a separate parser, so it is not judged by the
 * importer it feeds.
 */
#include "localengine/store/transfer.h"

#include "engine/tables.h"
#include "localengine/store/fieldtable.h"
#include "support/fifo.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace kes {
namespace {

using Rows = std::vector<std::vector<QByteArray>>;

// Splits CSV bytes into rows of cells. Rows end with CRLF only, so a bare LF or CR outside
// quotes stays inside a cell and shows up as a wrong cell.
Rows splitCsv(const QByteArray& data) {
    // Parsing starts with one row holding one empty cell; each comma adds a cell to the current
    // row, and each CRLF outside quotes starts a new row with one empty cell.
    Rows rows(1, std::vector<QByteArray>(1));
    bool quoted = false;
    for (qsizetype i = 0; i < data.size(); ++i) {
        const char c = data[i];
        QByteArray& cell = rows.back().back();
        if (quoted) {
            // Inside quotes a doubled quote stands for one quote character; a single quote closes
            // the field.
            if (c == '"' && i + 1 < data.size() && data[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
            ++i;
            rows.emplace_back(1);
        } else {
            cell += c;
        }
    }
    // A final CRLF leaves a row holding one empty cell, which is dropped, so "a\r\n" gives a
    // single row {"a"}. Empty input gives no rows at all.
    if (rows.back() == std::vector<QByteArray>(1)) rows.pop_back();
    return rows;
}

// The cell of a data row under a header name.
QByteArray cell(const Rows& rows, std::size_t row, const char* column) {
    // The column index comes from the header row; rows.at throws if the data row is missing, which
    // gtest reports as a failure.
    const auto& header = rows.at(0);
    const auto it = std::find(header.begin(), header.end(), QByteArray(column));
    if (it == header.end()) {
        ADD_FAILURE() << "no column " << column;
        return {};
    }
    return rows.at(row).at(std::size_t(it - header.begin()));
}

// On a miss the failure is recorded and a static empty FieldDesc is returned, so callers always
// get a valid reference.
const FieldDesc& field(const QString& column) {
    const auto& fields = systemFields();
    const auto it = std::find_if(fields.begin(), fields.end(),
                                 [&](const FieldDesc& f) { return f.column == column; });
    if (it != fields.end()) return *it;
    ADD_FAILURE() << "no field " << column.toStdString();
    static const FieldDesc none{};
    return none;
}

class TransferTest : public ::testing::Test {
protected:
    // The template fields are given values that differ from a plain record, so a test can tell
    // which fields of an imported record came from the template.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_EQ(SystemStore::createEmpty(path("systems.dbs")), 0);
        ASSERT_EQ(systems_.open(path("systems.dbs")), 0);
        ASSERT_EQ(ProfileStore::createEmpty(path("profiles.dbs")), 0);
        ASSERT_EQ(profiles_.open(path("profiles.dbs")), 0);
        template_.setProfileIndex(NoProfile);
        template_.setStatus(SystemStatus::BeingCreated);
        template_.setScheduleDayOfWeek(2);
        template_.setRamSize(256);
        template_.setComment(QStringLiteral("site default"));
        template_.setBiosPassword(QStringLiteral("SitePw"));
        template_.setEngine6152(0x5A);
    }

    QString path(const QString& name) const { return dir_.filePath(name); }

    // The handle passed as 0 is filled in by put with the stored profile's handle, which is
    // returned.
    std::int32_t addProfile(const QString& name) {
        ProfileRecord p;
        p.setProfileName(name);
        std::int32_t handle = 0;
        EXPECT_EQ(profiles_.put(handle, p), 0);
        return handle;
    }

    std::int32_t addSystem(SystemRecord r) {
        std::int32_t key = 0;
        EXPECT_EQ(systems_.insert(r, key), 0);
        return key;
    }

    // Day of week 1 sits inside the import range of 1 to 7, so a plain system can be exported and
    // imported back without a log line.
    static SystemRecord plainSystem(const QString& name, const QString& address) {
        SystemRecord r;
        r.setName(name);
        r.setAddress(address);
        r.setProfileIndex(NoProfile);
        r.setScheduleDayOfWeek(1);
        return r;
    }

    // Writes the bytes to in.csv and imports them with the fixture's log and template; the status
    // is returned unchecked.
    std::int32_t import(const QByteArray& csv) {
        writeFile(path("in.csv"), csv);
        return importSystems(systems_, profiles_, path("in.csv"), logPath(), template_);
    }

    QString logPath() const { return path("import.log"); }

    // Each log line ends with CRLF, the last one too; chopping the final CRLF before splitting
    // keeps an empty last entry out of the list.
    QStringList logLines() const {
        QString text = QString::fromLatin1(readFile(logPath()));
        EXPECT_TRUE(text.endsWith(QStringLiteral("\r\n")));
        text.chop(2);
        return text.split(QStringLiteral("\r\n"));
    }

    // The stored systems by name.
    std::map<QString, SystemRecord> stored(SystemStore& store) {
        std::map<QString, SystemRecord> out;
        EXPECT_EQ(store.forEachRecord(
                      [&](std::int32_t, const SystemRecord& r) { out.emplace(r.Name(), r); }),
                  0);
        return out;
    }

    // The ASSERTs here return only from this helper, not from the calling test, but the failure is
    // still recorded.
    static void writeFile(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    static QByteArray readFile(const QString& path) {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        return f.readAll();
    }

    QTemporaryDir dir_;
    SystemStore systems_;
    ProfileStore profiles_;
    SystemRecord template_;
};

// ---- Export ----------------------------------------------------------------------------

// Every exported field set to something other than zero, texts full width and made of the
// characters CSV and the code page make hard.
SystemRecord busySystem(const QString& name, const QString& address, std::int32_t profile,
                        int seed) {
    // The pattern mixes characters that challenge CSV and Windows-1252 (é, €, comma, quote, CRLF,
    // tab, semicolon) with the seed, so systems differ. Each text is filled to its full width:
    // repeated then cut to width. Numbers depend on the seed and field order; for seed 1 the first
    // U8 field gets (31 + 1) % 256 = 32.
    const QString pattern = QStringLiteral("é€,\"q\"\r\n\t;") + QString::number(seed);
    SystemRecord r;
    int n = 0;
    for (const FieldDesc& f : systemFields()) {
        ++n;
        switch (f.kind) {
        case FieldKind::Text:
            r.overwrite(f.offset, fieldImage(f, pattern.repeated(f.width).left(f.width)));
            break;
        case FieldKind::U8:
            r.overwrite(f.offset, fieldImage(f, (seed * 31 + n) % 256));
            break;
        case FieldKind::I16:
            r.overwrite(f.offset, fieldImage(f, -1000 - n - seed));
            break;
        case FieldKind::I32:
            r.overwrite(f.offset, fieldImage(f, -100000 - n - seed));
            break;
        case FieldKind::Bytes:
            r.overwrite(f.offset, QByteArray(f.width, char(0xA0 + seed + n)));
            break;
        // Engine fields are left zero; they are not exported, and the round trip takes them from
        // the template.
        case FieldKind::Engine:
            break;
        }
    }
    // The generic fill is overwritten with values the import accepts, including the upper limits
    // RamSize 32767, DiskSize 2147483647, day 7 and 23:59, so the round trip also covers the
    // boundaries.
    r.setName(name);
    r.setAddress(address);
    r.setProfileIndex(profile);
    r.setRamSize(32767);
    r.setDiskSize(2147483647);
    r.setScheduleDayOfWeek(7);
    r.setScheduleHour(23);
    r.setScheduleMinute(59);
    return r;
}

// Exporting and then importing into an empty store must reproduce every exported column. Success
// writes no log, and the copy must export to the same bytes.
TEST_F(TransferTest, SystemsExportImportedIntoAnEmptyDatabaseGivesTheSameSystems) {
    const std::int32_t gold = addProfile(QStringLiteral("Gold, \"plus\" é"));
    addProfile(QStringLiteral("Silver"));
    addSystem(busySystem(QStringLiteral("BUSY_1"), QStringLiteral("0004AC12EF9B"), gold, 1));
    addSystem(busySystem(QStringLiteral("busy2"), QStringLiteral("0004AC12EF9C"), NoProfile, 2));
    SystemRecord odd = plainSystem(QStringLiteral("ODD"), QStringLiteral("00000000000A"));
    odd.setComment(QStringLiteral("lone\rcr and lone\nlf, \"quoted\""));
    odd.setLocation(QStringLiteral("  leading spaces"));
    odd.setContact(QStringLiteral("\""));
    odd.setModel(QStringLiteral(","));
    odd.setSerialNumber(QStringLiteral("\"\""));
    odd.setVideo(QStringLiteral("\r\n"));
    addSystem(odd);
    addSystem(plainSystem(QStringLiteral("EMPTY"), QStringLiteral("00000000000B")));
    ASSERT_EQ(exportSystems(systems_, profiles_, path("out.csv")), 0);

    SystemStore copy;
    ASSERT_EQ(SystemStore::createEmpty(path("copy.dbs")), 0);
    ASSERT_EQ(copy.open(path("copy.dbs")), 0);
    ASSERT_EQ(importSystems(copy, profiles_, path("out.csv"), logPath(), template_), 0);
    EXPECT_FALSE(QFileInfo::exists(logPath()));

    const auto before = stored(systems_);
    const auto after = stored(copy);
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, original] : before) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_EQ(after.count(name), 1u);
        const SystemRecord& imported = after.at(name);
        for (QString column : systemExportColumns()) {
            // The Profile column carries the profile's name; comparing ProfileIndex works because
            // both stores resolve names through the same profiles_ store.
            if (column == QLatin1String("Profile")) column = QStringLiteral("ProfileIndex");
            const FieldDesc& f = field(column);
            EXPECT_EQ(fieldValue(f, imported.bytes()), fieldValue(f, original.bytes()))
                << column.toStdString();
        }
        // What the file does not carry comes from the template.
        EXPECT_EQ(imported.BiosPassword(), template_.BiosPassword());
        EXPECT_EQ(imported.Engine6152(), template_.Engine6152());
    }
    // The copy exports to the very same bytes.
    ASSERT_EQ(exportSystems(copy, profiles_, path("again.csv")), 0);
    EXPECT_EQ(readFile(path("again.csv")), readFile(path("out.csv")));
}

TEST_F(TransferTest, SystemsExportNeverCarriesPasswordsTheirChecksumsOrEngineFields) {
    SystemRecord r = plainSystem(QStringLiteral("PC1"), QStringLiteral("0004AC12EF9B"));
    r.setBiosPassword(QStringLiteral("Sesame4711"));
    r.setNewBiosPassword(QStringLiteral("Opensesame88"));
    r.setNewBiosPasswordLength(12);
    r.setPowerOnPassword(QStringLiteral("BootPw0815"));
    r.setPowerOnPasswordKeysBytes(QByteArray("\x1f\x1e\x30KEYS9Z"));
    r.setBiosPasswordCrc(-29871);
    r.setPowerOnPasswordCrc(27183);
    addSystem(r);
    ASSERT_EQ(exportSystems(systems_, profiles_, path("out.csv")), 0);
    const QByteArray bytes = readFile(path("out.csv"));
    // Checks both the password values and the CRC values as decimal text, so neither leaks in any
    // column.
    for (const char* secret :
         {"Sesame4711", "Opensesame88", "BootPw0815", "KEYS9Z", "-29871", "27183"})
        EXPECT_FALSE(bytes.contains(secret)) << secret;

    const Rows rows = splitCsv(bytes);
    ASSERT_EQ(rows.size(), 2u);
    for (const QByteArray& name : rows[0]) {
        EXPECT_FALSE(name.contains("Password")) << name.constData();
        EXPECT_FALSE(name.contains("Crc")) << name.constData();
        EXPECT_FALSE(name.startsWith("Engine")) << name.constData();
    }
    // The profile appears once as a name under "Profile"; the raw index column is never written.
    EXPECT_EQ(std::count(rows[0].begin(), rows[0].end(), QByteArray("ProfileIndex")), 0);
    EXPECT_EQ(std::count(rows[0].begin(), rows[0].end(), QByteArray("Profile")), 1);
}

TEST_F(TransferTest, SystemsExportWritesCodePageBytesQuotingHexAndDecimal) {
    const std::int32_t gold = addProfile(QStringLiteral("Gold"));
    SystemRecord r = plainSystem(QStringLiteral("PC1"), QStringLiteral("0004AC12EF9B"));
    r.setComment(QStringLiteral("say \"hi\", then leave"));
    r.setLocation(QStringLiteral("Café €"));
    r.setContact(QStringLiteral("two\r\nlines"));
    r.setSubnetAddress({10, 0, 0, 255});
    r.setLastUpdate(0, 0xAB);
    r.setChangeFlags(-1);
    r.setDiskSize(120000);
    r.setProfileIndex(gold);
    addSystem(r);
    addSystem(plainSystem(QStringLiteral("PC2"), QStringLiteral("0004AC12EF9C")));
    ASSERT_EQ(exportSystems(systems_, profiles_, path("out.csv")), 0);
    const QByteArray bytes = readFile(path("out.csv"));

    EXPECT_TRUE(bytes.startsWith(systemExportColumns().join(u',').toLatin1() + "\r\n"));
    EXPECT_TRUE(bytes.contains(",\"say \"\"hi\"\", then leave\","));
    EXPECT_TRUE(bytes.contains(",\"two\r\nlines\","));
    EXPECT_TRUE(bytes.contains(",Caf\xE9 \x80,"));
    EXPECT_TRUE(bytes.endsWith("\r\n"));

    const Rows rows = splitCsv(bytes);
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows)
        EXPECT_EQ(row.size(), rows[0].size());
    EXPECT_EQ(cell(rows, 1, "SubnetAddress"), "0A0000FF");
    // LastUpdate is 24 bytes; setting byte 0 to 0xAB gives "AB" followed by 46 zero digits.
    EXPECT_EQ(cell(rows, 1, "LastUpdate"), "AB" + QByteArray(46, '0'));
    EXPECT_EQ(cell(rows, 1, "ChangeFlags"), "-1");
    EXPECT_EQ(cell(rows, 1, "DiskSize"), "120000");
    EXPECT_EQ(cell(rows, 1, "Profile"), "Gold");
    // A system without a profile exports an empty Profile cell.
    EXPECT_EQ(cell(rows, 2, "Profile"), "");
    EXPECT_EQ(cell(rows, 2, "SubnetAddress"), "00000000");
    EXPECT_EQ(cell(rows, 2, "Name"), "PC2");
}

// Profile export: the profileFields columns come first, then six parameter arrays of 24 columns
// each, numbered from 1. Index 2 of ProfileParamValues therefore lands in ProfileParamValue3, and
// index 23 in the descriptions lands in SystemParamDescription24. Reserved1 is hex: 01 FE followed
// by zero bytes gives "01FE" and 24 zeros, 14 bytes in all.
TEST_F(TransferTest, ProfilesExportHasEveryFieldAndTheParametersByName) {
    ProfileRecord p;
    p.setProfileName(QStringLiteral("Gold"));
    p.setMinRamMB(-512);
    p.setMinDiskMB(40000);
    p.setDescription(QStringLiteral("für \"all\",\r\nfloors"));
    p.setReserved1(QByteArray("\x01\xFE", 2));
    p.setParam(ParamArray::ProfileParamValues, 2, QStringLiteral("a, \"b\""));
    p.setParam(ParamArray::SystemParamDescriptions, 23, QString(256, u'd'));
    p.setParam(ParamArray::ProfileParamNames, 0, QStringLiteral("first"));
    std::int32_t handle = 0;
    ASSERT_EQ(profiles_.put(handle, p), 0);
    addProfile(QStringLiteral("Bare"));
    ASSERT_EQ(exportProfiles(profiles_, path("profiles.csv")), 0);

    const Rows rows = splitCsv(readFile(path("profiles.csv")));
    ASSERT_EQ(rows.size(), 3u);
    std::vector<QByteArray> header;
    for (const FieldDesc& f : profileFields())
        header.push_back(f.column.toLatin1());
    for (const char* array : {"ProfileParamName", "ProfileParamValue", "ProfileParamDescription",
                              "SystemParamName", "SystemParamDefault", "SystemParamDescription"})
        for (int i = 1; i <= 24; ++i)
            header.push_back(array + QByteArray::number(i));
    EXPECT_EQ(rows[0], header);
    EXPECT_EQ(rows[1].size(), header.size());
    EXPECT_EQ(rows[2].size(), header.size());

    EXPECT_EQ(cell(rows, 1, "ProfileName"), "Gold");
    EXPECT_EQ(cell(rows, 1, "MinRamMB"), "-512");
    EXPECT_EQ(cell(rows, 1, "MinDiskMB"), "40000");
    EXPECT_EQ(cell(rows, 1, "Description"), "f\xFCr \"all\",\r\nfloors");
    EXPECT_EQ(cell(rows, 1, "Reserved1"), "01FE" + QByteArray(24, '0'));
    EXPECT_EQ(cell(rows, 1, "ProfileParamName1"), "first");
    EXPECT_EQ(cell(rows, 1, "ProfileParamValue3"), "a, \"b\"");
    EXPECT_EQ(cell(rows, 1, "SystemParamDescription24"), QByteArray(256, 'd'));
    // Confirms the one-based numbering: index 23 fills column 24, leaving column 23 empty.
    EXPECT_EQ(cell(rows, 1, "SystemParamDescription23"), "");
    EXPECT_EQ(cell(rows, 2, "ProfileName"), "Bare");
}

// A missing parent folder and a target that is a folder both answer 30, and the existing folder
// must survive the attempt.
TEST_F(TransferTest, ExportsAnswerThirtyWhenTheFileCannotBeWritten) {
    addSystem(plainSystem(QStringLiteral("PC1"), QStringLiteral("0004AC12EF9B")));
    addProfile(QStringLiteral("Gold"));
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("folder")));
    for (const QString& target :
         {path(QStringLiteral("missing/out.csv")), path(QStringLiteral("folder"))}) {
        SCOPED_TRACE(target.toStdString());
        EXPECT_EQ(exportSystems(systems_, profiles_, target), 30);
        EXPECT_EQ(exportProfiles(profiles_, target), 30);
    }
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("folder"))).isDir());
}

// The export is written aside and put in place whole: an earlier file stays as it was until
// then, nothing is left beside the target, and a folder that vanished leaves no file at all.
TEST_F(TransferTest, ExportsReplaceTheFileWholeAndLeaveNothingBehind) {
    addSystem(plainSystem(QStringLiteral("PC1"), QStringLiteral("0004AC12EF9B")));
    addProfile(QStringLiteral("Gold"));
    QDir out(path(QStringLiteral("out")));
    ASSERT_TRUE(out.mkpath(QStringLiteral(".")));
    const QString target = out.filePath(QStringLiteral("Systems Export.TXT"));
    writeFile(target, "earlier");
    // The progress callback runs during the export, while the old file must still be in place;
    // readFile inside it observes that.
    bool sawEarlier = false;
    ASSERT_EQ(exportSystems(
                  systems_, profiles_, target,
                  [&](std::int64_t, std::int64_t) { sawEarlier = readFile(target) == "earlier"; }),
              0);
    EXPECT_TRUE(sawEarlier);
    EXPECT_TRUE(readFile(target).startsWith(systemExportColumns().join(u',').toLatin1()));
    // The Hidden filter also lists dot-named files, so a temporary file left beside the target
    // would show up here.
    EXPECT_EQ(out.entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("Systems Export.TXT")});
    ASSERT_EQ(exportProfiles(profiles_, out.filePath(QStringLiteral("p.TXT"))), 0);

    // The folder goes away while the export runs.
    QDir gone(path(QStringLiteral("gone")));
    ASSERT_TRUE(gone.mkpath(QStringLiteral(".")));
    // 300 rows give the callback several calls with done above 0, so the folder is removed while
    // rows are still being written.
    for (int i = 0; i < 300; ++i)
        addSystem(plainSystem(QStringLiteral("P%1").arg(i),
                              QStringLiteral("0000000%1").arg(i, 5, 10, QLatin1Char('0'))));
    const QString lost = gone.filePath(QStringLiteral("lost.TXT"));
    EXPECT_EQ(exportSystems(systems_, profiles_, lost,
                            [&](std::int64_t done, std::int64_t) {
                                if (done > 0 && gone.exists()) gone.removeRecursively();
                            }),
              30);
    EXPECT_FALSE(QFileInfo::exists(lost));
    EXPECT_FALSE(gone.exists());
}

// ---- Import ----------------------------------------------------------------------------

// Files of different shapes, each with rows that are all good.
TEST_F(TransferTest, ImportReadsQuotedFieldsAndAnyLineEnd) {
    struct Case {
        const char* what;
        QByteArray file;
        std::map<QString, QString> comments; // name -> Comment after the import
        QString log;                         // the whole log; empty: none written
    };
    // Every shape below includes one row with the address "1", refused with this text, except the
    // cases whose log is empty.
    const QString badAddress = QStringLiteral("Address \"1\" is not 12 hexadecimal digits\r\n");
    const std::vector<Case> cases = {
        {"quoting",
         "Name,Address,Comment\r\n"
         "Q1,000000000001,\"a,b\"\r\n"
         "Q2,000000000002,\"say \"\"hi\"\"\"\r\n"
         "Q3,000000000003,\"two\r\nlines\"\r\n"
         "Q4,000000000004,\"\"\r\n"
         "Q5,000000000005, spaced  \r\n"
         "Q6,000000000006,\"caf\xE9 \x80\"\r\n",
         {{"Q1", "a,b"},
          {"Q2", "say \"hi\""},
          {"Q3", "two\r\nlines"},
          {"Q4", ""},
          {"Q5", " spaced"},
          {"Q6", QStringLiteral("café €")}},
         {}},
        {"LF line ends, no line end at the end",
         "Name,Address,Comment\n"
         "L1,000000000011,\"in\nside\"\n"
         "BAD,1,x\n"
         "L2,000000000012,last",
         {{"L1", "in\nside"}, {"L2", "last"}},
         "Line 4: " + badAddress},
        {"lone CR line ends",
         "Name,Address,Comment\rC1,000000000021,\"o\rne\"\rBAD,1,x\rC2,000000000022,two\r",
         {{"C1", "o\rne"}, {"C2", "two"}},
         "Line 4: " + badAddress},
        {"blank lines, header names in any case and spaced",
         "\r\n name ,ADDRESS,comment\r\n\r\nB1,000000000031,x\r\n\r\n\r\nBAD,1,x\r\n"
         "B2,000000000032,y\r\n",
         {{"B1", "x"}, {"B2", "y"}},
         "Line 7: " + badAddress},
        {"a final comma at the very end gives an empty last field",
         "Name,Address,Comment\r\nE1,000000000041,\"v\"\r\nE2,000000000042,",
         {{"E1", "v"}, {"E2", ""}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(logPath());
        const std::size_t before = systems_.size();
        // The answer is 0 when every row is imported and 13 as soon as one row is logged; a bad
        // row never stops the rows after it.
        EXPECT_EQ(import(c.file), c.log.isEmpty() ? 0 : 13);
        if (c.log.isEmpty())
            EXPECT_FALSE(QFileInfo::exists(logPath()));
        else
            EXPECT_EQ(readFile(logPath()), c.log.toLatin1());
        // The store grows only by the good rows; a refused row stores nothing.
        EXPECT_EQ(systems_.size(), before + c.comments.size());
        const auto all = stored(systems_);
        for (const auto& [name, comment] : c.comments) {
            ASSERT_EQ(all.count(name), 1u) << name.toStdString();
            EXPECT_EQ(all.at(name).Comment(), comment) << name.toStdString();
        }
    }
}

// File values replace template values, except blank numbers, which keep the template's. Unknown
// columns and the BiosPassword column are ignored, and of two Model columns the first wins. The
// address is stored in uppercase.
TEST_F(TransferTest, ImportStartsFromTheTemplateAndIgnoresUnknownAndSecretColumns) {
    const std::int32_t gold = addProfile(QStringLiteral("Gold"));
    template_.setProfileIndex(gold);
    ASSERT_EQ(import("address,NAME,Shoe size,BiosPassword,RamSize,Model,Model\r\n"
                     "0004ac12ef9b,PC1,44,FromFile,,T42,X31\r\n"),
              0);
    const auto all = stored(systems_);
    ASSERT_EQ(all.count(QStringLiteral("PC1")), 1u);
    const SystemRecord& r = all.at(QStringLiteral("PC1"));
    EXPECT_EQ(r.Address(), QStringLiteral("0004AC12EF9B"));
    EXPECT_EQ(r.BiosPassword(), QStringLiteral("SitePw"));
    EXPECT_EQ(r.Comment(), QStringLiteral("site default"));
    EXPECT_EQ(r.RamSize(), 256); // a blank number keeps the template's
    EXPECT_EQ(r.Model(), QStringLiteral("T42"));
    EXPECT_EQ(r.ProfileIndex(), gold);
    EXPECT_EQ(r.ScheduleDayOfWeek(), 2);
    EXPECT_EQ(r.Status(), 0);
    EXPECT_EQ(r.Engine6152(), 0x5A);
}

// Every bad row gets a log line starting with its line number in the file, and its several reasons
// are joined by "; ". Names and addresses are checked against both stored and already-imported
// systems, without regard to case. An address is trimmed and uppercased before the check, so "
// 00000000b006 " is stored as 00000000B006.
TEST_F(TransferTest, ImportLogsEachBadRowByLineAndImportsTheRest) {
    const std::int32_t gold = addProfile(QStringLiteral("Gold"));
    addSystem(plainSystem(QStringLiteral("OLD_1"), QStringLiteral("00000000AAAA")));
    const QList<QByteArray> header = {"Name",         "Address",          "Comment", "RamSize",
                                      "ScheduleHour", "SubnetAddress",    "Profile", "Disabled",
                                      "DiskSize",     "ScheduleDayOfWeek"};
    // A row with the given cells (raw CSV), the others empty.
    auto row = [&](const QByteArray& name, const QByteArray& address,
                   std::map<QByteArray, QByteArray> cells = {}) {
        cells["Name"] = name;
        cells["Address"] = address;
        QList<QByteArray> out;
        for (const QByteArray& h : header)
            out << cells[h];
        return out.join(',');
    };
    struct Case {
        QByteArray row;
        const char* reason; // null: imported
    };
    const std::vector<Case> cases = {
        {row("GOOD_1", "00000000B001",
             {{"Comment", "\"multi\r\nline, \"\"comment\"\"\r\n\""},
              {"RamSize", "512"},
              {"SubnetAddress", "0a000001"},
              {"Profile", "gold"}}),
         nullptr},
        {"SHORT_1,00000000B002,x", "3 columns where the header has 10"},
        {row("LONG_1", "00000000B003") + ",extra", "11 columns where the header has 10"},
        {row("BADADR_1", "00000000B0G4"), "Address \"00000000B0G4\" is not 12 hexadecimal"},
        {row("BADADR_2", "0000000B005"), "Address \"0000000B005\" is not 12 hexadecimal"},
        {row("GOOD_2", " 00000000b006 "), nullptr},
        {row("DUPADR_1", "00000000B006"), "Address \"00000000B006\" is in use"},
        {row("DUPADR_2", "00000000aaaa"), "Address \"00000000AAAA\" is in use"},
        {row("good_2", "00000000B007"), "Name \"good_2\" is in use"},
        {row("old_1", "00000000B008"), "Name \"old_1\" is in use"},
        {row("NAME_TOO_LONG", "00000000B009"), "Name \"NAME_TOO_LONG\" is longer than 11"},
        {row("", "00000000B00A"), "Name is empty"},
        {row("CTRL\x01NAME", "00000000B00B"), "Name \"CTRL?NAME\" may hold only letters"},
        {row("SPACE NAME", "00000000B00C"), "may hold only letters, digits and underscores"},
        {row("LONGTEXT", "00000000B00D", {{"Comment", QByteArray(100000, 'x')}}),
         "Comment is too long (100000 characters, at most 512)"},
        {row("CONTROL", "00000000B00E",
             {{"Comment", QByteArray("\"a\x01"
                                     "b\x1b\"")}}),
         "Comment holds control characters"},
        // Longer than a row may be: refused without being held, in a quoted field with line
        // breaks that still count towards the following rows' line numbers.
        {row("HUGE", "00000000B01B",
             {{"Comment",
               "\"" + QByteArray(3 << 20, 'x') + "\r\n\r\n" + QByteArray(8 << 20, 'y') + "\""}}),
         "the row is longer than 1048576 bytes"},
        // Nothing but separators: empty fields count towards the limit too.
        {QByteArray(3 << 20, ','), "the row is longer than 1048576 bytes"},
        {row("NOPROF", "00000000B00F", {{"Profile", "Silver"}}),
         "Profile \"Silver\" does not exist"},
        {row("BADNUM_1", "00000000B010", {{"RamSize", "12a"}}), "RamSize \"12a\" is not a number"},
        {row("BADNUM_2", "00000000B011", {{"RamSize", "40000"}}),
         "RamSize \"40000\" is out of range (0 to 32767)"},
        {row("BADNUM_3", "00000000B012", {{"ScheduleHour", "24"}}),
         "ScheduleHour \"24\" is out of range (0 to 23)"},
        {row("BADNUM_4", "00000000B013", {{"Disabled", "256"}}),
         "Disabled \"256\" is out of range (0 to 255)"},
        {row("BADNUM_5", "00000000B014", {{"DiskSize", "-1"}}), "DiskSize \"-1\" is out of range"},
        {row("BADNUM_6", "00000000B015", {{"ScheduleDayOfWeek", "0"}}),
         "ScheduleDayOfWeek \"0\" is out of range (1 to 7)"},
        {row("BADNUM_7", "00000000B016", {{"DiskSize", "99999999999999999999"}}),
         "is out of range"},
        {row("BADHEX", "00000000B017", {{"SubnetAddress", "0A00"}}),
         "SubnetAddress \"0A00\" is not 8 hexadecimal digits"},
        {row("QUOTE", "00000000B018", {{"Comment", "ab\"c"}}), "a quote stands inside a field"},
        {row("TWO", "00000000B019", {{"RamSize", "x"}, {"ScheduleHour", "99"}}),
         "RamSize \"x\" is not a number; ScheduleHour \"99\" is out of range"},
        {row("GOOD_3", "00000000B01A", {{"Comment", "\"last, \"\"one\"\"\""}}), nullptr},
    };
    QByteArray file = header.join(',') + "\r\n";
    QStringList expectedLines;
    std::vector<const Case*> bad;
    for (const Case& c : cases) {
        // A row's line number is one plus the CRLFs written so far. GOOD_1's comment holds two
        // CRLFs, so SHORT_1, the next row, is on the fifth line.
        const int line = int(file.count("\r\n")) + 1;
        if (c.reason) {
            expectedLines << QStringLiteral("Line %1: ").arg(line);
            bad.push_back(&c);
        }
        file += c.row + "\r\n";
    }
    ASSERT_EQ(import(file), 13);

    const QStringList log = logLines();
    ASSERT_EQ(log.size(), expectedLines.size()) << log.join(u'\n').left(300).toStdString();
    for (qsizetype i = 0; i < log.size(); ++i) {
        // Log lines are checked in file order against the prefix and the expected reason text of
        // each bad row.
        EXPECT_TRUE(log[i].startsWith(expectedLines[i])) << log[i].toStdString();
        EXPECT_TRUE(log[i].contains(QLatin1String(bad[std::size_t(i)]->reason)))
            << log[i].toStdString() << "\n  wanted: " << bad[std::size_t(i)]->reason;
    }

    const auto all = stored(systems_);
    // OLD_1 plus GOOD_1, GOOD_2 and GOOD_3: every other row was refused.
    EXPECT_EQ(all.size(), 4u);
    ASSERT_EQ(all.count(QStringLiteral("GOOD_1")), 1u);
    const SystemRecord& g1 = all.at(QStringLiteral("GOOD_1"));
    EXPECT_EQ(g1.Comment(), QStringLiteral("multi\r\nline, \"comment\"\r\n"));
    EXPECT_EQ(g1.RamSize(), 512);
    EXPECT_EQ(g1.SubnetAddress(), (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
    EXPECT_EQ(g1.ProfileIndex(), gold);
    ASSERT_EQ(all.count(QStringLiteral("GOOD_2")), 1u);
    EXPECT_EQ(all.at(QStringLiteral("GOOD_2")).Address(), QStringLiteral("00000000B006"));
    EXPECT_EQ(all.at(QStringLiteral("GOOD_2")).ProfileIndex(), NoProfile);
    ASSERT_EQ(all.count(QStringLiteral("GOOD_3")), 1u);
    EXPECT_EQ(all.at(QStringLiteral("GOOD_3")).Comment(), QStringLiteral("last, \"one\""));
}

// When the log cannot be written, the answer is 31 instead of 13, yet the good row is still
// imported. A fresh store for each log target keeps the counts from carrying over.
TEST_F(TransferTest, ImportAnswersThirtyOneWhenTheLogCannotBeWritten) {
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("folder")));
    const QByteArray file = "Name,Address\r\nGOOD,000000000001\r\nBAD,0001\r\n";
    writeFile(path(QStringLiteral("in.csv")), file);
    int n = 0;
    for (const QString& log :
         {path(QStringLiteral("folder")), path(QStringLiteral("missing/import.log"))}) {
        SCOPED_TRACE(log.toStdString());
        const QString db = path(QStringLiteral("fresh%1.dbs").arg(++n));
        SystemStore fresh;
        ASSERT_EQ(SystemStore::createEmpty(db), 0);
        ASSERT_EQ(fresh.open(db), 0);
        EXPECT_EQ(importSystems(fresh, profiles_, path(QStringLiteral("in.csv")), log, template_),
                  31);
        EXPECT_EQ(fresh.size(), 1u); // the good row is in
    }
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("folder"))).isDir());
}

// A file refused as a whole stores nothing and says why on one log line: 13, never anything
// else.
TEST_F(TransferTest, ImportRefusesFilesItCannotReadAsAWhole) {
    addSystem(plainSystem(QStringLiteral("OLD"), QStringLiteral("00000000AAAA")));
    const QByteArray before = stored(systems_).at(QStringLiteral("OLD")).toBytes();
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("folder")));
    struct Case {
        const char* what;
        std::optional<QByteArray> file; // none: no file at all
        const char* reason;
        // Most cases read in.csv; the folder case points the import at the folder itself instead.
        QString target = QStringLiteral("in.csv");
    };
    const QByteArray good = "PC1,000000000001\r\n";
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, "it does not exist"},
        {"a folder", std::nullopt, "it is a folder, not a file", QStringLiteral("folder")},
        {"empty file", QByteArray(), "it is empty"},
        {"a byte-order mark alone", QByteArray("\xEF\xBB\xBF"), "it is empty"},
        {"only blank lines", "\r\n\r\n", "it has no header line"},
        {"binary",
         "Name,Address\r\n" + good +
             QByteArray("\x7F"
                        "ELF\0\x01\x02",
                        7),
         "it holds NUL bytes, so it is not a text file"},
        {"UTF-16 without its mark", QByteArray("N\0a\0m\0e\0,\0A\0d\0d\0r\0e\0s\0s\0\r\0\n\0", 28),
         "it holds NUL bytes, so it is not a text file"},
        {"no Name column", "Nom,Address\r\n" + good, "does not name the columns Name and Address"},
        {"no Address column", "Name,MAC\r\n" + good, "does not name the columns Name and Address"},
        {"a data row where the header should be", good + good,
         "does not name the columns Name and Address"},
        {"quote left open at the end",
         "Name,Address,Comment\r\nPC1,000000000001,fine\r\n\r\nPC2,000000000002,\"open\r\n",
         "the quoted field opened on line 4 is never closed"},
        {"stray quote in the header", "Name,Add\"ress\r\n" + good,
         "its header line has a quote inside a column name"},
        {"a header longer than 1 MiB", "Name,Address," + QByteArray(10 << 20, 'h') + "\r\n" + good,
         "its header line is longer than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path(QStringLiteral("in.csv")));
        QFile::remove(logPath());
        if (c.file) writeFile(path(QStringLiteral("in.csv")), *c.file);
        const QString target = path(c.target);
        EXPECT_EQ(importSystems(systems_, profiles_, target, logPath(), template_), 13);
        const QStringList log = logLines();
        ASSERT_EQ(log.size(), 1);
        EXPECT_TRUE(log[0].startsWith(QStringLiteral("File ") + target +
                                      QStringLiteral(" was not imported: ")))
            << log[0].toStdString();
        EXPECT_TRUE(log[0].endsWith(QLatin1String(c.reason))) << log[0].toStdString();
        const auto all = stored(systems_);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all.at(QStringLiteral("OLD")).toBytes(), before);
    }
    // With the log out of reach too: 31, and still nothing stored.
    EXPECT_EQ(importSystems(systems_, profiles_, path(QStringLiteral("gone.csv")),
                            path(QStringLiteral("missing/ZBERROR.LOG")), template_),
              31);
    EXPECT_EQ(systems_.size(), 1u);
}

// A FIFO or a device is refused before a byte is read: a FIFO nobody writes to would hold
// the import (and the console waiting on it) up for good.
TEST_F(TransferTest, ImportRefusesAFifoOrADeviceUnread) {
    const QString fifo = path(QStringLiteral("in.csv"));
    ASSERT_TRUE(test::makeFifo(QFile::encodeName(fifo).toStdString()));
    // /dev/null is a character device, so both a FIFO and a device go down the same refusal path.
    for (const QString& target : {fifo, QStringLiteral("/dev/null")}) {
        SCOPED_TRACE(target.toStdString());
        QFile::remove(logPath());
        std::int32_t status = 0;
        // runReleasingFifo reports false if the import blocked, so a failure here means the file
        // was opened for reading before being refused.
        EXPECT_TRUE(test::runReleasingFifo(QFile::encodeName(fifo).toStdString(), [&] {
            status = importSystems(systems_, profiles_, target, logPath(), template_);
        })) << "the import waited for a writer";
        EXPECT_EQ(status, 13);
        const QStringList log = logLines();
        ASSERT_EQ(log.size(), 1);
        EXPECT_TRUE(log[0].endsWith(
            QLatin1String("it is not a regular file but a device, a FIFO or a socket")))
            << log[0].toStdString();
        EXPECT_EQ(systems_.size(), 0u);
    }
}

// A byte-order mark says how the file is encoded; without one the bytes are Windows-1252.
TEST_F(TransferTest, ImportDecodesFilesThatStartWithAByteOrderMark) {
    const QString text =
        QStringLiteral("Name,Address,Comment\r\nU1,000000000001,\"caf\u00e9 \u20ac\r\nzwei\"\r\n"
                       "U2,1,x\r\nU3,000000000003,\u0142\r\n");
    // The UTF-16 bytes are taken straight from QString's code units; the big-endian copy swaps
    // each byte pair.
    QByteArray utf16le(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    QByteArray utf16be = utf16le;
    for (qsizetype i = 0; i + 1 < utf16be.size(); i += 2)
        std::swap(utf16be[i], utf16be[i + 1]);
    struct Case {
        const char* what;
        QByteArray file;
    };
    const std::vector<Case> cases = {
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + text.toUtf8()},
        {"UTF-16 little endian", "\xFF\xFE" + utf16le},
        {"UTF-16 big endian", "\xFE\xFF" + utf16be},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(logPath());
        const QString db = path(QStringLiteral("fresh%1.dbs").arg(++round));
        SystemStore fresh;
        ASSERT_EQ(SystemStore::createEmpty(db), 0);
        ASSERT_EQ(fresh.open(db), 0);
        writeFile(path(QStringLiteral("in.csv")), c.file);
        EXPECT_EQ(
            importSystems(fresh, profiles_, path(QStringLiteral("in.csv")), logPath(), template_),
            13);
        // The header was found (the mark is not part of "Name"), lines count as in the text.
        EXPECT_EQ(logLines(), QStringList{QStringLiteral(
                                  "Line 4: Address \"1\" is not 12 hexadecimal digits")});
        const auto all = stored(fresh);
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all.at(QStringLiteral("U1")).Comment(),
                  QStringLiteral("caf\u00e9 \u20ac\r\nzwei"));
        // Windows-1252 has no l with stroke.
        EXPECT_EQ(all.at(QStringLiteral("U3")).Comment(), QStringLiteral("?"));
    }
}

// Progress during an export and the import that reads it back: the first call is (0, total), the
// last is (total, total), and done never decreases or exceeds total. Every call must happen on the
// application's main thread.
TEST_F(TransferTest, ProgressCountsRowsUpToTheTotalOnTheCallersThread) {
    for (int i = 0; i < 300; ++i)
        addSystem(plainSystem(QStringLiteral("P%1").arg(i),
                              QStringLiteral("0000000%1").arg(i, 5, 10, QLatin1Char('0'))));
    struct Seen {
        std::vector<std::pair<std::int64_t, std::int64_t>> calls;
        bool offThread = false;
    };
    auto recorder = [](Seen& seen) {
        return ProgressCallback([&seen](std::int64_t done, std::int64_t total) {
            seen.calls.emplace_back(done, total);
            // Any call from a thread other than the application's marks the run as failed through
            // offThread.
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                seen.offThread = true;
        });
    };
    auto check = [](const Seen& seen, std::int64_t rows) {
        // At least three calls are required: the start, at least one step, and the end.
        ASSERT_GE(seen.calls.size(), 3u); // the start, some steps, the end
        EXPECT_EQ(seen.calls.front(), std::make_pair(std::int64_t(0), rows));
        EXPECT_EQ(seen.calls.back(), std::make_pair(rows, rows));
        for (std::size_t i = 1; i < seen.calls.size(); ++i) {
            EXPECT_GE(seen.calls[i].first, seen.calls[i - 1].first);
            EXPECT_LE(seen.calls[i].first, seen.calls[i].second);
        }
        EXPECT_FALSE(seen.offThread);
    };

    Seen exported;
    ASSERT_EQ(exportSystems(systems_, profiles_, path("out.csv"), recorder(exported)), 0);
    check(exported, 300);

    SystemStore copy;
    ASSERT_EQ(SystemStore::createEmpty(path("copy.dbs")), 0);
    ASSERT_EQ(copy.open(path("copy.dbs")), 0);
    Seen imported;
    ASSERT_EQ(
        importSystems(copy, profiles_, path("out.csv"), logPath(), template_, recorder(imported)),
        0);
    check(imported, 300);
    EXPECT_EQ(copy.size(), 300u);
}

} // namespace
} // namespace kes
