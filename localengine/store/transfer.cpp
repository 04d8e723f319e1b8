#include "localengine/store/transfer.h"

#include "engine/engine.h"
#include "engine/tables.h"
#include "localengine/store/fieldtable.h"
#include "platform/codepage.h"
#include "platform/enginestring.h"
#include "platform/regularfile.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QSet>
#include <QStringDecoder>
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

// The longest row an import takes, counted in bytes of its fields and one for each field (about
// the row's length in the file). A longer row is refused without being held: its bytes past
// the limit are read and dropped.
constexpr qsizetype kMaxRowBytes = qsizetype(1) << 20;
constexpr qint64 kReadChunk = 64 * 1024;

// The import file as a stream of Windows-1252 bytes, read a chunk at a time. A file that
// starts with a byte-order mark is decoded from UTF-8 or UTF-16 (either byte order), the
// mark itself skipped; characters Windows-1252 cannot hold become '?'. Without a mark the
// bytes are taken as Windows-1252, as the export writes them.
class ImportSource {
public:
    // False with the reason when the file cannot be opened.
    bool open(const QString& path, QString& reason) {
        // Opened without waiting and examined before a byte is read: a FIFO nobody writes to
        // would hold the import up for good, a device could be read without end.
        int error = 0;
        switch (openRegularFile(file_, path, &error)) {
        case RegularOpen::Opened:
            break;
        case RegularOpen::Folder:
            reason = QStringLiteral("it is a folder, not a file");
            return false;
        case RegularOpen::Missing:
            reason = QStringLiteral("it does not exist");
            return false;
        case RegularOpen::NotAFile:
            reason = QStringLiteral("it is not a regular file but a device, a FIFO or a socket");
            return false;
        case RegularOpen::Failed:
            reason = QStringLiteral("it cannot be opened (%1)")
                         .arg(QString::fromLocal8Bit(std::strerror(error)));
            return false;
        }
        const QByteArray head = file_.peek(3);
        if (head.startsWith("\xEF\xBB\xBF")) {
            startDecoding(QStringConverter::Utf8, 3);
        } else if (head.startsWith("\xFF\xFE")) {
            startDecoding(QStringConverter::Utf16LE, 2);
        } else if (head.startsWith("\xFE\xFF")) {
            startDecoding(QStringConverter::Utf16BE, 2);
        }
        return true;
    }

    // The next byte, or -1 at the end of the file (or at a read error: failed()).
    int get() {
        if (pos_ >= buffer_.size() && !fill()) return -1;
        const auto b = static_cast<unsigned char>(buffer_[pos_++]);
        if (b == 0) sawNul_ = true;
        return b;
    }
    int peek() {
        if (pos_ >= buffer_.size() && !fill()) return -1;
        return static_cast<unsigned char>(buffer_[pos_]);
    }

    bool failed() const { return failed_; }
    QString errorString() const { return file_.errorString(); }
    // Whether a NUL byte was read: a file holding one is not a text file.
    bool sawNul() const { return sawNul_; }
    // Whether the file was empty but for a byte-order mark.
    bool empty() const { return empty_; }

private:
    void startDecoding(QStringConverter::Encoding encoding, qint64 markBytes) {
        file_.skip(markBytes);
        decoder_.emplace(encoding);
    }

    bool fill() {
        buffer_.resize(0);
        pos_ = 0;
        while (buffer_.isEmpty()) {
            if (failed_ || file_.atEnd()) return false;
            QByteArray chunk = file_.read(kReadChunk);
            if (chunk.isEmpty()) {
                if (file_.error() != QFileDevice::NoError) failed_ = true;
                return false;
            }
            empty_ = false;
            if (decoder_)
                buffer_ = toWindows1252(decoder_->decode(chunk));
            else
                buffer_ = std::move(chunk);
        }
        return true;
    }

    QFile file_;
    std::optional<QStringDecoder> decoder_;
    QByteArray buffer_;
    qsizetype pos_ = 0;
    bool failed_ = false;
    bool sawNul_ = false;
    bool empty_ = true;
};

