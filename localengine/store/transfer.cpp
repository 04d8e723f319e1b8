#include "localengine/store/transfer.h"

#include "engine/engine.h"
#include "localengine/store/fieldtable.h"
#include "engine/tables.h"
#include "platform/codepage.h"
#include "platform/enginestring.h"

#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QSet>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace kes {
namespace {

// ---- Columns ---------------------------------------------------------------------------

// A column of the systems export: a record field, or the assigned profile by its name.
struct Column {
    QString name;
    const FieldDesc* field; // null: the Profile column
};

bool keptOutOfSystemExport(const FieldDesc& f) {
    static const QStringList secrets = {
        QStringLiteral("BiosPassword"),          QStringLiteral("NewBiosPassword"),
        QStringLiteral("NewBiosPasswordLength"), QStringLiteral("PowerOnPasswordKeys"),
        QStringLiteral("PowerOnPassword"),       QStringLiteral("BiosPasswordCrc"),
        QStringLiteral("PowerOnPasswordCrc"),
    };
    return f.kind == FieldKind::Engine || secrets.contains(f.column);
}

const std::vector<Column>& systemColumns() {
    static const std::vector<Column> columns = [] {
        std::vector<Column> out;
        for (const FieldDesc& f : systemFields()) {
            if (keptOutOfSystemExport(f)) continue;
            if (f.column == QLatin1String("ProfileIndex"))
                out.push_back({QStringLiteral("Profile"), nullptr});
            else
                out.push_back({f.column, &f});
        }
        return out;
    }();
    return columns;
}

const FieldDesc& systemField(const char* column) {
    for (const FieldDesc& f : systemFields())
        if (f.column == QLatin1String(column)) return f;
    Q_UNREACHABLE();
}

// ---- Writing ---------------------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789ABCDEF";

void appendHex(QByteArray& out, QByteArrayView bytes) {
    const qsizetype at = out.size();
    out.resize(at + 2 * bytes.size());
    char* d = out.data() + at;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        *d++ = kHexDigits[b >> 4];
        *d++ = kHexDigits[b & 0x0F];
    }
}

qint64 numberAt(const FieldDesc& f, QByteArrayView image) {
    const char* p = image.data() + f.offset;
    switch (f.kind) {
    case FieldKind::U8:
        return static_cast<unsigned char>(*p);
    case FieldKind::I16:
        return qFromLittleEndian<qint16>(p);
    case FieldKind::I32:
        return qFromLittleEndian<qint32>(p);
    default:
        return 0;
    }
}

// A CSV file written through a save file, so a failed export leaves no half-written file.
class CsvWriter {
public:
    explicit CsvWriter(const QString& path) : file_(path) {
        ok_ = file_.open(QIODevice::WriteOnly);
        buffer_.reserve(kChunk + kChunk / 4);
    }

    bool ok() const { return ok_; }

    void field(QByteArrayView value) {
        separate();
        const bool quote = std::any_of(value.begin(), value.end(), [](char c) {
            return c == ',' || c == '"' || c == '\r' || c == '\n';
        });
        if (!quote) {
            buffer_.append(value);
            return;
        }
        buffer_.append('"');
        for (char c : value) {
            if (c == '"') buffer_.append('"');
            buffer_.append(c);
        }
        buffer_.append('"');
    }
    void number(qint64 value) {
        separate();
        buffer_.append(QByteArray::number(value));
    }
    void hex(QByteArrayView bytes) {
        separate();
        appendHex(buffer_, bytes);
    }
    void endRow() {
        buffer_.append("\r\n", 2);
        first_ = true;
        if (buffer_.size() >= kChunk) flush();
    }
    // Drops what was written; an earlier file of that name stays as it was.
    void cancel() {
        ok_ = false;
        file_.cancelWriting();
    }
    // Writes what is left and puts the file in place; false when anything failed.
    bool commit() {
        flush();
        if (ok_)
            ok_ = file_.commit();
        else
            file_.cancelWriting();
        return ok_;
    }

private:
    static constexpr qsizetype kChunk = 1 << 20;

    void separate() {
        if (!first_) buffer_.append(',');
        first_ = false;
    }
    void flush() {
        if (ok_ && !buffer_.isEmpty()) ok_ = file_.write(buffer_) == buffer_.size();
        buffer_.resize(0);
    }

    QSaveFile file_;
    QByteArray buffer_;
    bool ok_ = false;
    bool first_ = true;
};

// ---- Reading ---------------------------------------------------------------------------

