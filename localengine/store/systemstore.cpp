#include "localengine/store/systemstore.h"

#include "engine/engine.h"
#include "localengine/store/fieldtable.h"
#include "localengine/store/textscan.h"

#include <QtEndian>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

namespace kes {
namespace {

constexpr std::uint32_t kSystemsApplicationId = 0x4B534331; // "KSC1"

const char* columnType(FieldKind k) {
    switch (k) {
    case FieldKind::Text:
        return "TEXT NOT NULL DEFAULT ''";
    case FieldKind::U8:
    case FieldKind::I16:
    case FieldKind::I32:
        return "INTEGER NOT NULL DEFAULT 0";
    case FieldKind::Bytes:
    case FieldKind::Engine:
        return "BLOB";
    }
    return "";
}

// A row is read through an application function that takes every field column: SQLite
// hands a function its arguments as one array, where each result column of a statement costs
// a call of the interface of its own (most of the time of a read of ninety-odd columns).
constexpr const char* kImageFunction = "kes_record_image";

struct Sql {
    std::string schema, image, select, insert, update;
    int nameColumn = -1, addressColumn = -1, serialColumn = -1, profileColumn = -1;
};

const Sql& sql() {
    static const Sql s = [] {
        Sql q;
        std::string cols, params, sets, defs;
        const auto& fields = systemFields();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const std::string c = fields[i].column.toStdString();
            cols += (i ? ", " : "") + c;
            params += i ? ", ?" : "?";
            sets += (i ? ", " : "") + c + " = ?";
            defs += ", " + c + " " + columnType(fields[i].kind);
            if (c == "Name")
                q.nameColumn = int(i);
            else if (c == "Address")
                q.addressColumn = int(i);
            else if (c == "SerialNumber")
                q.serialColumn = int(i);
            else if (c == "ProfileIndex")
                q.profileColumn = int(i);
        }
        q.schema = "CREATE TABLE systems (key INTEGER PRIMARY KEY" + defs +
                   "); CREATE INDEX systems_profile ON systems(ProfileIndex)";
        q.image = std::string(kImageFunction) + "(" + cols + ")";
        q.select = "SELECT " + q.image + " FROM systems WHERE key = ?";
        q.insert = "INSERT INTO systems (" + cols + ") VALUES (" + params + ")";
        q.update = "UPDATE systems SET " + sets + " WHERE key = ?";
        return q;
    }();
    return s;
}

void bindValue(SqliteStatement& st, int index, const QVariant& v, FieldKind kind) {
    switch (kind) {
    case FieldKind::Text:
        st.bind(index, v.toString());
        break;
    case FieldKind::Bytes:
    case FieldKind::Engine:
        if (v.toByteArray().isEmpty())
            st.bindNull(index);
        else
            st.bind(index, v.toByteArray());
        break;
    default:
        st.bind(index, std::int64_t(v.toLongLong()));
    }
}

bool isAscii(const unsigned char* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] >= 0x80)
            return false;
    return true;
}

// Writes one field's value straight into the field's bytes of an image that holds the
// record of an empty row (every text a NUL then spaces, everything else zero): a text
// writes only its own bytes and its NUL, a number or a byte field only its value.
void valueIntoImage(const FieldDesc& f, sqlite3_value* v, char* image) {
    char* out = image + f.offset;
    switch (f.kind) {
    case FieldKind::Text: {
        // NULL and '' read as the empty text the image already holds (most texts of a row).
        // The length first: it is that of the UTF-8 form sqlite3_value_text then returns.
        int n = sqlite3_value_bytes(v);
        if (n == 0)
            break;
        const auto* p = sqlite3_value_text(v);
        if (!p || isAscii(p, n)) { // ASCII is the same in UTF-8 and Windows-1252
            // The fill rule: trailing spaces dropped, a NUL after the text, spaces after it.
            while (n > 0 && p[n - 1] == ' ')
                --n;
            const std::size_t copy = std::min<std::size_t>(std::size_t(n), f.width);
            if (copy)
                std::memcpy(out, p, copy);
            if (copy < f.width)
                out[copy] = '\0';
        } else {
            const QByteArray text =
                fixedField(QString::fromUtf8(reinterpret_cast<const char*>(p), n), f.width);
            std::memcpy(out, text.constData(),
                        std::min<std::size_t>(f.width, std::size_t(text.size())));
        }
        break;
    }
    case FieldKind::Bytes:
    case FieldKind::Engine:
        if (const void* p = sqlite3_value_blob(v))
            std::memcpy(out, p,
                        std::min<std::size_t>(f.width, std::size_t(sqlite3_value_bytes(v))));
        break;
    case FieldKind::U8:
        out[0] = char(std::uint8_t(sqlite3_value_int64(v)));
        break;
    case FieldKind::I16:
        qToLittleEndian<qint16>(qint16(sqlite3_value_int64(v)), out);
        break;
    case FieldKind::I32:
        qToLittleEndian<qint32>(qint32(sqlite3_value_int64(v)), out);
        break;
    }
}

constexpr std::size_t kWord = 8;
using PaddedImage = RecordWords;
constexpr std::size_t kImageWords = std::tuple_size_v<PaddedImage>;

// The record an empty row reads as: every text empty (a NUL, then spaces), every number 0.
const PaddedImage& emptyRowImage() {
    static const PaddedImage image = [] {
        SystemRecord r;
        for (const FieldDesc& f : systemFields()) {
            if (f.kind != FieldKind::Text || f.width == 0)
                continue;
            QByteArray empty(f.width, ' ');
            empty[0] = '\0';
            r.overwrite(f.offset, empty);
        }
        PaddedImage out{};
        std::memcpy(out.data(), r.bytes().data(), std::size_t(SystemRecord::Size));
        return out;
    }();
    return image;
}

// The row image function: its arguments, the field columns of a row, written into the image
// the store points it at (one holding the record of an empty row).
void rowIntoImage(sqlite3_context* context, int count, sqlite3_value** values) {
    RecordWords* target = *static_cast<RecordWords**>(sqlite3_user_data(context));
    const auto& fields = systemFields();
    if (!target || std::size_t(count) != fields.size()) {
        sqlite3_result_error(context, "no record image to read the row into", -1);
        return;
    }
    char* bytes = reinterpret_cast<char*>(target->data());
    for (std::size_t i = 0; i < fields.size(); ++i)
        valueIntoImage(fields[i], values[i], bytes);
}

void recordFromImage(const PaddedImage& image, SystemRecord& rec) {
    rec.overwrite(0,
                  QByteArrayView(reinterpret_cast<const char*>(image.data()), SystemRecord::Size));
}

// A record kept in memory as the runs of 8-byte words in which it differs from the record
// of an empty row: a 16-bit first word, a 16-bit word count, then the words themselves.
// Appended to out.
void encodeImage(const PaddedImage& image, std::string& out) {
    const PaddedImage& empty = emptyRowImage();
    for (std::size_t w = 0; w < kImageWords;) {
        if (image[w] == empty[w]) {
            ++w;
            continue;
        }
        std::size_t end = w + 1;
        while (end < kImageWords && image[end] != empty[end])
            ++end;
        const std::uint16_t run[2] = {std::uint16_t(w), std::uint16_t(end - w)};
        out.append(reinterpret_cast<const char*>(run), sizeof run);
        out.append(reinterpret_cast<const char*>(image.data() + w), (end - w) * kWord);
        w = end;
    }
}

