// Imports arbitrary bytes as a systems CSV file into a site with two profiles and two systems.
// Whatever the file, the answer is 0 or 13 (31, a log that cannot be written, cannot happen:
// the log's folder is writable); a file refused as a whole (one "File ... was not imported: "
// log line) changes nothing; the systems already there stay as they were; every new system is valid
// (name, address, ranges, no passwords or engine bytes from the file); the error log is written
// exactly when rows were refused, one "Line N: ..." line per row; and the site exported,
// imported into an empty database and exported again gives the same file. The new systems are
// removed after each input, so every input meets the same site.
#include "fuzzcheck.h"
#include "localengine/store/transfer.h"

#include "engine/tables.h"
#include "localengine/store/fieldtable.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <map>

namespace {

using namespace kes;

QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

struct Site {
    QTemporaryDir dir;
    SystemStore systems;
    ProfileStore profiles;
    SystemRecord newSystem; // the site's defaults for new systems
    QSet<std::int32_t> profileHandles;

    QString path(const char* name) const { return dir.filePath(QLatin1String(name)); }

    Site() {
        KES_FUZZ_CHECK(dir.isValid());
        KES_FUZZ_CHECK(SystemStore::createEmpty(path("ZBCLIENT.DBS")) == 0);
        KES_FUZZ_CHECK(systems.open(path("ZBCLIENT.DBS")) == 0);
        KES_FUZZ_CHECK(ProfileStore::createEmpty(path("ZBPROF.DBS")) == 0);
        KES_FUZZ_CHECK(profiles.open(path("ZBPROF.DBS")) == 0);
        for (const char* name : {"Office", "Lab, \"B\""}) {
            ProfileRecord p;
            p.setProfileName(QString::fromLatin1(name));
            std::int32_t handle = 0;
            KES_FUZZ_CHECK(profiles.put(handle, p) == 0);
            profileHandles.insert(handle);
        }
        const char* const existing[][2] = {{"PC0001", "001B21A05C01"},
                                           {"SERVER_2", "0004AC12EF9B"}};
        for (const auto& [name, address] : existing) {
            SystemRecord r;
            r.setName(QString::fromLatin1(name));
            r.setAddress(QString::fromLatin1(address));
            r.setProfileIndex(*profileHandles.begin());
            r.setScheduleDayOfWeek(3);
            r.setComment(QStringLiteral("already here"));
            std::int32_t key = 0;
            KES_FUZZ_CHECK(systems.insert(r, key) == 0);
        }
        newSystem.setProfileIndex(NoProfile);
        newSystem.setStatus(SystemStatus::BeingCreated);
        newSystem.setScheduleDayOfWeek(2);
        newSystem.setRamSize(256);
        newSystem.setComment(QStringLiteral("site default"));
        newSystem.setBiosPassword(QStringLiteral("SitePw"));
        newSystem.setNewBiosPassword(QStringLiteral("NewPw"));
        newSystem.setPowerOnPassword(QStringLiteral("PowerPw"));
        newSystem.setBiosPasswordCrc(0x1234);
        newSystem.setEngine6152(0x5A);
    }
};

Site& site() {
    static Site s;
    return s;
}

std::map<std::int32_t, QByteArray> snapshot(SystemStore& systems) {
    std::map<std::int32_t, QByteArray> out;
    KES_FUZZ_CHECK(systems.forEachRecord([&](std::int32_t key, const SystemRecord& r) {
        out.emplace(key, r.toBytes());
    }) == 0);
    KES_FUZZ_CHECK(out.size() == systems.size());
    return out;
}

const FieldDesc& fieldNamed(const char* column) {
    for (const FieldDesc& f : systemFields())
        if (f.column == QLatin1String(column)) return f;
    KES_FUZZ_CHECK(false);
    return systemFields().front();
}

qint64 number(const SystemRecord& r, const char* column) {
    return fieldValue(fieldNamed(column), r.bytes()).toLongLong();
}

bool isPlainName(const QString& name) {
    if (name.isEmpty() || name.size() > 11) return false;
    for (const QChar c : name)
        if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
              c == u'_'))
            return false;
    return true;
}

bool isAddress(const QString& address) {
    if (address.size() != 12) return false;
    for (const QChar c : address)
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
    return true;
}