struct CsvRow {
    int line = 0; // the line the row starts on, 1-based
    std::vector<QByteArray> fields;
    bool strayQuote = false; // a quote inside an unquoted field, or text after a closing quote
};

// Reads RFC 4180 rows out of the file's bytes. CRLF, LF and a lone CR end a row outside
// quotes; inside quotes they are kept as they are. Blank lines are skipped.
class CsvReader {
public:
    explicit CsvReader(QByteArrayView data) : d_(data) {}

    // The next row; false at the end, or when a quoted field is never closed (unclosed()).
    bool next(CsvRow& row) {
        const qsizetype n = d_.size();
        while (p_ < n && isLineEnd(d_[p_]))
            skipLineEnd();
        if (p_ >= n) return false;
        row.line = line_;
        row.fields.clear();
        row.strayQuote = false;
        for (;;) {
            QByteArray field;
            if (d_[p_] == '"') {
                ++p_;
                for (;;) {
                    const char* q = static_cast<const char*>(
                        std::memchr(d_.data() + p_, '"', std::size_t(n - p_)));
                    if (!q) {
                        unclosed_ = true;
                        p_ = n;
                        return false;
                    }
                    const qsizetype end = q - d_.data();
                    countLineBreaks(p_, end);
                    field.append(d_.sliced(p_, end - p_));
                    p_ = end + 1;
                    if (p_ < n && d_[p_] == '"') {
                        field.append('"');
                        ++p_;
                        continue;
                    }
                    break;
                }
                const qsizetype start = p_;
                skipToFieldEnd();
                if (p_ > start) {
                    row.strayQuote = true;
                    field.append(d_.sliced(start, p_ - start));
                }
            } else {
                const qsizetype start = p_;
                skipToFieldEnd();
                const QByteArrayView value = d_.sliced(start, p_ - start);
                row.strayQuote = row.strayQuote || value.contains('"');
                field = value.toByteArray();
            }
            row.fields.push_back(std::move(field));
            if (p_ < n && d_[p_] == ',') {
                ++p_;
                if (p_ < n) continue;
                row.fields.emplace_back(); // a comma at the very end: one more empty field
                return true;
            }
            if (p_ < n) skipLineEnd();
            return true;
        }
    }
    bool unclosed() const { return unclosed_; }

private:
    static bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

    void skipToFieldEnd() {
        while (p_ < d_.size() && d_[p_] != ',' && !isLineEnd(d_[p_]))
            ++p_;
    }
    void skipLineEnd() {
        if (d_[p_] == '\r' && p_ + 1 < d_.size() && d_[p_ + 1] == '\n') ++p_;
        ++p_;
        ++line_;
    }
    void countLineBreaks(qsizetype from, qsizetype to) {
        for (qsizetype i = from; i < to; ++i)
            if (d_[i] == '\n' || (d_[i] == '\r' && (i + 1 >= d_.size() || d_[i + 1] != '\n')))
                ++line_;
    }

    QByteArrayView d_;
    qsizetype p_ = 0;
    int line_ = 1;
    bool unclosed_ = false;
};

// ---- Checking one row ------------------------------------------------------------------

QByteArrayView trimSpaces(QByteArrayView v) {
    while (!v.isEmpty() && v.front() == ' ')
        v = v.sliced(1);
    while (!v.isEmpty() && v.back() == ' ')
        v.chop(1);
    return v;
}

// A value for the log: control characters as '?', long values cut.
QString shown(QByteArrayView v) {
    constexpr qsizetype kShown = 40;
    QString text = fromWindows1252(v.first(std::min(v.size(), kShown)));
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) c = u'?';
    return QStringLiteral("\"") + text +
           (v.size() > kShown ? QStringLiteral("...\"") : QStringLiteral("\""));
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

struct Range {
    qint64 low, high;
};

Range rangeOf(const FieldDesc& f) {
    Range r{std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()};
    if (f.kind == FieldKind::U8)
        r = {0, 255};
    else if (f.kind == FieldKind::I16)
        r = {std::numeric_limits<qint16>::min(), std::numeric_limits<qint16>::max()};
    static const QHash<QString, Range> known = {
        {QStringLiteral("RamSize"), {0, 99999}},
        {QStringLiteral("DiskSize"), {0, std::numeric_limits<qint64>::max()}},
        {QStringLiteral("ScheduleDayOfWeek"), {1, 7}},
        {QStringLiteral("ScheduleHour"), {0, 23}},
        {QStringLiteral("ScheduleMinute"), {0, 59}},
    };
    const auto it = known.constFind(f.column);
    if (it != known.constEnd()) r = {std::max(r.low, it->low), std::min(r.high, it->high)};
    return r;
}