void decodeImage(std::string_view encoded, PaddedImage& image) {
    image = emptyRowImage();
    for (std::size_t at = 0; at + 4 <= encoded.size();) {
        std::uint16_t run[2];
        std::memcpy(run, encoded.data() + at, sizeof run);
        at += sizeof run;
        std::memcpy(image.data() + run[0], encoded.data() + at, std::size_t(run[1]) * kWord);
        at += std::size_t(run[1]) * kWord;
    }
}

// The text of a text field as its column holds it (UTF-8): ASCII as it lies in the image,
// anything else converted; buf holds the converted bytes.
std::string_view storedText(const FieldDesc& f, QByteArrayView image, QByteArray& buf) {
    QByteArrayView raw = image.sliced(f.offset, f.width);
    const qsizetype nul = raw.indexOf('\0');
    if (nul >= 0)
        raw = raw.first(nul);
    if (isAscii(reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size())))
        return {raw.data(), std::size_t(raw.size())};
    buf = fieldText(raw).toUtf8();
    return {buf.constData(), std::size_t(buf.size())};
}

// Binds one field of an image as its column value. An ASCII text is bound in place: the
// image outlives the statement's run.
void bindField(SqliteStatement& st, int index, const FieldDesc& f, QByteArrayView image) {
    if (f.kind == FieldKind::Text) {
        QByteArray buf;
        const std::string_view text = storedText(f, image, buf);
        sqlite3_bind_text(st.handle(), index, text.data(), int(text.size()),
                          buf.isNull() ? SQLITE_STATIC : SQLITE_TRANSIENT);
        return;
    }
    bindValue(st, index, fieldValue(f, image), f.kind);
}

// The field of each indexed text, and which fields the index holds (texts and profile).
struct IndexedFields {
    std::array<const FieldDesc*, SystemStore::kTexts> text{};
    std::vector<bool> indexed;  // by position in systemFields()
    std::vector<bool> searched; // the same, the texts of the search index only
};

const IndexedFields& indexedFields() {
    static const IndexedFields s = [] {
        IndexedFields out;
        const auto& fields = systemFields();
        out.indexed.assign(fields.size(), false);
        out.searched.assign(fields.size(), false);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].column == QLatin1String("ProfileIndex"))
                out.indexed[i] = true;
            for (int t = 0; t < SystemStore::kTexts; ++t)
                if (fields[i].column == QLatin1String(SearchIndex::kColumns[t])) {
                    out.text[std::size_t(t)] = &fields[i];
                    out.indexed[i] = true;
                    out.searched[i] = true;
                }
        }
        return out;
    }();
    return s;
}

bool asciiOnly(std::string_view s) {
    return isAscii(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
}

// Upper-cases a text as QString::toUpper does; ASCII without a detour through UTF-16.
std::string_view fold(std::string_view s, std::string& buf) {
    if (asciiOnly(s)) {
        buf.resize(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            buf[i] = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
        }
    } else {
        const QByteArray up = QString::fromUtf8(s.data(), qsizetype(s.size())).toUpper().toUtf8();
        buf.assign(up.constData(), std::size_t(up.size()));
    }
    return buf;
}

std::uint32_t hashOf(std::string_view s) {
    std::uint32_t h = 2166136261u; // FNV-1a
    for (char c : s)
        h = (h ^ std::uint8_t(c)) * 16777619u;
    return h;
}

// hashOf(fold(s)), ASCII upper-cased on the way without writing the folded text.
std::uint32_t foldedHashOf(std::string_view s, std::string& buf) {
    if (!asciiOnly(s))
        return hashOf(fold(s, buf));
    std::uint32_t h = 2166136261u;
    for (char c : s) {
        const char u = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
        h = (h ^ std::uint8_t(u)) * 16777619u;
    }
    return h;
}

// The trigrams of a UTF-8 keyword (three code points each, as the index cuts them), in
// order; none when it has fewer than three code points.
std::vector<std::string_view> trigramsOf(std::string_view utf8) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < utf8.size(); ++i)
        if ((std::uint8_t(utf8[i]) & 0xC0) != 0x80)
            starts.push_back(i);
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i + 3 <= starts.size(); ++i) {
        const std::size_t end = i + 3 < starts.size() ? starts[i + 3] : utf8.size();
        out.push_back(utf8.substr(starts[i], end - starts[i]));
    }
    return out;
}

// The FTS5 query of one trigram: a quoted string.
QString trigramTerm(std::string_view trigram) {
    QString term = QString::fromUtf8(trigram.data(), qsizetype(trigram.size()));
    term.replace(u'"', QStringLiteral("\"\""));
    return u'"' + term + u'"';
}

constexpr std::size_t kSampleRows = 256; // rows read to guess how common a trigram is
// The index is asked only when it is expected to give at most this share of the systems
// (one in kIndexShare); past it, reading every text in memory costs less than the index's
// lists of common trigrams.
constexpr std::size_t kIndexShare = 16;

constexpr std::size_t kCacheBudget = std::size_t(32) << 20; // encoded bytes
// Rows read ahead by a walk in key order: a short run first, twice as many at each run the
// walk goes on into, up to the most (a run costs one statement stepping the table instead
// of a lookup, a row image and a statement reset per system).
constexpr std::int64_t kAheadLeast = 16;
constexpr std::int64_t kAheadMost = 256;

} // namespace

std::int32_t SystemStore::createEmpty(const QString& path) {
    return SqliteDb::create(path, kSystemsApplicationId, sql().schema.c_str());
}

std::int32_t SystemStore::open(const QString& path) {
    close();
    std::int32_t rc = db_.open(path, kSystemsApplicationId);
    if (rc != EngineCode::Ok)
        return rc;
    // Only statements of the store call it: not a view or a trigger a file may bring.
    if (const int r = sqlite3_create_function_v2(
            db_.handle(), kImageFunction, int(systemFields().size()),
            SQLITE_UTF8 | SQLITE_DIRECTONLY, &imageTarget_, rowIntoImage, nullptr, nullptr,
            nullptr);
        r != SQLITE_OK) {
        close();
        return engineCodeForSqlite(r);
    }
    auto& st = db_.statement("SELECT key, ProfileIndex, Name, Address, SerialNumber, Model, "
                             "Location, Contact, Comment, RaidDetected FROM systems ORDER BY key");
    int r;
    while ((r = st.step()) == SQLITE_ROW) {
        Row row;
        row.key = std::int32_t(st.integer(0));
        row.profile = std::int32_t(st.integer(1));
        row.text = std::uint32_t(pool_.size());
        row.alive = true;
        for (int t = 0; t < kTexts; ++t) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.handle(), t + 2));
            const auto n = std::min(sqlite3_column_bytes(st.handle(), t + 2), 0xFFFF);
            if (p)
                pool_.append(p, std::size_t(n));
            row.length[std::size_t(t)] = p ? std::uint16_t(n) : 0;
        }
        row.raid = st.integer(kTexts + 2) == 1;
        rows_.push_back(row);
        auto& keys = byProfile_[row.profile];
        keys.push_back(row.key);
    }
    st.reset();
    if (r != SQLITE_DONE) {
        const std::int32_t code = engineCodeForSqlite(r == SQLITE_MISUSE ? SQLITE_CORRUPT : r);
        close();
        return code == EngineCode::Ok ? EngineCode::DatabaseDamaged : code;
    }
    db_.endBulkRead();
    live_ = rows_.size();
    rebuildTables();
    searchChecked_ = false;
    changesAtCommit_ = sqlite3_total_changes64(db_.handle());
    return EngineCode::Ok;
}

