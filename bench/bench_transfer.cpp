// Moving systems in and out of the Systems database, each beside a plain SQLite baseline
// measured in the same run:
// - exporting as CSV, against a baseline that reads the same columns with plain SQLite
//   statements and writes the same CSV bytes without building records (its output is
//   checked against the export's, so the two do the same work apart from the record
//   conversion);
// - importing that export into an empty site through the engine (checked twice over, every
//   row validated, the in-memory index kept, then saved), against a baseline that inserts
//   the very rows the import stored with one prepared statement in one transaction, into a
//   file of the same schema, indexes and journal settings;
// - deleting 1,000 systems one engine call each and saving, against a baseline deleting the
//   same rows by key in one transaction on the same file.
// Run by hand: build with -DKESTRANE_BENCH=ON (Release), then ./build/bench/bench_transfer
// --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include "engine/tables.h"
#include "localengine/localengine.h"
#include "localengine/store/fieldtable.h"
#include "localengine/store/profilestore.h"
#include "localengine/store/systemstore.h"
#include "localengine/store/transfer.h"
#include "platform/codepage.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <map>
#include <memory>
#include <optional>

namespace {

// Number of profiles in each Profiles database; systems use them in turn, and every (kProfiles +
// 1)th system gets no profile.
constexpr int kProfiles = 20;

// A Systems and a Profiles database with n systems, made once per size and kept for the
// whole run, with the export's own output as the reference for the baseline.
struct Databases {
    // Owns every file of one size; they go when the map in databases() is destroyed at exit.
    QTemporaryDir dir;
    // Paths inside dir: the two databases and the CSV the engine export wrote from them.
    QString systems, profiles, reference;
    // False until fill succeeded; each benchmark checks it before touching the files.
    bool ok = false;
};

// Names hold a comma and double quotes so the CSV must quote them and double the quotes: i = 5
// gives Image 5, "floor" 1.
QString profileName(int i) {
    return QStringLiteral("Image %1, \"floor\" %2").arg(i).arg(i % 4);
}

// Creates both databases empty, adds kProfiles profiles and n systems, saves both and writes the
// reference with the engine's export; any failing step returns false at once, leaving the files
// partly made.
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
    // Handles as they stand after each put, later used as the systems' ProfileIndex values.
    std::vector<std::int32_t> handles;
    for (int i = 0; i < kProfiles; ++i) {
        kes::ProfileRecord p;
        p.setProfileName(profileName(i));
        std::int32_t handle = 0;
        if (profiles.put(handle, p) != 0) return false;
        handles.push_back(handle);
    }
    for (int i = 0; i < n; ++i) {
        kes::SystemRecord r;
        r.setStatus(kes::SystemStatus::Loaded);
        // Zero-padded to seven digits: i = 42 gives KST0000042.
        r.setName(QStringLiteral("KST%1").arg(i, 7, 10, QChar(u'0')));
        // Base plus i as 12 uppercase hex digits, zero-padded, so each system's address differs; i
        // = 255 ends in 0FF.
        r.setAddress(QStringLiteral("%1").arg(0x0004AC000000LL + i, 12, 16, QChar(u'0')).toUpper());
        r.setSerialNumber(QStringLiteral("SN-%1").arg(i * 7919));
        r.setModel(QStringLiteral("Model T%1").arg(40 + i % 7));
        r.setLocation(QStringLiteral("Building %1, room %2").arg(i % 9).arg(i % 120));
        r.setContact(QStringLiteral("Desk %1 - André Müller").arg(i % 300));
        // Every tenth comment holds a quote, a comma and CR LF, so the export's quoting of all
        // three is exercised.
        r.setComment(i % 10 == 0 ? QStringLiteral("Moved \"temporarily\",\r\nsee ticket %1").arg(i)
                                 : QStringLiteral("Standard seat"));
        r.setNetworkCard(QStringLiteral("NIC %1").arg(i % 5));
        r.setVideo(QStringLiteral("VGA"));
        // Shifts 512 by 0 to 3, so RAM cycles through 512, 1024, 2048 and 4096.
        r.setRamSize(std::int16_t(512 << (i % 4)));
        r.setDiskSize(40000 + i);
        // i = 0 and i = 21 get NoProfile; i = 20 gets handles[0], i = 23 handles[3].
        r.setProfileIndex(i % (kProfiles + 1) == 0 ? kes::NoProfile
                                                   : handles[std::size_t(i % kProfiles)]);
        r.setBiosPassword(QStringLiteral("pw%1").arg(i));
        r.setScheduleDayOfWeek(std::int16_t(1 + i % 7));
        // Takes i's two low bytes: i = 300 gives 10.1.44.0.
        r.setSubnetAddress({10, std::uint8_t(i >> 8), std::uint8_t(i), 0});
        for (int p = 0; p < 4; ++p)
            r.setParameterValue(p, QStringLiteral("value %1.%2").arg(i).arg(p));
        std::int32_t key = 0;
        if (systems.insert(r, key) != 0) return false;
    }
    // Saving first means the files the baseline later opens with plain SQLite hold the rows the
    // reference was written from.
    if (systems.save() != 0 || profiles.save() != 0) return false;
    return kes::exportSystems(systems, profiles, d.reference) == 0;
}