// Decimal with an optional minus sign; nullopt when it is not a number. Digits past any
// field's range stop adding up, so a very long number stays out of range without overflow.
std::optional<qint64> parseInteger(QByteArrayView t) {
    const bool negative = !t.isEmpty() && t.front() == '-';
    if (negative) t = t.sliced(1);
    if (t.isEmpty()) return std::nullopt;
    qint64 v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        if (v < qint64(1) << 40) v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

class RowImporter {
public:
    RowImporter(SystemStore& systems, const ProfileStore& profiles, const SystemRecord& templ,
                const std::vector<const Column*>& columnOfHeader)
        : systems_(systems), profiles_(profiles), template_(templ), columns_(columnOfHeader) {}

    // Imports one data row; the reasons it was refused, or an empty text.
    QString import(const CsvRow& row) {
        problems_.clear();
        if (row.fields.size() != columns_.size())
            return QStringLiteral("%1 columns where the header has %2")
                .arg(row.fields.size())
                .arg(columns_.size());
        if (row.strayQuote)
            return QStringLiteral("a quote stands inside a field that is not quoted, or after "
                                  "the closing quote");
        record_ = template_;
        record_.setStatus(0);
        for (std::size_t i = 0; i < columns_.size(); ++i)
            if (columns_[i]) apply(*columns_[i], row.fields[i]);
        if (!problems_.isEmpty()) return problems_.join(QStringLiteral("; "));
        std::int32_t key = 0;
        const std::int32_t rc = systems_.insert(record_, key);
        if (rc == EngineCode::DuplicateSystemName) return QStringLiteral("Name is in use");
        if (rc == EngineCode::DuplicateAddress) return QStringLiteral("Address is in use");
        if (rc != EngineCode::Ok)
            return QStringLiteral("the system could not be stored (error %1)").arg(rc);
        return {};
    }

private:
    void problem(const QString& text) { problems_ << text; }

    void apply(const Column& c, QByteArrayView value) {
        if (!c.field) return applyProfile(value);
        const FieldDesc& f = *c.field;
        if (f.column == QLatin1String("Name")) return applyName(f, trimSpaces(value));
        if (f.column == QLatin1String("Address")) return applyAddress(f, trimSpaces(value));
        switch (f.kind) {
        case FieldKind::Text:
            return applyText(f, value);
        case FieldKind::U8:
        case FieldKind::I16:
        case FieldKind::I32:
            return applyNumber(f, trimSpaces(value));
        case FieldKind::Bytes:
            return applyBytes(f, trimSpaces(value));
        case FieldKind::Engine:
            return;
        }
    }

    void applyName(const FieldDesc& f, QByteArrayView v) {
        constexpr qsizetype kMaxName = 11;
        if (v.isEmpty()) return problem(QStringLiteral("Name is empty"));
        if (v.size() > kMaxName)
            return problem(
                QStringLiteral("Name %1 is longer than %2 characters").arg(shown(v)).arg(kMaxName));
        const bool plain = std::all_of(v.begin(), v.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_';
        });
        if (!plain)
            return problem(QStringLiteral("Name %1 may hold only letters, digits and underscores")
                               .arg(shown(v)));
        const QString name = QString::fromLatin1(v);
        if (systems_.nameInUse(name, 0))
            return problem(QStringLiteral("Name %1 is in use").arg(shown(v)));
        record_.overwrite(f.offset, fixedFieldBytes(v, f.width));
    }

    void applyAddress(const FieldDesc& f, QByteArrayView v) {
        constexpr qsizetype kAddressDigits = 12;
        if (v.size() != kAddressDigits || !std::all_of(v.begin(), v.end(), isHexDigit))
            return problem(QStringLiteral("Address %1 is not %2 hexadecimal digits")
                               .arg(shown(v))
                               .arg(kAddressDigits));
        const QByteArray address = v.toByteArray().toUpper();
        if (systems_.addressInUse(QString::fromLatin1(address), 0))
            return problem(QStringLiteral("Address %1 is in use").arg(shown(address)));
        record_.overwrite(f.offset, fixedFieldBytes(address, f.width));
    }

    void applyText(const FieldDesc& f, QByteArrayView v) {
        const bool control = std::any_of(v.begin(), v.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return (b < 0x20 && c != '\t' && c != '\r' && c != '\n') || b == 0x7F;
        });
        if (control) return problem(QStringLiteral("%1 holds control characters").arg(f.column));
        qsizetype length = v.size();
        while (length > 0 && v[length - 1] == ' ')
            --length;
        if (length > f.width)
            return problem(QStringLiteral("%1 is too long (%2 characters, at most %3)")
                               .arg(f.column)
                               .arg(length)
                               .arg(f.width));
        record_.overwrite(f.offset, fixedFieldBytes(v, f.width));
    }

    void applyNumber(const FieldDesc& f, QByteArrayView v) {
        if (v.isEmpty()) return; // the template's value
        const std::optional<qint64> n = parseInteger(v);
        if (!n) return problem(QStringLiteral("%1 %2 is not a number").arg(f.column, shown(v)));
        const Range r = rangeOf(f);
        if (*n < r.low || *n > r.high)
            return problem(QStringLiteral("%1 %2 is out of range (%3 to %4)")
                               .arg(f.column, shown(v))
                               .arg(r.low)
                               .arg(r.high));
        record_.overwrite(f.offset, fieldImage(f, QVariant(*n)));
    }

    void applyBytes(const FieldDesc& f, QByteArrayView v) {
        if (v.isEmpty()) return; // the template's value
        if (v.size() != 2 * f.width || !std::all_of(v.begin(), v.end(), isHexDigit))
            return problem(QStringLiteral("%1 %2 is not %3 hexadecimal digits")
                               .arg(f.column, shown(v))
                               .arg(2 * f.width));
        record_.overwrite(f.offset, QByteArray::fromHex(v.toByteArray()));
    }

    void applyProfile(QByteArrayView value) {
        const QByteArrayView v = trimSpaces(value);
        if (v.isEmpty()) {
            record_.setProfileIndex(NoProfile);
            return;
        }
        const std::int32_t handle = profiles_.handleOfName(fromWindows1252(v));
        if (handle == 0) return problem(QStringLiteral("Profile %1 does not exist").arg(shown(v)));
        record_.setProfileIndex(handle);
    }

    SystemStore& systems_;
    const ProfileStore& profiles_;
    const SystemRecord& template_;
    const std::vector<const Column*>& columns_;
    SystemRecord record_;
    QStringList problems_;
};