SearchIndex& SystemStore::searchReady() {
    if (db_.isOpen())
        search_.writeNotes(live_);
    if (!searchChecked_ && db_.isOpen()) {
        searchChecked_ = true;
        // Nothing changed since the last commit: the check's own work is committed at once.
        const bool clean = sqlite3_total_changes64(db_.handle()) == changesAtCommit_;
        search_.open(clean);
        if (clean)
            changesAtCommit_ = sqlite3_total_changes64(db_.handle());
    }
    return search_;
}

std::int32_t SystemStore::save() {
    // The save brings every entry its changes left pending up to date, in its own
    // transaction: the search after it, however many systems it carried, has nothing to
    // write, and a search never writes the index (see search).
    searchReady().fold(live_);
    const std::int32_t rc = db_.save();
    if (rc == EngineCode::Ok)
        changesAtCommit_ = sqlite3_total_changes64(db_.handle());
    else
        forgetRecords(); // a commit that fails may have rolled the file back
    return rc;
}

std::int32_t SystemStore::close() {
    partialUpdates_.clear();
    nameHints_.clear();
    forgetRecords();
    ahead_ = {};
    lastRead_ = 0;
    aheadLength_ = kAheadLeast;
    search_.close();
    searchChecked_ = false;
    rows_.clear();
    rows_.shrink_to_fit();
    pool_.clear();
    pool_.shrink_to_fit();
    live_ = 0;
    deadBytes_ = 0;
    names_ = {};
    addresses_ = {};
    byProfile_.clear();
    return db_.close();
}

const SystemStore::Row* SystemStore::find(std::int32_t key) const {
    // A walk asks for the row it found last (a store after a read) or the one after it.
    for (std::size_t i = findHint_; i < rows_.size() && i < findHint_ + 2; ++i)
        if (rows_[i].key == key) {
            findHint_ = i;
            return rows_[i].alive ? &rows_[i] : nullptr;
        }
    auto it = std::lower_bound(rows_.begin(), rows_.end(), key,
                               [](const Row& r, std::int32_t k) { return r.key < k; });
    if (it == rows_.end() || it->key != key)
        return nullptr;
    findHint_ = std::size_t(it - rows_.begin());
    return it->alive ? &*it : nullptr;
}

SystemStore::Row* SystemStore::find(std::int32_t key) {
    return const_cast<Row*>(std::as_const(*this).find(key));
}

std::string_view SystemStore::textOf(const Row& row, Text which) const {
    std::size_t offset = row.text;
    for (int t = 0; t < which; ++t)
        offset += row.length[std::size_t(t)];
    return {pool_.data() + offset, row.length[which]};
}

QString SystemStore::text(const Row& row, Text which) const {
    const std::string_view v = textOf(row, which);
    return QString::fromUtf8(v.data(), qsizetype(v.size()));
}

// ---- The hash tables of names and addresses ---------------------------------------------

void SystemStore::tableInsert(FoldedTable& t, Text which, std::int32_t row) {
    if ((t.used + 1) * 2 > t.cells.size()) {
        std::vector<FoldedSlot> old(std::max<std::size_t>(64, t.cells.size() * 2));
        old.swap(t.cells);
        const std::size_t mask = t.cells.size() - 1;
        for (const FoldedSlot& s : old) {
            if (s.row < 0)
                continue;
            std::size_t i = s.hash & mask;
            while (t.cells[i].row >= 0)
                i = (i + 1) & mask;
            t.cells[i] = s;
        }
    }
    const std::uint32_t h = foldedHashOf(textOf(rows_[std::size_t(row)], which), foldBuf_);
    const std::size_t mask = t.cells.size() - 1;
    std::size_t i = h & mask;
    while (t.cells[i].row >= 0)
        i = (i + 1) & mask;
    t.cells[i] = FoldedSlot{row, h};
    ++t.used;
}

void SystemStore::tableErase(FoldedTable& t, Text which, std::int32_t row) {
    if (t.cells.empty())
        return;
    const std::uint32_t h = foldedHashOf(textOf(rows_[std::size_t(row)], which), foldBuf_);
    const std::size_t mask = t.cells.size() - 1;
    std::size_t i = h & mask;
    while (t.cells[i].row >= 0 && t.cells[i].row != row)
        i = (i + 1) & mask;
    if (t.cells[i].row < 0)
        return;
    // Backward-shift deletion keeps every probe sequence unbroken.
    std::size_t hole = i;
    for (std::size_t j = (hole + 1) & mask; t.cells[j].row >= 0; j = (j + 1) & mask) {
        const std::size_t home = t.cells[j].hash & mask;
        const bool between = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (between)
            continue;
        t.cells[hole] = t.cells[j];
        hole = j;
    }
    t.cells[hole] = FoldedSlot{};
    --t.used;
}

template <typename Fn>
void SystemStore::tableFind(const FoldedTable& t, Text which, std::string_view folded,
                            Fn fn) const {
    if (t.cells.empty())
        return;
    const std::uint32_t h = hashOf(folded);
    const std::size_t mask = t.cells.size() - 1;
    for (std::size_t i = h & mask; t.cells[i].row >= 0; i = (i + 1) & mask) {
        if (t.cells[i].hash != h)
            continue;
        const Row& row = rows_[std::size_t(t.cells[i].row)];
        if (fold(textOf(row, which), foldBuf2_) == folded && !fn(row))
            return;
    }
}

void SystemStore::rebuildTables() {
    names_ = {};
    addresses_ = {};
    std::size_t size = 64;
    while (size < live_ * 2 + 2)
        size *= 2;
    names_.cells.resize(size);
    addresses_.cells.resize(size);
    // The hashes first, reading the pool in order; then each table filled with the cell of
    // a later slot fetched ahead, as the cells are reached at random.
    std::vector<FoldedSlot> names, addresses;
    names.reserve(live_);
    addresses.reserve(live_);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const Row& row = rows_[i];
        if (!row.alive)
            continue;
        names.push_back({std::int32_t(i), foldedHashOf(textOf(row, Name), foldBuf_)});
        if (row.length[Address] != 0)
            addresses.push_back({std::int32_t(i), foldedHashOf(textOf(row, Address), foldBuf_)});
    }
    const auto fill = [](FoldedTable& t, const std::vector<FoldedSlot>& filled) {
        const std::size_t mask = t.cells.size() - 1;
        constexpr std::size_t kAhead = 8;
        for (std::size_t k = 0; k < filled.size(); ++k) {
            if (k + kAhead < filled.size())
                __builtin_prefetch(&t.cells[filled[k + kAhead].hash & mask], 1);
            std::size_t i = filled[k].hash & mask;
            while (t.cells[i].row >= 0)
                i = (i + 1) & mask;
            t.cells[i] = filled[k];
        }
        t.used = filled.size();
    };
    fill(names_, names);
    fill(addresses_, addresses);
}