struct CsvRow {
    int line = 0; // the line the row starts on, 1-based
    std::vector<QByteArray> fields;
    bool strayQuote = false; // a quote inside an unquoted field, or text after a closing quote
    bool tooLong = false;    // longer than kMaxRowBytes: the fields are incomplete
};

// Reads RFC 4180 rows out of the source. CRLF, LF and a lone CR end a row outside quotes;
// inside quotes they are kept as they are. Blank lines are skipped. A row holds at most
// kMaxRowBytes (fields and their count); the rest of a longer row is read past and dropped.
class CsvReader {
public:
    explicit CsvReader(ImportSource& source) : in_(source) {}

    // The next row; false at the end, or when a quoted field is never closed (unclosed()).
    bool next(CsvRow& row) {
        while (isLineEnd(in_.peek()))
            skipLineEnd();
        if (in_.peek() < 0) return false;
        row.line = line_;
        row.fields.clear();
        row.strayQuote = false;
        row.tooLong = false;
        rowBytes_ = 0;
        for (;;) {
            QByteArray field;
            if (in_.peek() == '"') {
                in_.get();
                for (;;) {
                    const int c = in_.get();
                    if (c < 0) {
                        unclosed_ = true;
                        unclosedLine_ = row.line;
                        return false;
                    }
                    if (c == '"') {
                        if (in_.peek() != '"') break;
                        in_.get();
                    } else if (c == '\n' || (c == '\r' && in_.peek() != '\n')) {
                        ++line_;
                    }
                    add(row, field, char(c));
                }
                for (int c = in_.peek(); c >= 0 && c != ',' && !isLineEnd(c); c = in_.peek()) {
                    row.strayQuote = true;
                    add(row, field, char(in_.get()));
                }
            } else {
                for (int c = in_.peek(); c >= 0 && c != ',' && !isLineEnd(c); c = in_.peek()) {
                    if (c == '"') row.strayQuote = true;
                    add(row, field, char(in_.get()));
                }
            }
            addField(row, std::move(field));
            if (in_.peek() == ',') {
                in_.get();
                if (in_.peek() >= 0) continue;
                addField(row, {}); // a comma at the very end: one more empty field
                return true;
            }
            if (in_.peek() >= 0) skipLineEnd();
            return true;
        }
    }
    bool unclosed() const { return unclosed_; }
    int unclosedLine() const { return unclosedLine_; }

private:
    static bool isLineEnd(int c) { return c == '\r' || c == '\n'; }

    void add(CsvRow& row, QByteArray& field, char c) {
        if (rowBytes_ >= kMaxRowBytes) {
            row.tooLong = true;
            return;
        }
        ++rowBytes_;
        field.append(c);
    }
    // Each field counts one byte besides its own, so a row of nothing but commas is bounded
    // as well.
    void addField(CsvRow& row, QByteArray field) {
        if (rowBytes_ >= kMaxRowBytes) {
            row.tooLong = true;
            return;
        }
        ++rowBytes_;
        row.fields.push_back(std::move(field));
    }
    void skipLineEnd() {
        if (in_.get() == '\r' && in_.peek() == '\n') in_.get();
        ++line_;
    }

    ImportSource& in_;
    int line_ = 1;
    qsizetype rowBytes_ = 0;
    bool unclosed_ = false;
    int unclosedLine_ = 0;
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
        if (row.tooLong) return QStringLiteral("the row is longer than %1 bytes").arg(kMaxRowBytes);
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

// The error log, written line by line as rows are refused (nothing is held in memory) into a
// save file, so a log that fails half way leaves any earlier log as it was. Nothing is written
// until the first line.
class ImportLog {
public:
    explicit ImportLog(const QString& path) : file_(path) {}
    ~ImportLog() {
        if (file_.isOpen()) file_.cancelWriting();
    }