bool writeLog(const QString& path, const QByteArray& text) {
    QSaveFile log(path);
    if (!log.open(QIODevice::WriteOnly)) return false;
    if (log.write(text) != text.size()) {
        log.cancelWriting();
        return false;
    }
    return log.commit();
}

} // namespace

QStringList systemExportColumns() {
    QStringList names;
    for (const Column& c : systemColumns())
        names << c.name;
    return names;
}

namespace {

// Reports progress every so many rows and once at the end, so a large transfer does not spend
// its time in the caller's repaints.
class ProgressTicker {
public:
    ProgressTicker(const ProgressCallback& callback, std::int64_t total)
        : callback_(callback), total_(total) {
        if (callback_) callback_(0, total_);
    }
    void step() {
        ++done_;
        if (callback_ && done_ % 128 == 0) callback_(done_, total_);
    }
    void finish() {
        if (callback_) callback_(done_, total_ == 0 ? done_ : total_);
    }

private:
    const ProgressCallback& callback_;
    std::int64_t total_;
    std::int64_t done_ = 0;
};

} // namespace

std::int32_t exportSystems(SystemStore& systems, const ProfileStore& profiles,
                           const QString& path, const ProgressCallback& progress) {
    CsvWriter out(path);
    if (!out.ok()) return EngineCode::ExportFailed;
    const auto& columns = systemColumns();
    for (const Column& c : columns)
        out.field(c.name.toLatin1());
    out.endRow();

    QHash<std::int32_t, QByteArray> profileNames;
    for (const auto& [handle, profile] : profiles.all())
        profileNames.insert(handle, toWindows1252(profile.ProfileName()));
    const FieldDesc& profileIndex = systemField("ProfileIndex");

    ProgressTicker ticker(progress, std::int64_t(systems.size()));
    const std::int32_t rc = systems.forEachRecord([&](std::int32_t, const SystemRecord& rec) {
        const QByteArrayView image = rec.bytes();
        for (const Column& c : columns) {
            if (!c.field) {
                out.field(profileNames.value(std::int32_t(numberAt(profileIndex, image))));
                continue;
            }
            const FieldDesc& f = *c.field;
            const QByteArrayView raw = image.sliced(f.offset, f.width);
            if (f.kind == FieldKind::Text)
                out.field(fieldBytes(raw));
            else if (f.kind == FieldKind::Bytes)
                out.hex(raw);
            else
                out.number(numberAt(f, image));
        }
        out.endRow();
        ticker.step();
    });
    if (rc != EngineCode::Ok) {
        out.cancel();
        return EngineCode::ExportFailed;
    }
    ticker.finish();
    return out.commit() ? EngineCode::Ok : EngineCode::ExportFailed;
}