void SystemStore::compact() {
    std::vector<Row> rows;
    rows.reserve(live_);
    std::string pool;
    pool.reserve(pool_.size() - deadBytes_);
    for (const Row& r : rows_) {
        if (!r.alive)
            continue;
        Row copy = r;
        copy.text = std::uint32_t(pool.size());
        std::size_t total = 0;
        for (auto n : r.length)
            total += n;
        pool.append(pool_, r.text, total);
        rows.push_back(copy);
    }
    // The hash tables hold row positions: they move only when removed rows are dropped.
    const bool moved = rows.size() != rows_.size();
    rows_.swap(rows);
    pool_.swap(pool);
    deadBytes_ = 0;
    if (moved)
        rebuildTables();
}

// ---- Keeping the index in step ----------------------------------------------------------

void SystemStore::indexRow(std::int32_t key, std::int32_t profile,
                           const std::array<std::string_view, kTexts>& texts) {
    Row row;
    row.key = key;
    row.profile = profile;
    row.text = std::uint32_t(pool_.size());
    row.alive = true;
    for (int t = 0; t < kTexts; ++t) {
        const std::string_view v = texts[std::size_t(t)].substr(0, 0xFFFF);
        pool_.append(v);
        row.length[std::size_t(t)] = std::uint16_t(v.size());
    }
    auto it = std::lower_bound(rows_.begin(), rows_.end(), key,
                               [](const Row& r, std::int32_t k) { return r.key < k; });
    bool shifted = false;
    if (it != rows_.end() && it->key == key) {
        *it = row; // a removed row of the same key comes back in its place
    } else {
        shifted = it != rows_.end();
        it = rows_.insert(it, row);
    }
    ++live_;
    if (shifted) {
        rebuildTables(); // the positions behind it moved
    } else {
        const auto pos = std::int32_t(it - rows_.begin());
        tableInsert(names_, Name, pos);
        if (row.length[Address] != 0)
            tableInsert(addresses_, Address, pos);
    }
    auto& keys = byProfile_[profile];
    if (keys.empty() || keys.back() < key)
        keys.push_back(key);
    else
        keys.insert(std::lower_bound(keys.begin(), keys.end(), key), key);
}

void SystemStore::indexRecord(std::int32_t key, const SystemRecord& record) {
    const auto& f = indexedFields();
    const QByteArrayView image = record.bytes();
    std::array<QByteArray, kTexts> bufs;
    std::array<std::string_view, kTexts> texts;
    for (std::size_t t = 0; t < std::size_t(kTexts); ++t)
        texts[t] = storedText(*f.text[t], image, bufs[t]);
    indexRow(key, record.ProfileIndex(), texts);
    if (Row* row = find(key))
        row->raid = record.RaidDetected() == 1;
}

void SystemStore::moveToProfile(Row& row, std::int32_t profile) {
    if (row.profile == profile)
        return;
    auto p = byProfile_.find(row.profile);
    if (p != byProfile_.end()) {
        auto k = std::lower_bound(p->second.begin(), p->second.end(), row.key);
        if (k != p->second.end() && *k == row.key)
            p->second.erase(k);
        if (p->second.empty())
            byProfile_.erase(p);
    }
    auto& keys = byProfile_[profile];
    keys.insert(std::lower_bound(keys.begin(), keys.end(), row.key), row.key);
    row.profile = profile;
}

// A stored system's new texts and profile, in its place: the hash tables change only for a
// name or address that changed, the pool only when a text did.
void SystemStore::replaceRecord(Row& row, const SystemRecord& record) {
    nameHints_.clear();
    row.raid = record.RaidDetected() == 1;
    const auto& f = indexedFields();
    const QByteArrayView image = record.bytes();
    std::array<QByteArray, kTexts> bufs;
    std::array<std::string_view, kTexts> texts;
    bool same = true;
    for (std::size_t t = 0; t < std::size_t(kTexts); ++t) {
        texts[t] = storedText(*f.text[t], image, bufs[t]).substr(0, 0xFFFF);
        same = same && texts[t] == textOf(row, Text(t));
    }
    moveToProfile(row, record.ProfileIndex());
    if (same)
        return;
    const auto pos = std::int32_t(&row - rows_.data());
    const bool nameChanged = texts[Name] != textOf(row, Name);
    const bool addressChanged = texts[Address] != textOf(row, Address);
    if (nameChanged)
        tableErase(names_, Name, pos);
    if (addressChanged && row.length[Address] != 0)
        tableErase(addresses_, Address, pos);
    // The new texts point into the record or its buffers, never into the pool: they take
    // the row's own place in the pool when they fit there, else go at its end.
    std::size_t before = 0, after = 0;
    for (std::size_t t = 0; t < std::size_t(kTexts); ++t) {
        before += row.length[t];
        after += texts[t].size();
    }
    if (after <= before) {
        char* at = pool_.data() + row.text;
        for (std::size_t t = 0; t < std::size_t(kTexts); ++t) {
            if (!texts[t].empty())
                std::memcpy(at, texts[t].data(), texts[t].size());
            at += texts[t].size();
            row.length[t] = std::uint16_t(texts[t].size());
        }
        deadBytes_ += before - after;
    } else {
        row.text = std::uint32_t(pool_.size());
        for (std::size_t t = 0; t < std::size_t(kTexts); ++t) {
            row.length[t] = std::uint16_t(texts[t].size());
            pool_.append(texts[t]);
        }
        deadBytes_ += before;
    }
    if (nameChanged)
        tableInsert(names_, Name, pos);
    if (addressChanged && row.length[Address] != 0)
        tableInsert(addresses_, Address, pos);
    if (deadBytes_ > (1u << 20) && deadBytes_ * 2 > pool_.size())
        compact();
}

void SystemStore::unindex(std::int32_t key) {
    nameHints_.clear();
    Row* row = find(key);
    if (!row)
        return;
    const auto pos = std::int32_t(row - rows_.data());
    tableErase(names_, Name, pos);
    if (row->length[Address] != 0)
        tableErase(addresses_, Address, pos);
    auto p = byProfile_.find(row->profile);
    if (p != byProfile_.end()) {
        auto k = std::lower_bound(p->second.begin(), p->second.end(), key);
        if (k != p->second.end() && *k == key)
            p->second.erase(k);
        if (p->second.empty())
            byProfile_.erase(p);
    }
    for (auto n : row->length)
        deadBytes_ += n;
    row->alive = false;
    --live_;
    const std::size_t dead = rows_.size() - live_;
    if ((dead > 1024 && dead > live_) || (deadBytes_ > (1u << 20) && deadBytes_ * 2 > pool_.size()))
        compact();
}

