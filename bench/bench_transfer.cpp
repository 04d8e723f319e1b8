// Exporting the Systems database as CSV, against a baseline that reads the same columns with
// plain SQLite statements and writes the same CSV bytes without building records. The
// baseline's output is checked against the export's, so the two do the same work apart from
// the record conversion. Run by hand: build with -DKESTRANE_BENCH=ON (Release), then
// ./build/bench/bench_transfer
#include "localengine/store/fieldtable.h"
#include "localengine/store/profilestore.h"
#include "localengine/store/systemstore.h"
#include "engine/tables.h"
#include "localengine/store/transfer.h"
#include "platform/codepage.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <map>
#include <memory>

namespace {

constexpr int kProfiles = 20;

// A Systems and a Profiles database with n systems, made once per size and kept for the
// whole run, with the export's own output as the reference for the baseline.
struct Databases {
    QTemporaryDir dir;
    QString systems, profiles, reference;
    bool ok = false;
};

bool fill(Databases& d, int n) {
    d.systems = d.dir.filePath(QStringLiteral("systems.dbs"));
    d.profiles = d.dir.filePath(QStringLiteral("profiles.dbs"));
    d.reference = d.dir.filePath(QStringLiteral("reference.csv"));
    if (kes::SystemStore::createEmpty(d.systems) != 0 ||
        kes::ProfileStore::createEmpty(d.profiles) != 0)
        return false;
    kes::ProfileStore profiles;
    kes::SystemStore systems;
    if (profiles.open(d.profiles) != 0 || systems.open(d.systems) != 0) return false;
    std::vector<std::int32_t> handles;
    for (int i = 0; i < kProfiles; ++i) {
        kes::ProfileRecord p;
        p.setProfileName(QStringLiteral("Image %1, \"floor\" %2").arg(i).arg(i % 4));
        std::int32_t handle = 0;
        if (profiles.put(handle, p) != 0) return false;
        handles.push_back(handle);
    }
    for (int i = 0; i < n; ++i) {
        kes::SystemRecord r;
        r.setStatus(kes::SystemStatus::Loaded);
        r.setName(QStringLiteral("KST%1").arg(i, 7, 10, QChar(u'0')));
        r.setAddress(QStringLiteral("%1").arg(0x0004AC000000LL + i, 12, 16, QChar(u'0')).toUpper());
        r.setSerialNumber(QStringLiteral("SN-%1").arg(i * 7919));
        r.setModel(QStringLiteral("Model T%1").arg(40 + i % 7));
        r.setLocation(QStringLiteral("Building %1, room %2").arg(i % 9).arg(i % 120));
        r.setContact(QStringLiteral("Desk %1 - André Müller").arg(i % 300));
        r.setComment(i % 10 == 0 ? QStringLiteral("Moved \"temporarily\",\r\nsee ticket %1").arg(i)
                                 : QStringLiteral("Standard seat"));
        r.setNetworkCard(QStringLiteral("NIC %1").arg(i % 5));
        r.setVideo(QStringLiteral("VGA"));
        r.setRamSize(std::int16_t(512 << (i % 4)));
        r.setDiskSize(40000 + i);
        r.setProfileIndex(i % (kProfiles + 1) == 0 ? kes::NoProfile
                                                   : handles[std::size_t(i % kProfiles)]);
        r.setBiosPassword(QStringLiteral("pw%1").arg(i));
        r.setScheduleDayOfWeek(std::int16_t(1 + i % 7));
        r.setSubnetAddress({10, std::uint8_t(i >> 8), std::uint8_t(i), 0});
        for (int p = 0; p < 4; ++p)
            r.setParameterValue(p, QStringLiteral("value %1.%2").arg(i).arg(p));
        std::int32_t key = 0;
        if (systems.insert(r, key) != 0) return false;
    }
    if (systems.save() != 0 || profiles.save() != 0) return false;
    return kes::exportSystems(systems, profiles, d.reference) == 0;
}

const Databases& databases(int n) {
    static std::map<int, std::unique_ptr<Databases>> made;
    auto& d = made[n];
    if (!d) {
        d = std::make_unique<Databases>();
        d->ok = d->dir.isValid() && fill(*d, n);
    }
    return *d;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void BM_ExportSystems(benchmark::State& state) {
    const Databases& d = databases(int(state.range(0)));
    kes::SystemStore systems;
    kes::ProfileStore profiles;
    if (!d.ok || systems.open(d.systems) != 0 || profiles.open(d.profiles) != 0) {
        state.SkipWithError("the databases could not be made");
        return;
    }
    const QString out = d.dir.filePath(QStringLiteral("export.csv"));
    for (auto _ : state)
        if (kes::exportSystems(systems, profiles, out) != 0) state.SkipWithError("export failed");
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * QFile(out).size());
}
BENCHMARK(BM_ExportSystems)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

// ---- Baseline: the same columns straight from SQLite into CSV --------------------------

void appendCsv(QByteArray& out, QByteArrayView value) {
    const bool quote = std::any_of(value.begin(), value.end(), [](char c) {
        return c == ',' || c == '"' || c == '\r' || c == '\n';
    });
    if (!quote) {
        out.append(value);
        return;
    }
    out.append('"');
    for (char c : value) {
        if (c == '"') out.append('"');
        out.append(c);
    }
    out.append('"');
}

// SQLite holds UTF-8; the file wants Windows-1252. ASCII is the same in both, and is then
// handed back without a copy: valid until the statement moves on.
QByteArray codePageBytes(const unsigned char* text, int size) {
    const auto* p = reinterpret_cast<const char*>(text);
    if (std::all_of(p, p + size, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return QByteArray::fromRawData(p, size);
    return kes::toWindows1252(QString::fromUtf8(p, size));
}

void appendHex(QByteArray& out, const void* data, int size, int width) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto* b = static_cast<const unsigned char*>(data);
    for (int i = 0; i < width; ++i) {
        const unsigned char v = i < size ? b[i] : 0;
        out.append(digits[v >> 4]).append(digits[v & 0x0F]);
    }
}

bool baselineExport(sqlite3* db, sqlite3* profilesDb, const QString& path) {
    struct Col {
        kes::FieldKind kind;
        int width;
        bool profile;
    };
    std::vector<Col> cols;
    std::string select = "SELECT ";
    const QStringList names = kes::systemExportColumns();
    for (const QString& name : names) {
        const bool profile = name == QLatin1String("Profile");
        const QString column = profile ? QStringLiteral("ProfileIndex") : name;
        for (const kes::FieldDesc& f : kes::systemFields())
            if (f.column == column) cols.push_back({f.kind, f.width, profile});
        select += (cols.size() > 1 ? ", " : "") + column.toStdString();
    }
    select += " FROM systems ORDER BY key";

    QHash<qint64, QByteArray> profileNames;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(profilesDb, "SELECT handle, ProfileName FROM profiles", -1, &st,
                           nullptr) != SQLITE_OK)
        return false;
    while (sqlite3_step(st) == SQLITE_ROW) {
        // A deep copy: the statement's text goes away with the next step.
        const QByteArray name =
            codePageBytes(sqlite3_column_text(st, 1), sqlite3_column_bytes(st, 1));
        profileNames.insert(sqlite3_column_int64(st, 0), QByteArray(name.data(), name.size()));
    }
    sqlite3_finalize(st);

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QByteArray buf = names.join(u',').toLatin1() + "\r\n";
    if (sqlite3_prepare_v2(db, select.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    bool ok = true;
    int r;
    while ((r = sqlite3_step(st)) == SQLITE_ROW) {
        for (int i = 0; i < int(cols.size()); ++i) {
            if (i) buf.append(',');
            const Col& c = cols[std::size_t(i)];
            if (c.profile)
                appendCsv(buf, profileNames.value(sqlite3_column_int64(st, i)));
            else if (c.kind == kes::FieldKind::Text)
                appendCsv(buf,
                          codePageBytes(sqlite3_column_text(st, i), sqlite3_column_bytes(st, i)));
            else if (c.kind == kes::FieldKind::Bytes)
                appendHex(buf, sqlite3_column_blob(st, i), sqlite3_column_bytes(st, i), c.width);
            else
                buf.append(QByteArray::number(sqlite3_column_int64(st, i)));
        }
        buf.append("\r\n", 2);
        if (buf.size() >= (1 << 20)) {
            ok = ok && file.write(buf) == buf.size();
            buf.resize(0);
        }
    }
    sqlite3_finalize(st);
    ok = ok && r == SQLITE_DONE && file.write(buf) == buf.size();
    return ok && file.commit();
}

void BM_BaselineSqliteToCsv(benchmark::State& state) {
    const Databases& d = databases(int(state.range(0)));
    auto open = [](const QString& path) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE,
                            nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            db = nullptr;
        }
        return db;
    };
    sqlite3* systems = d.ok ? open(d.systems) : nullptr;
    sqlite3* profiles = d.ok ? open(d.profiles) : nullptr;
    const QString out = d.dir.filePath(QStringLiteral("baseline.csv"));
    if (!systems || !profiles) {
        state.SkipWithError("the databases could not be opened");
    } else {
        for (auto _ : state)
            if (!baselineExport(systems, profiles, out))
                state.SkipWithError("baseline export failed");
        if (readAll(out) != readAll(d.reference))
            state.SkipWithError("the baseline wrote other bytes than the export");
        state.SetItemsProcessed(state.iterations() * state.range(0));
        state.SetBytesProcessed(state.iterations() * QFile(out).size());
    }
    sqlite3_close(systems);
    sqlite3_close(profiles);
}
BENCHMARK(BM_BaselineSqliteToCsv)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

} // namespace