    void line(const QString& text) {
        empty_ = false;
        if (failed_) return;
        if (!file_.isOpen() && !file_.open(QIODevice::WriteOnly)) {
            failed_ = true;
            return;
        }
        const QByteArray bytes = toWindows1252(text + QStringLiteral("\r\n"));
        if (file_.write(bytes) != bytes.size()) failed_ = true;
    }
    bool empty() const { return empty_; }
    // 0 when nothing was logged, 13 when the log is in place, 31 when it could not be written.
    std::int32_t finish() {
        if (empty_) return EngineCode::Ok;
        if (!failed_ && file_.commit()) return EngineCode::ImportErrorsLogged;
        if (file_.isOpen()) file_.cancelWriting();
        return EngineCode::ImportLogFailed;
    }

private:
    QSaveFile file_;
    bool empty_ = true;
    bool failed_ = false;
};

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

std::int32_t exportSystems(SystemStore& systems, const ProfileStore& profiles, const QString& path,
                           const ProgressCallback& progress) {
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

std::int32_t refuseImport(const QString& path, const QString& errorLogPath, const QString& reason) {
    ImportLog log(errorLogPath);
    log.line(QStringLiteral("File %1 was not imported: %2").arg(path, reason));
    return log.finish();
}

std::int32_t importSystems(SystemStore& systems, const ProfileStore& profiles, const QString& path,
                           const QString& errorLogPath, const SystemRecord& newSystemTemplate,
                           const ProgressCallback& progress) {
    // First pass: the file as a whole. Nothing is stored until it has been read to its end, so
    // a file refused as a whole changes nothing.
    std::int64_t rows = 0;
    {
        ImportSource source;
        QString reason;
        if (!source.open(path, reason)) return refuseImport(path, errorLogPath, reason);
        CsvReader check(source);
        CsvRow row;
        while (check.next(row))
            ++rows;
        if (source.failed())
            return refuseImport(
                path, errorLogPath,
                QStringLiteral("it could not be read (%1)").arg(source.errorString()));
        if (source.empty()) return refuseImport(path, errorLogPath, QStringLiteral("it is empty"));
        if (source.sawNul())
            return refuseImport(path, errorLogPath,
                                QStringLiteral("it holds NUL bytes, so it is not a text file"));
        if (check.unclosed())
            return refuseImport(path, errorLogPath,
                                QStringLiteral("the quoted field opened on line %1 is never closed")
                                    .arg(check.unclosedLine()));
        if (rows == 0)
            return refuseImport(path, errorLogPath, QStringLiteral("it has no header line"));
    }

    ImportSource source;
    QString reason;
    if (!source.open(path, reason)) return refuseImport(path, errorLogPath, reason);
    CsvReader reader(source);
    CsvRow row;
    if (!reader.next(row))
        return refuseImport(path, errorLogPath, QStringLiteral("it has no header line"));
    if (row.tooLong)
        return refuseImport(
            path, errorLogPath,
            QStringLiteral("its header line is longer than %1 bytes").arg(kMaxRowBytes));
    if (row.strayQuote)
        return refuseImport(path, errorLogPath,
                            QStringLiteral("its header line has a quote inside a column name"));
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
    if (!hasName || !hasAddress)
        return refuseImport(
            path, errorLogPath,
            QStringLiteral("its header line does not name the columns Name and Address"));

    RowImporter importer(systems, profiles, newSystemTemplate, columnOfHeader);
    ImportLog log(errorLogPath);
    ProgressTicker ticker(progress, rows - 1);
    while (reader.next(row)) {
        const QString refused = importer.import(row);
        if (!refused.isEmpty()) log.line(QStringLiteral("Line %1: %2").arg(row.line).arg(refused));
        ticker.step();
    }
    // The file changed between the passes: what is left unread is reported, not guessed at.
    if (source.failed() || reader.unclosed())
        log.line(QStringLiteral("File %1 could not be read to its end; the rows after line %2 "
                                "were not imported")
                     .arg(path)
                     .arg(row.line));
    ticker.finish();
    return log.finish();
}

} // namespace kes