// ---- Records kept from reads --------------------------------------------------------------

// Past its budget the cache starts again; the run read ahead is left alone (it is bounded
// on its own, and may be the one giving its records to the cache).
void SystemStore::cacheRecord(std::int32_t key, std::string encoded) {
    if (cache_.bytes + encoded.size() > kCacheBudget) {
        cache_.entries.clear();
        cache_.bytes = 0;
    }
    auto [it, added] = cache_.entries.try_emplace(key);
    if (!added)
        cache_.bytes -= it->second.size();
    cache_.bytes += encoded.size();
    it->second = std::move(encoded);
}

// The position of a key in the run read ahead, -1 when the run does not hold it (or forgot it).
std::ptrdiff_t SystemStore::AheadRun::find(std::int32_t key) const {
    if (keys.empty() || key < keys.front() || key > keys.back())
        return -1;
    // A walk asks for the key it asked last (a store reads it again) or the one after it.
    std::size_t at = keys.size();
    if (next < keys.size() && keys[next] == key)
        at = next;
    else if (next + 1 < keys.size() && keys[next + 1] == key)
        at = next + 1;
    if (at == keys.size()) {
        const auto it = std::lower_bound(keys.begin(), keys.end(), key);
        if (it == keys.end() || *it != key)
            return -1;
        at = std::size_t(it - keys.begin());
    }
    return kept[at] ? std::ptrdiff_t(at) : -1;
}

void SystemStore::AheadRun::clear() {
    keys.clear();
    kept.clear();
    served.clear();
    images.clear(); // the capacity stays for the next run: a few hundred images at most
    next = 0;
}

// The image of a key in the run read ahead, marked as handed out; null when the run does not
// hold it.
const RecordWords* SystemStore::aheadImage(std::int32_t key) {
    const std::ptrdiff_t at = ahead_.find(key);
    if (at < 0)
        return nullptr;
    const std::size_t i = std::size_t(at);
    ahead_.next = i;
    ahead_.served[i] = true;
    return &ahead_.images[i];
}

bool SystemStore::cachedRecord(std::int32_t key, SystemRecord& out) {
    if (const RecordWords* image = aheadImage(key)) {
        recordFromImage(*image, out);
        return true;
    }
    const auto it = cache_.entries.find(key);
    if (it == cache_.entries.end())
        return false;
    PaddedImage image;
    decodeImage(it->second, image);
    recordFromImage(image, out);
    return true;
}

void SystemStore::forgetRecord(std::int32_t key) {
    if (const std::ptrdiff_t at = ahead_.find(key); at >= 0)
        ahead_.kept[std::size_t(at)] = false;
    const auto it = cache_.entries.find(key);
    if (it == cache_.entries.end())
        return;
    cache_.bytes -= it->second.size();
    cache_.entries.erase(it);
}

void SystemStore::forgetRecords() {
    cache_.entries.clear();
    cache_.bytes = 0;
    ahead_.clear();
}

// Whether a read of this key goes on a walk: the last key read is the live row just before it
// (key order), or the system just before it among its profile's (the site window's trees
// list each profile's systems in key order, the unassigned ones too).
SystemStore::Walk SystemStore::walksOn(const Row& at) const {
    if (lastRead_ == 0 || lastRead_ >= at.key)
        return Walk::None;
    const Row* row = &at;
    constexpr int kGapsLooked = 64; // removed rows stepped over before giving up
    const Row* first = rows_.data();
    for (int n = 0; row != first && n < kGapsLooked; ++n) {
        --row;
        if (row->alive) {
            if (row->key == lastRead_)
                return Walk::Keys;
            break;
        }
    }
    const auto p = byProfile_.find(at.profile);
    if (p == byProfile_.end())
        return Walk::None;
    const std::vector<std::int32_t>& keys = p->second;
    const auto it = std::lower_bound(keys.begin(), keys.end(), at.key);
    return it != keys.begin() && it != keys.end() && *it == at.key && *(it - 1) == lastRead_
               ? Walk::Profile
               : Walk::None;
}

// One statement steps the table (or the profile's systems, through the profile index) from
// the key on and keeps each row in the run read ahead; the first is the one asked for.
std::int32_t SystemStore::readAhead(std::int32_t key, SystemRecord& out, Walk walk,
                                    std::int32_t profile) {
    static const std::string byKey =
        "SELECT key, " + sql().image + " FROM systems WHERE key >= ?1 ORDER BY key LIMIT ?2";
    static const std::string byProfile = "SELECT key, " + sql().image +
                                         " FROM systems WHERE ProfileIndex = ?3 AND key >= ?1 "
                                         "ORDER BY key LIMIT ?2";
    cacheServedRun();
    ahead_.clear();
    auto& st = db_.statement(walk == Walk::Profile ? byProfile.c_str() : byKey.c_str());
    st.bind(1, std::int64_t(key)).bind(2, aheadLength_);
    if (walk == Walk::Profile)
        st.bind(3, std::int64_t(profile));
    bool found = false;
    int r;
    while ((r = stepInto(st, ahead_.images.emplace_back(emptyRowImage()))) == SQLITE_ROW) {
        const auto k = std::int32_t(st.integer(0));
        if (k == key) {
            recordFromImage(ahead_.images.back(), out);
            found = true;
        }
        ahead_.keys.push_back(k);
        ahead_.kept.push_back(true);
        ahead_.served.push_back(k == key);
    }
    ahead_.images.pop_back(); // the image of the step that found no row
    st.reset();
    if (r != SQLITE_DONE || !found) {
        ahead_.clear();
        return r != SQLITE_DONE ? engineCodeForSqlite(r) : EngineCode::DatabaseDamaged;
    }
    aheadLength_ = std::min(aheadLength_ * 2, kAheadMost);
    return EngineCode::Ok;
}

void SystemStore::cacheServedRun() {
    for (std::size_t i = 0; i < ahead_.keys.size(); ++i) {
        if (!ahead_.kept[i] || !ahead_.served[i])
            continue;
        std::string encoded;
        encodeImage(ahead_.images[i], encoded);
        cacheRecord(ahead_.keys[i], std::move(encoded));
    }
}

// ---- Reading and writing ------------------------------------------------------------------

// Steps a statement whose row image function reads into the image given (the record of an
// empty row, which the row's values are written over).
int SystemStore::stepInto(SqliteStatement& st, RecordWords& image) {
    imageTarget_ = &image;
    const int r = st.step();
    imageTarget_ = nullptr;
    return r;
}