std::int32_t exportProfiles(const ProfileStore& profiles, const QString& path,
                            const ProgressCallback& progress) {
    CsvWriter out(path);
    if (!out.ok()) return EngineCode::ExportFailed;
    const auto& fields = profileFields();
    struct ParamColumns {
        ParamArray array;
        const char* name;
    };
    static constexpr ParamColumns kParams[] = {
        {ParamArray::ProfileParamNames, "ProfileParamName"},
        {ParamArray::ProfileParamValues, "ProfileParamValue"},
        {ParamArray::ProfileParamDescriptions, "ProfileParamDescription"},
        {ParamArray::SystemParamNames, "SystemParamName"},
        {ParamArray::SystemParamDefaults, "SystemParamDefault"},
        {ParamArray::SystemParamDescriptions, "SystemParamDescription"},
    };
    for (const FieldDesc& f : fields)
        out.field(f.column.toLatin1());
    for (const ParamColumns& p : kParams)
        for (int i = 1; i <= ProfileRecord::ParamCount; ++i)
            out.field(QByteArray(p.name) + QByteArray::number(i));
    out.endRow();

    ProgressTicker ticker(progress, std::int64_t(profiles.all().size()));
    for (const auto& [handle, profile] : profiles.all()) {
        const QByteArrayView image = profile.bytes();
        for (const FieldDesc& f : fields) {
            const QByteArrayView raw = image.sliced(f.offset, f.width);
            if (f.kind == FieldKind::Text)
                out.field(fieldBytes(raw));
            else if (f.kind == FieldKind::Bytes || f.kind == FieldKind::Engine)
                out.hex(raw);
            else
                out.number(numberAt(f, image));
        }
        for (const ParamColumns& p : kParams)
            for (int i = 0; i < ProfileRecord::ParamCount; ++i)
                out.field(fieldBytes(profile.paramBytes(p.array, i)));
        out.endRow();
        ticker.step();
    }
    ticker.finish();
    return out.commit() ? EngineCode::Ok : EngineCode::ExportFailed;
}

std::int32_t importSystems(SystemStore& systems, const ProfileStore& profiles, const QString& path,
                           const QString& errorLogPath, const SystemRecord& newSystemTemplate,
                           const ProgressCallback& progress) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return EngineCode::DatabaseDamaged;
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) return EngineCode::DatabaseDamaged;

    // A file whose quoting never closes is not CSV: refuse it before anything is stored.
    CsvRow row;
    std::int64_t rows = 0;
    {
        CsvReader check(data);
        while (check.next(row))
            ++rows;
        if (check.unclosed()) return EngineCode::DatabaseDamaged;
    }

    CsvReader reader(data);
    if (!reader.next(row) || row.strayQuote) return EngineCode::DatabaseDamaged;
    QHash<QString, const Column*> byName;
    for (const Column& c : systemColumns())
        byName.insert(c.name.toUpper(), &c);
    std::vector<const Column*> columnOfHeader;
    QSet<const Column*> seen;
    for (const QByteArray& h : row.fields) {
        const Column* c = byName.value(fromWindows1252(trimSpaces(h)).toUpper(), nullptr);
        if (c && seen.contains(c)) c = nullptr;
        if (c) seen.insert(c);
        columnOfHeader.push_back(c);
    }
    const bool hasName = seen.contains(byName.value(QStringLiteral("NAME")));
    const bool hasAddress = seen.contains(byName.value(QStringLiteral("ADDRESS")));
    if (!hasName || !hasAddress) return EngineCode::DatabaseDamaged;

    RowImporter importer(systems, profiles, newSystemTemplate, columnOfHeader);
    QString log;
    ProgressTicker ticker(progress, rows > 0 ? rows - 1 : 0);
    while (reader.next(row)) {
        const QString reason = importer.import(row);
        if (!reason.isEmpty()) log += QStringLiteral("Line %1: %2\r\n").arg(row.line).arg(reason);
        ticker.step();
    }
    ticker.finish();
    if (log.isEmpty()) return EngineCode::Ok;
    return writeLog(errorLogPath, toWindows1252(log)) ? EngineCode::ImportErrorsLogged
                                                      : EngineCode::ImportLogFailed;
}

} // namespace kes