// Caches one Databases per size in a function-local map, so the export and baseline benchmarks
// with the same Arg share files and reference; a failed build is cached too, with ok false, and
// not retried.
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
    // An empty array when the file cannot be opened.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void BM_ExportSystems(benchmark::State& state) {
    const Databases& d = databases(int(state.range(0)));
    kes::SystemStore systems;
    kes::ProfileStore profiles;
    // The stores are opened once, outside the loop, so each iteration times only the export, which
    // overwrites the same out file.
    if (!d.ok || systems.open(d.systems) != 0 || profiles.open(d.profiles) != 0) {
        state.SkipWithError("the databases could not be made");
        return;
    }
    const QString out = d.dir.filePath(QStringLiteral("export.csv"));
    for (auto _ : state)
        if (kes::exportSystems(systems, profiles, out) != 0) state.SkipWithError("export failed");
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // Bytes come from the size of the last file written.
    state.SetBytesProcessed(state.iterations() * QFile(out).size());
}
BENCHMARK(BM_ExportSystems)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

// ---- Baseline: the same columns straight from SQLite into CSV --------------------------

void appendCsv(QByteArray& out, QByteArrayView value) {
    // A value is quoted only if it holds a comma, quote, CR or LF; inside, each quote is doubled,
    // so a"b becomes "a""b".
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
    // The ASCII path wraps SQLite's own buffer without copying, so its result must be used or
    // copied before the next step.
    if (std::all_of(p, p + size, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return QByteArray::fromRawData(p, size);
    return kes::toWindows1252(QString::fromUtf8(p, size));
}

// Writes width bytes, two uppercase hex digits each, with zero bytes past size: bytes AB 01 at
// width 4 give AB010000; bytes past width are not written.
void appendHex(QByteArray& out, const void* data, int size, int width) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto* b = static_cast<const unsigned char*>(data);
    for (int i = 0; i < width; ++i) {
        const unsigned char v = i < size ? b[i] : 0;
        out.append(digits[v >> 4]).append(digits[v & 0x0F]);
    }
}

// Reads the export's own column list, so the SELECT follows it; the Profile column is fetched as
// ProfileIndex and written as the profile name for that handle.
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
        // Runs after the push, so cols.size() > 1 puts a comma before every column but the first.
        select += (cols.size() > 1 ? ", " : "") + column.toStdString();
    }
    select += " FROM systems ORDER BY key";

    // Profile names by handle, converted once before the rows are read.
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

    // QSaveFile writes to a temporary file and replaces path only at commit, so a failed run
    // leaves the previous file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // The header is the export column names joined by commas, as Latin-1, ending in CR LF.
    QByteArray buf = names.join(u',').toLatin1() + "\r\n";
    if (sqlite3_prepare_v2(db, select.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    bool ok = true;
    int r;
    while ((r = sqlite3_step(st)) == SQLITE_ROW) {
        for (int i = 0; i < int(cols.size()); ++i) {
            if (i) buf.append(',');
            const Col& c = cols[std::size_t(i)];
            // A handle absent from profileNames, such as a system without a profile, gives an
            // empty field; Bytes columns go out as hex padded to the field width, other non-text
            // columns as integers.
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
        // Flushes at 1 << 20 = 1,048,576 bytes to bound the buffer; once ok is false, later writes
        // are skipped by the short-circuit.
        if (buf.size() >= (1 << 20)) {
            ok = ok && file.write(buf) == buf.size();
            buf.resize(0);
        }
    }
    sqlite3_finalize(st);
    // r must be SQLITE_DONE, so a step that ends in an error fails the export; the remaining
    // buffer is written last.
    ok = ok && r == SQLITE_DONE && file.write(buf) == buf.size();
    return ok && file.commit();
}

void BM_BaselineSqliteToCsv(benchmark::State& state) {
    const Databases& d = databases(int(state.range(0)));
    // On failure SQLite may still return a handle, which is closed here, and nullptr is returned.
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
        // Only the last iteration's output is compared with the reference, after timing; any
        // difference marks the benchmark as failed.
        if (readAll(out) != readAll(d.reference))
            state.SkipWithError("the baseline wrote other bytes than the export");
        state.SetItemsProcessed(state.iterations() * state.range(0));
        state.SetBytesProcessed(state.iterations() * QFile(out).size());
    }
    // Closing a null handle is a no-op in SQLite, so both paths reach here.
    sqlite3_close(systems);
    sqlite3_close(profiles);
}
BENCHMARK(BM_BaselineSqliteToCsv)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

// ---- Import and deletion through the engine ---------------------------------------------

constexpr int kDeleted = 1000;

// A site in a folder of its own, opened by an engine: the settings, a Profiles database with
// the profiles the reference export names, and a Systems database.
struct EngineSite {
    // One engine per site; its destruction is what ends its use of the site's files.
    kes::LocalEngine engine;

    explicit EngineSite(const QString& root) : engine(kes::LocalEngine::Options{root, {}}) {}

    // Settings first, then the Profiles and Clients databases; the settings read into s are not
    // used.
    bool open() {
        kes::SiteSettings s;
        return engine.GetINIFile(s) == 0 && engine.OpenProfilesDatabase() == 0 &&
               engine.OpenClientsDatabase() == 0;
    }
    // Creates profiles named exactly as fill names them, so the site holds every profile the
    // reference export's Profile column names.
    bool addProfiles() {
        for (int i = 0; i < kProfiles; ++i) {
            kes::ProfileRecord p;
            std::int32_t handle = 0;
            if (engine.GetFullProfileDetails(handle, p, kes::ProfileMode::New) != 0) return false;
            p.setProfileName(profileName(i));
            if (engine.PutFullProfileDetails(handle, p, 0) != 0) return false;
        }
        return engine.SaveProfilesDatabase() == 0;
    }
    // Path of the Systems database the engine uses for its current server, for counting or copying
    // once the engine is gone.
    QString systemsFile() const {
        return engine.folders().systemBaseFolder(engine.currentServer()) +
               QStringLiteral("/ZBCLIENT.DBS");
    }
};

sqlite3* openLikeTheEngine(const QString& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(db,
                     "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; "
                     "PRAGMA synchronous=FULL;",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// -1 when the statement cannot be prepared or yields no row.
std::int64_t scalar(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

// Opens read-only and returns -1 on failure, so a missing file never equals an expected count.
std::int64_t countSystems(const QString& path) {
    sqlite3* db = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK)
        n = scalar(db, "SELECT count(*) FROM systems");
    sqlite3_close(db);
    return n;
}

// Replaces a Systems database file by a copy of another (no write-ahead log left beside it).
bool restore(const QString& from, const QString& to) {
    QFile::remove(to + QStringLiteral("-wal"));
    // QFile::copy does not overwrite an existing file, so the target must be removed first.
    QFile::remove(to);
    return QFile::copy(from, to);
}

// Each iteration makes a fresh site with profiles untimed, times only Import and
// SaveClientsDatabase, then destroys the site before counting, so the count reads the file with
// the engine gone.
void BM_ImportSystems(benchmark::State& state) {
    const int n = int(state.range(0));
    const Databases& d = databases(n);
    if (!d.ok) {
        state.SkipWithError("the databases could not be made");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Held in an optional so the folder can be removed at a chosen point, after the count and
        // while timing is paused.
        std::optional<QTemporaryDir> root(std::in_place);
        auto site = std::make_unique<EngineSite>(root->path());
        if (!root->isValid() || !site->open() || !site->addProfiles()) {
            state.SkipWithError("the empty site could not be made");
            break;
        }
        const QString file = site->systemsFile();
        state.ResumeTiming();
        const std::int32_t imported = site->engine.Import(d.reference, {});
        const std::int32_t saved = site->engine.SaveClientsDatabase();
        state.PauseTiming();
        site.reset();
        const std::int64_t stored = countSystems(file);
        root.reset();
        state.ResumeTiming();
        // Checked with timing running again; a failure ends the loop through break.
        if (imported != 0 || saved != 0 || stored != n) {
            state.SkipWithError("the import did not store every row");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ImportSystems)->Arg(50000)->Unit(benchmark::kMillisecond);

// The rows an engine import of the reference export stores, column by column in field order,
// read back from the saved file.
struct ImportedRows {
    // Insert statement naming every field's column, with one placeholder each.
    std::string insert;
    // One vector per row, values in field order; each value is owned here and freed in the
    // destructor.
    std::vector<std::vector<sqlite3_value*>> rows;
    // Set by importedRows only when reading succeeded and exactly n rows came back.
    bool ok = false;

    ImportedRows() = default;
    // Copies are deleted because each value pointer must be freed exactly once.
    ImportedRows(const ImportedRows&) = delete;
    ImportedRows& operator=(const ImportedRows&) = delete;
    ~ImportedRows() {
        for (auto& row : rows)
            for (sqlite3_value* v : row)
                sqlite3_value_free(v);
    }
};

// Runs a real engine import of the reference into a scratch site and reads back what it stored;
// the inner scope destroys the site before the file is opened.
bool readImportedRows(ImportedRows& out, const Databases& d) {
    QTemporaryDir root;
    QString file;
    {
        EngineSite site(root.path());
        if (!root.isValid() || !site.open() || !site.addProfiles() ||
            site.engine.Import(d.reference, {}) != 0 || site.engine.SaveClientsDatabase() != 0)
            return false;
        file = site.systemsFile();
    }
    // Columns and placeholders come from the same field list in the same order, so insert and
    // select line up: three fields give "?, ?, ?".
    std::string cols, params;
    for (const kes::FieldDesc& f : kes::systemFields()) {
        cols += (cols.empty() ? "" : ", ") + f.column.toStdString();
        params += params.empty() ? "?" : ", ?";
    }
    out.insert = "INSERT INTO systems (" + cols + ") VALUES (" + params + ")";
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    const std::string select = "SELECT " + cols + " FROM systems ORDER BY key";
    bool ok = sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY,
                              nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, select.c_str(), -1, &st, nullptr) == SQLITE_OK;
    int r = SQLITE_DONE;
    while (ok && (r = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<sqlite3_value*> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i)
            row.push_back(sqlite3_value_dup(sqlite3_column_value(st, i)));
        out.rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok && r == SQLITE_DONE;
}

const ImportedRows& importedRows(int n) {
    static std::map<int, std::unique_ptr<ImportedRows>> made;
    auto& rows = made[n];
    if (!rows) {
        rows = std::make_unique<ImportedRows>();
        const Databases& d = databases(n);
        // Same cache pattern as databases(); ok also requires exactly n rows.
        rows->ok = d.ok && readImportedRows(*rows, d) && rows->rows.size() == std::size_t(n);
    }
    return *rows;
}

// All inserts run in one transaction with one prepared statement, binding each column by 1-based
// position; a failed step does not stop the loop, and COMMIT is tried anyway.
bool baselineInsert(sqlite3* db, const ImportedRows& data) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, data.insert.c_str(), -1, &st, nullptr) != SQLITE_OK)
        return false;
    bool ok = true;
    for (const auto& row : data.rows) {
        for (int i = 0; i < int(row.size()); ++i)
            sqlite3_bind_value(st, i + 1, row[std::size_t(i)]);
        ok = ok && sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

void BM_BaselineSqliteInsert(benchmark::State& state) {
    const int n = int(state.range(0));
    const ImportedRows& data = importedRows(n);
    if (!data.ok) {
        state.SkipWithError("the imported rows could not be read");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<QTemporaryDir> dir(std::in_place);
        const QString file = dir->filePath(QStringLiteral("ZBCLIENT.DBS"));
        // createEmpty gives the file the engine's schema and indexes; only baselineInsert below is
        // timed.
        sqlite3* db = kes::SystemStore::createEmpty(file) == 0 ? openLikeTheEngine(file) : nullptr;
        if (!db) {
            state.SkipWithError("the empty database could not be made");
            break;
        }
        state.ResumeTiming();
        const bool ok = baselineInsert(db, data);
        state.PauseTiming();
        sqlite3_close(db);
        const std::int64_t stored = countSystems(file);
        dir.reset();
        state.ResumeTiming();
        if (!ok || stored != n) {
            state.SkipWithError("the baseline did not store every row");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BaselineSqliteInsert)->Arg(50000)->Unit(benchmark::kMillisecond);

// A saved site with the n systems of the reference export, a copy of its Systems database
// to start every run from, and the keys of the systems deleted: every (n / kDeleted)th.
struct FullSite {
    QTemporaryDir root;
    QString systems, pristine;
    // Keys to delete, in key order.
    std::vector<std::int32_t> selected;
    bool ok = false;
};

// Imports the reference through an engine, saves, keeps a pristine copy and picks every (n /
// kDeleted)th key: for n = 50,000 that is rows 0, 50, 100 and on, 1,000 keys.
bool fillSite(FullSite& s, int n) {
    const Databases& d = databases(n);
    if (!d.ok || !s.root.isValid()) return false;
    {
        EngineSite site(s.root.path());
        if (!site.open() || !site.addProfiles() || site.engine.Import(d.reference, {}) != 0 ||
            site.engine.SaveClientsDatabase() != 0)
            return false;
        s.systems = site.systemsFile();
    }
    s.pristine = s.root.filePath(QStringLiteral("pristine.dbs"));
    if (!QFile::copy(s.systems, s.pristine)) return false;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_open_v2(QFile::encodeName(s.pristine).constData(), &db, SQLITE_OPEN_READONLY,
                              nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "SELECT key FROM systems ORDER BY key", -1, &st, nullptr) ==
                  SQLITE_OK;
    for (int i = 0; ok && sqlite3_step(st) == SQLITE_ROW; ++i)
        if (i % (n / kDeleted) == 0)
            s.selected.push_back(std::int32_t(sqlite3_column_int64(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    // Fails unless exactly kDeleted keys were picked.
    return ok && s.selected.size() == std::size_t(kDeleted);
}

const FullSite& fullSite(int n) {
    static std::map<int, std::unique_ptr<FullSite>> made;
    auto& s = made[n];
    if (!s) {
        s = std::make_unique<FullSite>();
        s->ok = fillSite(*s, n);
    }
    return *s;
}

// Each iteration restores the pristine file and opens an engine untimed, then times the deletions
// and the save.
void BM_DeleteSystems(benchmark::State& state) {
    const int n = int(state.range(0));
    const FullSite& s = fullSite(n);
    if (!s.ok) {
        state.SkipWithError("the site could not be made");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto site = std::make_unique<EngineSite>(s.root.path());
        if (!restore(s.pristine, s.systems) || !site->open()) {
            state.SkipWithError("the site could not be opened");
            break;
        }
        state.ResumeTiming();
        bool ok = true;
        for (std::int32_t key : s.selected)
            ok = site->engine.DeleteClient(key) == 0 && ok;
        ok = site->engine.SaveClientsDatabase() == 0 && ok;
        state.PauseTiming();
        site.reset();
        const std::int64_t left = countSystems(s.systems);
        state.ResumeTiming();
        // With n = 50,000, exactly 49,000 systems must be left.
        if (!ok || left != n - kDeleted) {
            state.SkipWithError("the systems were not deleted");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kDeleted);
}
BENCHMARK(BM_DeleteSystems)->Arg(50000)->Unit(benchmark::kMillisecond);

// Same restore per iteration; the deletes run in one transaction, stopping at the first failure,
// and each must change exactly one row.
void BM_BaselineSqliteDelete(benchmark::State& state) {
    const int n = int(state.range(0));
    const FullSite& s = fullSite(n);
    if (!s.ok) {
        state.SkipWithError("the site could not be made");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3* db = restore(s.pristine, s.systems) ? openLikeTheEngine(s.systems) : nullptr;
        if (!db) {
            state.SkipWithError("the database could not be opened");
            break;
        }
        state.ResumeTiming();
        sqlite3_stmt* st = nullptr;
        bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
                  sqlite3_prepare_v2(db, "DELETE FROM systems WHERE key = ?", -1, &st, nullptr) ==
                      SQLITE_OK;
        for (std::int32_t key : s.selected) {
            if (!ok) break;
            sqlite3_bind_int64(st, 1, key);
            ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db) == 1;
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        // COMMIT is tried even after a failure, so the transaction is closed before the handle.
        ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
        state.PauseTiming();
        sqlite3_close(db);
        const std::int64_t left = countSystems(s.systems);
        state.ResumeTiming();
        if (!ok || left != n - kDeleted) {
            state.SkipWithError("the baseline did not delete the rows");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kDeleted);
}
BENCHMARK(BM_BaselineSqliteDelete)->Arg(50000)->Unit(benchmark::kMillisecond);

} // namespace