std::int32_t SystemStore::read(std::int32_t key, SystemRecord& out) {
    const Row* row = find(key);
    if (!row)
        return EngineCode::DatabaseDamaged;
    const Walk walking = walksOn(*row);
    lastRead_ = key;
    if (cachedRecord(key, out))
        return EngineCode::Ok;
    if (walking != Walk::None) {
        const std::int32_t rc = readAhead(key, out, walking, row->profile);
        if (rc != EngineCode::DatabaseDamaged || walking == Walk::Keys)
            return rc;
        // A profile's run that did not hold the key: it is read alone.
    }
    aheadLength_ = kAheadLeast;
    auto& st = db_.statement(sql().select.c_str());
    st.bind(1, std::int64_t(key));
    PaddedImage image = emptyRowImage();
    const int r = stepInto(st, image);
    st.reset();
    if (r != SQLITE_ROW)
        return r == SQLITE_DONE ? EngineCode::DatabaseDamaged : engineCodeForSqlite(r);
    recordFromImage(image, out);
    std::string encoded;
    encodeImage(image, encoded);
    cacheRecord(key, std::move(encoded));
    return EngineCode::Ok;
}

std::int32_t SystemStore::readImage(std::int32_t key, QByteArrayView& out) {
    if (!find(key))
        return EngineCode::DatabaseDamaged;
    if (const RecordWords* image = aheadImage(key)) { // as read() takes it from there
        lastRead_ = key;
        out = QByteArrayView(reinterpret_cast<const char*>(image->data()), SystemRecord::Size);
        return EngineCode::Ok;
    }
    const std::int32_t rc = read(key, readScratch_);
    if (rc == EngineCode::Ok)
        out = readScratch_.bytes();
    return rc;
}

std::int32_t SystemStore::forEachRecord(
    const std::function<void(std::int32_t, const SystemRecord&)>& fn) {
    static const std::string q = "SELECT key, " + sql().image + " FROM systems ORDER BY key";
    auto& st = db_.statement(q.c_str());
    PaddedImage image = emptyRowImage();
    SystemRecord record;
    int r;
    while ((r = stepInto(st, image)) == SQLITE_ROW) {
        recordFromImage(image, record);
        image = emptyRowImage();
        fn(std::int32_t(st.integer(0)), record);
    }
    st.reset();
    return r == SQLITE_DONE ? EngineCode::Ok : engineCodeForSqlite(r);
}

std::string_view SystemStore::spanOf(const Row& row) const {
    std::size_t total = 0;
    for (auto n : row.length)
        total += n;
    return {pool_.data() + row.text, total};
}

bool SystemStore::rowMatches(const Row& row, const KeywordScan& keyword,
                             const std::vector<std::int32_t>& profiles) const {
    for (std::int32_t p : profiles)
        if (p == row.profile)
            return true;
    return keyword.inTexts(spanOf(row), row.length);
}

// Keywords under three characters have no trigram. The index is asked only for what it can
// narrow down: in mode 0 the rarest trigram of the keyword expected to match the fewest
// systems, in mode 1 the rarest trigram of each keyword; how common a trigram is comes from
// a sample of the texts in memory. When even that would give more than a sixteenth of the
// systems, every text in memory is read instead. Either way the exact rule decides.
std::int32_t SystemStore::search(const QStringList& keywords,
                                 const std::vector<std::vector<std::int32_t>>& profilesPerKeyword,
                                 bool all, std::vector<std::int32_t>& out) {
    out.clear();
    if (keywords.isEmpty())
        return EngineCode::Ok;
    static const std::vector<std::int32_t> none;
    struct Keyword {
        std::string utf8;
        KeywordScan scan;
        const std::vector<std::int32_t>* profiles;
        std::vector<std::string_view> trigrams;
        std::string_view rarest;  // by the sample; empty when the keyword is short
        std::size_t expected = 0; // systems expected to match (short: all of them)
    };
    std::vector<Keyword> words;
    words.reserve(std::size_t(keywords.size()));
    bool anyShort = false, anyLong = false;
    for (qsizetype i = 0; i < keywords.size(); ++i) {
        std::string utf8 = keywords[i].toStdString();
        KeywordScan scan(utf8);
        const auto* profiles = std::size_t(i) < profilesPerKeyword.size()
                                   ? &profilesPerKeyword[std::size_t(i)]
                                   : &none;
        words.push_back(Keyword{std::move(utf8), std::move(scan), profiles, {}, {}, live_});
        Keyword& w = words.back();
        w.trigrams = trigramsOf(w.utf8);
        anyShort = anyShort || w.trigrams.empty();
        anyLong = anyLong || !w.trigrams.empty();
    }
    // Short keywords have no trigram: with any, every system may match one of them.
    if (!searchReady().usable() || !anyLong || (!all && anyShort))
        return likeSearch(keywords, profilesPerKeyword, all, out);

    // How many systems each keyword may give the index: its rarest trigram in a sample of
    // rows spread over the site, plus the systems of the profiles it names.
    // One row from each of kSampleRows equal stretches, at a place within it that changes
    // from stretch to stretch: a fixed step would fall in step with texts that repeat every
    // few systems and see only some of them.
    std::vector<const Row*> sample;
    const std::size_t stretches = std::min(rows_.size(), kSampleRows);
    for (std::size_t k = 0; k < stretches; ++k) {
        const std::size_t begin = k * rows_.size() / stretches;
        const std::size_t length = (k + 1) * rows_.size() / stretches - begin;
        std::uint32_t mixed = std::uint32_t(k + 1) * 2654435761u;
        mixed ^= mixed >> 15;
        const std::size_t r = begin + std::size_t(mixed) % length;
        if (rows_[r].alive)
            sample.push_back(&rows_[r]);
    }
    for (Keyword& w : words) {
        if (w.trigrams.empty())
            continue;
        std::size_t fewest = sample.size() + 1;
        for (std::string_view t : w.trigrams) {
            const KeywordScan scan(t);
            std::size_t n = 0;
            for (std::size_t r = 0; r < sample.size() && n < fewest; ++r)
                n += scan.inTexts(spanOf(*sample[r]), sample[r]->length);
            if (n < fewest) {
                fewest = n;
                w.rarest = t;
            }
        }
        w.expected = sample.empty() ? 0 : fewest * live_ / sample.size();
        for (std::int32_t p : *w.profiles) {
            const auto it = byProfile_.find(p);
            if (it != byProfile_.end())
                w.expected += it->second.size();
        }
    }
    std::vector<const Keyword*> asked; // the keywords whose trigram the index is asked for
    std::size_t expected = 0;
    if (all) {
        const Keyword* best = nullptr;
        for (const Keyword& w : words)
            if (!w.trigrams.empty() && (!best || w.expected < best->expected))
                best = &w;
        asked.push_back(best);
        expected = best->expected;
    } else {
        for (const Keyword& w : words) {
            asked.push_back(&w);
            expected += w.expected;
        }
    }
    // In mode 0 the keyword expected to match the fewest is checked first, in mode 1 the most.
    std::vector<const Keyword*> order;
    for (const Keyword& w : words)
        order.push_back(&w);
    std::stable_sort(order.begin(), order.end(), [all](const Keyword* a, const Keyword* b) {
        return all ? a->expected < b->expected : a->expected > b->expected;
    });
    const auto matches = [&](const Row& row) {
        for (const Keyword* w : order) {
            const bool m = rowMatches(row, w->scan, *w->profiles);
            if (m != all)
                return m;
        }
        return all;
    };

    // Every pending system is a candidate too. Changes not saved yet may leave many pending,
    // or the whole index marked to be written again: then the texts in memory are read, and
    // the index is left for the save to bring up to date.
    const std::int64_t pending = search_.stale() ? std::int64_t(live_) : search_.pendingCount();
    if ((expected + std::size_t(pending)) * kIndexShare > live_) {
        for (const Row& row : rows_)
            if (row.alive && matches(row))
                out.push_back(row.key);
        return EngineCode::Ok;
    }

    // Candidates: what the index finds for the asked trigrams, the systems of the profiles
    // named by the asked keywords, and every system whose entry is pending.
    QString expression;
    for (const Keyword* w : asked) {
        if (!expression.isEmpty())
            expression += QStringLiteral(" OR ");
        expression += trigramTerm(w->rarest);
    }
    std::vector<std::int32_t> candidates;
    if (!search_.match(expression, candidates))
        return likeSearch(keywords, profilesPerKeyword, all, out);
    bool unsorted = false;
    for (const Keyword* w : asked)
        for (std::int32_t p : *w->profiles) {
            const auto it = byProfile_.find(p);
            if (it != byProfile_.end()) {
                candidates.insert(candidates.end(), it->second.begin(), it->second.end());
                unsorted = true;
            }
        }
    if (pending != 0) {
        const std::vector<std::int32_t> keys = search_.pendingKeys();
        candidates.insert(candidates.end(), keys.begin(), keys.end());
        unsorted = true;
    }
    if (unsorted) {
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }

    // Candidates and rows are both in key order: one walk finds every row.
    auto next = rows_.cbegin();
    for (std::int32_t key : candidates) {
        for (int step = 0; step < 16 && next != rows_.cend() && next->key < key; ++step)
            ++next;
        if (next != rows_.cend() && next->key < key)
            next = std::lower_bound(next, rows_.cend(), key,
                                    [](const Row& r, std::int32_t k) { return r.key < k; });
        if (next == rows_.cend())
            break;
        if (next->key == key && next->alive && matches(*next))
            out.push_back(key);
    }
    return EngineCode::Ok;
}