// A system the import made.
void checkNewSystem(const Site& s, const SystemRecord& r) {
    KES_FUZZ_CHECK(isPlainName(r.Name()));
    KES_FUZZ_CHECK(isAddress(r.Address()));
    KES_FUZZ_CHECK(r.ProfileIndex() == NoProfile || s.profileHandles.contains(r.ProfileIndex()));
    const qint64 ram = number(r, "RamSize");
    KES_FUZZ_CHECK(ram >= 0 && ram <= 99999);
    KES_FUZZ_CHECK(number(r, "DiskSize") >= 0);
    const qint64 day = number(r, "ScheduleDayOfWeek");
    KES_FUZZ_CHECK(day >= 1 && day <= 7);
    const qint64 hour = number(r, "ScheduleHour");
    KES_FUZZ_CHECK(hour >= 0 && hour <= 23);
    const qint64 minute = number(r, "ScheduleMinute");
    KES_FUZZ_CHECK(minute >= 0 && minute <= 59);

    const QStringList exported = systemExportColumns();
    for (const FieldDesc& f : systemFields()) {
        const QByteArrayView mine = r.bytes().sliced(f.offset, f.width);
        const QByteArrayView site = s.newSystem.bytes().sliced(f.offset, f.width);
        // Passwords, their checksums and keys and the engine's own fields never come from a
        // file: they are the site's defaults.
        if (f.kind == FieldKind::Engine ||
            (!exported.contains(f.column) && f.column != QLatin1String("ProfileIndex")))
            KES_FUZZ_CHECK(mine == site);
        if (f.kind == FieldKind::Text) {
            const QByteArray text = fieldBytes(mine);
            for (const char c : text) {
                const auto b = static_cast<unsigned char>(c);
                KES_FUZZ_CHECK(!((b < 0x20 && c != '\t' && c != '\r' && c != '\n') || b == 0x7F));
            }
        }
    }
}

// Whether the log refuses the file as a whole: one "File <path> was not imported: reason" line.
bool refusedWhole(const QByteArray& log, const QString& path) {
    const QByteArray start = "File " + path.toLatin1() + " was not imported: ";
    if (!log.startsWith(start)) return false;
    KES_FUZZ_CHECK(log.endsWith("\r\n") && log.count("\r\n") == 1 && log.size() > start.size() + 2);
    return true;
}

// One "Line N: reason" line per refused row, rows in file order, CRLF after each.
void checkLog(const QByteArray& log) {
    KES_FUZZ_CHECK(!log.isEmpty() && log.endsWith("\r\n"));
    static const QRegularExpression line(QStringLiteral("^Line ([0-9]+): [^\r\n]+$"));
    qint64 previous = 1; // the header's line at least
    for (const QString& entry : QString::fromLatin1(log.chopped(2)).split(QStringLiteral("\r\n"))) {
        const QRegularExpressionMatch m = line.match(entry);
        KES_FUZZ_CHECK(m.hasMatch());
        const qint64 n = m.captured(1).toLongLong();
        KES_FUZZ_CHECK(n > previous);
        previous = n;
    }
}

// The site exported, imported into an empty database and exported again: the same file.
void checkExportRoundTrip(Site& s) {
    const QString out = s.path("export.csv");
    const QString copyPath = s.path("copy.dbs");
    const QString againPath = s.path("again.csv");
    const QString log = s.path("copy.log");
    KES_FUZZ_CHECK(exportSystems(s.systems, s.profiles, out) == 0);
    QFile::remove(copyPath);
    QFile::remove(log);
    KES_FUZZ_CHECK(SystemStore::createEmpty(copyPath) == 0);
    SystemStore copy;
    KES_FUZZ_CHECK(copy.open(copyPath) == 0);
    KES_FUZZ_CHECK(importSystems(copy, s.profiles, out, log, s.newSystem) == 0);
    KES_FUZZ_CHECK(!QFile::exists(log));
    KES_FUZZ_CHECK(copy.size() == s.systems.size());
    KES_FUZZ_CHECK(exportSystems(copy, s.profiles, againPath) == 0);
    KES_FUZZ_CHECK(contentOf(againPath) == contentOf(out));
    copy.close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Site& s = site();
    const QString csv = s.path("import.csv");
    const QString log = s.path("import.log");
    KES_FUZZ_CHECK(
        writeFile(csv, QByteArray(reinterpret_cast<const char*>(data), qsizetype(size))));
    QFile::remove(log);
    const auto before = snapshot(s.systems);

    const std::int32_t rc = importSystems(s.systems, s.profiles, csv, log, s.newSystem);
    // 31 (the log could not be written) cannot happen here: the log's folder is writable.
    KES_FUZZ_CHECK(rc == EngineCode::Ok || rc == EngineCode::ImportErrorsLogged);
    const auto after = snapshot(s.systems);
    for (const auto& [key, bytes] : before) {
        const auto it = after.find(key);
        KES_FUZZ_CHECK(it != after.end() && it->second == bytes);
    }
    if (rc == EngineCode::ImportErrorsLogged) {
        const QByteArray text = contentOf(log);
        if (refusedWhole(text, csv))
            KES_FUZZ_CHECK(after.size() == before.size());
        else
            checkLog(text);
    } else {
        KES_FUZZ_CHECK(!QFile::exists(log));
    }

    QSet<QString> names, addresses;
    for (const auto& [key, bytes] : after) {
        const SystemRecord r = *SystemRecord::fromBytes(bytes);
        KES_FUZZ_CHECK(!names.contains(r.Name().toUpper()));
        KES_FUZZ_CHECK(!addresses.contains(r.Address().toUpper()));
        names.insert(r.Name().toUpper());
        addresses.insert(r.Address().toUpper());
        if (!before.count(key)) checkNewSystem(s, r);
    }

    if (after.size() > before.size()) {
        checkExportRoundTrip(s);
        for (const auto& [key, bytes] : after)
            if (!before.count(key)) KES_FUZZ_CHECK(s.systems.remove(key) == 0);
        KES_FUZZ_CHECK(snapshot(s.systems) == before);
    }
    return 0;
}