// The search over the file with LIKE: every keyword reaches SQL only as a bound value.
std::int32_t SystemStore::likeSearch(const QStringList& keywords,
                                     const std::vector<std::vector<std::int32_t>>& profilesPerKeyword,
                                     bool all, std::vector<std::int32_t>& out) {
    out.clear();
    // Every keyword reaches SQL only as a bound value.
    QString where;
    for (int i = 0; i < keywords.size(); ++i) {
        const QString p = QStringLiteral("?%1").arg(2 * i + 1);
        const QString j = QStringLiteral("?%1").arg(2 * i + 2);
        QString clause = QStringLiteral("(");
        for (const char* c : {"Name", "Address", "SerialNumber", "Model", "Location", "Contact",
                              "Comment"})
            clause += QStringLiteral("%1 LIKE %2 ESCAPE '\\' OR ").arg(QLatin1String(c), p);
        clause += QStringLiteral("ProfileIndex IN (SELECT value FROM json_each(%1)))").arg(j);
        if (i)
            where += all ? QStringLiteral(" AND ") : QStringLiteral(" OR ");
        where += clause;
    }
    const QByteArray q = (QStringLiteral("SELECT key FROM systems WHERE ") + where).toUtf8();
    sqlite3_stmt* raw = nullptr;
    int r = sqlite3_prepare_v2(db_.handle(), q.constData(), -1, &raw, nullptr);
    if (r != SQLITE_OK)
        return engineCodeForSqlite(r);
    SqliteStatement st(raw);
    for (int i = 0; i < keywords.size(); ++i) {
        QString pattern = keywords[i];
        pattern.replace(u'\\', QStringLiteral("\\\\"))
            .replace(u'%', QStringLiteral("\\%"))
            .replace(u'_', QStringLiteral("\\_"));
        st.bind(2 * i + 1, QStringLiteral("%") + pattern + QStringLiteral("%"));
        QStringList handles;
        if (std::size_t(i) < profilesPerKeyword.size())
            for (std::int32_t h : profilesPerKeyword[std::size_t(i)])
                handles << QString::number(h);
        st.bind(2 * i + 2, QStringLiteral("[") + handles.join(u',') + QStringLiteral("]"));
    }
    while ((r = st.step()) == SQLITE_ROW)
        out.push_back(std::int32_t(st.integer(0)));
    sqlite3_finalize(raw);
    std::sort(out.begin(), out.end());
    return r == SQLITE_DONE ? EngineCode::Ok : engineCodeForSqlite(r);
}

std::int32_t SystemStore::setStatus(std::int32_t key, std::uint8_t status) {
    forgetRecord(key);
    if (!contains(key))
        return EngineCode::DatabaseDamaged;
    auto& st = db_.statement("UPDATE systems SET Status = ? WHERE key = ?");
    st.bind(1, std::int64_t(status)).bind(2, std::int64_t(key));
    return st.execute();
}

std::int32_t SystemStore::readText(std::int32_t key, const QString& column,
                                   QString& out) const {
    static const std::pair<QLatin1String, Text> allowed[] = {
        {QLatin1String("Contact"), Contact},
        {QLatin1String("Location"), Location},
        {QLatin1String("Comment"), Comment},
        {QLatin1String("Model"), Model}};
    const Row* row = find(key);
    if (!row)
        return EngineCode::DatabaseDamaged;
    for (const auto& [name, which] : allowed)
        if (column == name) {
            out = text(*row, which);
            return EngineCode::Ok;
        }
    return EngineCode::DatabaseDamaged;
}

bool SystemStore::nameInUse(const QString& name, std::int32_t exceptKey) const {
    const QByteArray utf8 = name.toUtf8();
    std::string folded(fold({utf8.constData(), std::size_t(utf8.size())}, foldBuf_));
    bool used = false;
    tableFind(names_, Name, folded, [&](const Row& r) {
        used = r.key != exceptKey;
        return !used;
    });
    return used;
}

bool SystemStore::addressInUse(const QString& address, std::int32_t exceptKey) const {
    if (address.isEmpty())
        return false;
    const QByteArray utf8 = address.toUtf8();
    std::string folded(fold({utf8.constData(), std::size_t(utf8.size())}, foldBuf_));
    bool used = false;
    tableFind(addresses_, Address, folded, [&](const Row& r) {
        used = r.key != exceptKey;
        return !used;
    });
    return used;
}

std::int32_t SystemStore::keyOfAddress(const QString& address) const {
    if (address.isEmpty())
        return 0;
    const QByteArray utf8 = address.toUtf8();
    std::string folded(fold({utf8.constData(), std::size_t(utf8.size())}, foldBuf_));
    std::int32_t key = 0;
    tableFind(addresses_, Address, folded, [&](const Row& r) {
        key = r.key;
        return false;
    });
    return key;
}

std::optional<QString> SystemStore::freeName(const QString& base) const {
    constexpr int kMaxName = 11;
    // Numbers below the hint are known to be taken: adding names never frees one, and every
    // removal or rename forgets the hints.
    auto hint = nameHints_.value(base.toUpper(), {4, 1});
    for (int digits = hint.first; base.size() + digits <= kMaxName && digits <= 9; ++digits) {
        const int first = digits == hint.first ? hint.second
                          : digits == 4         ? 1
                                                : int(std::pow(10, digits - 1));
        const int last = int(std::pow(10, digits)) - 1;
        for (int n = first; n <= last; ++n) {
            const QString name = base + QStringLiteral("%1").arg(n, digits, 10, QChar(u'0'));
            if (!nameInUse(name, 0)) {
                nameHints_.insert(base.toUpper(), {digits, n});
                return name;
            }
        }
    }
    return std::nullopt;
}

std::int32_t SystemStore::write(std::int32_t& key, const SystemRecord& record, bool isNew) {
    forgetRecord(key);
    const QString name = record.Name().trimmed();
    const QString address = record.Address().trimmed();
    if (nameInUse(name, isNew ? 0 : key))
        return EngineCode::DuplicateSystemName;
    if (addressInUse(address, isNew ? 0 : key))
        return EngineCode::DuplicateAddress;
    auto& st = db_.statement(isNew ? sql().insert.c_str() : sql().update.c_str());
    const auto& fields = systemFields();
    const QByteArrayView image = record.bytes();
    for (std::size_t i = 0; i < fields.size(); ++i)
        bindField(st, int(i) + 1, fields[i], image);
    if (!isNew) {
        st.bind(int(fields.size()) + 1, std::int64_t(key));
        search_.noteUpdate(key);
    }
    if (const std::int32_t rc = st.execute(); rc != EngineCode::Ok)
        return rc;
    if (isNew) {
        key = db_.insertedKey();
        if (key == 0)
            return EngineCode::DatabaseDamaged;
        indexRecord(key, record);
    } else if (Row* row = find(key)) {
        replaceRecord(*row, record);
    }
    return EngineCode::Ok;
}

std::int32_t SystemStore::insert(const SystemRecord& record, std::int32_t& key) {
    std::int32_t newKey = 0;
    const std::int32_t rc = write(newKey, record, true);
    if (rc == EngineCode::Ok)
        key = newKey;
    return rc;
}

std::int32_t SystemStore::update(std::int32_t key, const SystemRecord& record) {
    if (!contains(key))
        return EngineCode::DatabaseDamaged;
    std::int32_t k = key;
    return write(k, record, false);
}

std::int32_t SystemStore::update(std::int32_t key, const SystemRecord& record,
                                 QByteArrayView before) {
    forgetRecord(key);
    Row* row = find(key);
    if (!row)
        return EngineCode::DatabaseDamaged;
    const auto& fields = systemFields();
    const auto& indexed = indexedFields();
    const QByteArrayView now = record.bytes();
    if (before.size() != now.size())
        return EngineCode::DatabaseDamaged;
    ChangedColumns changed{};
    std::array<std::uint16_t, kMaxFields> positions;
    std::size_t count = 0;
    bool touchesIndex = false, touchesSearch = false;
    for (std::size_t i = 0; i < fields.size() && i < kMaxFields; ++i) {
        const auto& f = fields[i];
        if (std::memcmp(now.data() + f.offset, before.data() + f.offset, f.width) != 0) {
            changed[i / 64] |= std::uint64_t(1) << (i % 64);
            positions[count++] = std::uint16_t(i);
            touchesIndex = touchesIndex || indexed.indexed[i];
            touchesSearch = touchesSearch || indexed.searched[i];
        }
    }
    if (count == 0)
        return EngineCode::Ok;
    const auto differs = [&](const FieldDesc* f) {
        return std::memcmp(now.data() + f->offset, before.data() + f->offset, f->width) != 0;
    };
    if (differs(indexed.text[Name]) && nameInUse(record.Name().trimmed(), key))
        return EngineCode::DuplicateSystemName;
    if (differs(indexed.text[Address]) && addressInUse(record.Address().trimmed(), key))
        return EngineCode::DuplicateAddress;
    // One statement per set of changed columns, prepared once.
    SqliteStatement*& st = partialUpdates_[changed];
    if (!st) {
        std::string text = "UPDATE systems SET ";
        for (std::size_t n = 0; n < count; ++n)
            text += (n ? ", " : "") + fields[positions[n]].column.toStdString() + " = ?";
        text += " WHERE key = ?";
        st = &db_.statement(text.c_str());
        if (!st->handle()) {
            st = nullptr;
            return EngineCode::DatabaseDamaged;
        }
    }
    for (std::size_t n = 0; n < count; ++n)
        bindField(*st, int(n) + 1, fields[positions[n]], now);
    st->bind(int(count) + 1, std::int64_t(key));
    if (touchesSearch)
        search_.noteUpdate(key);
    if (const std::int32_t rc = st->execute(); rc != EngineCode::Ok)
        return rc;
    row->raid = record.RaidDetected() == 1;
    if (touchesIndex)
        replaceRecord(*row, record);
    return EngineCode::Ok;
}

std::int32_t SystemStore::remove(std::int32_t key) {
    forgetRecord(key);
    if (!contains(key))
        return EngineCode::DatabaseDamaged;
    auto& st = db_.statement("DELETE FROM systems WHERE key = ?");
    st.bind(1, std::int64_t(key));
    if (const std::int32_t rc = st.execute(); rc != EngineCode::Ok)
        return rc;
    unindex(key);
    return EngineCode::Ok;
}

std::int32_t SystemStore::setProfile(std::int32_t key, std::int32_t profile) {
    forgetRecord(key);
    Row* row = find(key);
    if (!row)
        return EngineCode::DatabaseDamaged;
    auto& st = db_.statement("UPDATE systems SET ProfileIndex = ? WHERE key = ?");
    st.bind(1, std::int64_t(profile)).bind(2, std::int64_t(key));
    if (const std::int32_t rc = st.execute(); rc != EngineCode::Ok)
        return rc;
    moveToProfile(*row, profile);
    return EngineCode::Ok;
}

std::int32_t SystemStore::markProfileForUpdate(std::int32_t profile) {
    forgetRecords();
    auto& st = db_.statement("UPDATE systems SET Status = 3 WHERE ProfileIndex = ? AND "
                             "Status NOT IN (4, 9)");
    st.bind(1, std::int64_t(profile));
    return st.execute();
}

std::int32_t SystemStore::nextOfProfile(std::int32_t cursor, std::int32_t profile) const {
    auto p = byProfile_.find(profile);
    if (p == byProfile_.end())
        return 0;
    auto it = std::upper_bound(p->second.begin(), p->second.end(), cursor);
    return it == p->second.end() ? 0 : *it;
}

std::vector<std::int32_t> SystemStore::systemsOfProfile(std::int32_t profile) const {
    auto p = byProfile_.find(profile);
    return p == byProfile_.end() ? std::vector<std::int32_t>{} : p->second;
}

} // namespace kes
