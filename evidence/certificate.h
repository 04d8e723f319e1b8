#pragma once
// Disposal certificates: what was done to one drive, made by the engine from the agent's
// result and signed with the site's key (evidence/signing.h). A drive that was not erased as
// its pattern asked gets a report of the same form whose result is "not disposed", with the
// reason; nothing the agent says makes a certificate of success unless the facts hold
// together (see makeDisposalRecord).
//
// The record is a JSON object written in one fixed form (keys sorted, two blanks of
// indentation, UTF-8, a line feed at the end) to NAME.json, its signature beside it in
// NAME.json.sig (64 bytes). The signature covers the file's bytes exactly: a changed byte
// makes it fail. Numbers in the record are whole; sizes are bytes.
//
// The categories are those of the usual media sanitization guideline: "Clear" for an
// overwrite of every addressable block and for the ATA security erase in its normal mode
// (which need not reach remapped blocks), "Purge" for the drive's sanitize commands, the
// ATA enhanced security erase and the NVMe format with a secure erase setting.

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace kes::evidence {

inline constexpr int kRecordFormat = 1;
inline constexpr const char* kDisposed = "disposed";
inline constexpr const char* kNotDisposed = "not disposed";

struct DriveFacts {
    QString device, model, serial, interface;
    qint64 size = 0;
};

// What the engine knows of one drive's disposal job.
struct DisposalFacts {
    QString site;
    QString systemName, systemAddress, systemSerial;
    DriveFacts drive;
    QString profile, patternFile;
    QStringList passes;         // the pattern's passes in words ("Random, read back")
    QString driveCommandRule;   // "not used", "used where offered" or "required"
    QJsonObject agent;          // the RESULT's "disposal" object as the agent sent it
    bool jobSucceeded = false;  // the agent's RESULT said ok
    QString failure;            // why the job failed (the agent's error, a lost connection)
    QDateTime started, ended;   // the engine's clock
    QString administrator;      // who started the processing
    QStringList otherDrives;    // the system's drives this job did not touch
};

// The record for the facts: a certificate of success only when the agent reported success
// and its report is complete and consistent (every planned pass run over the whole drive, or
// a drive command that succeeded and changed every sampled marker block); else a report
// "not disposed" with the reason. The id is a new random UUID; the signing key's fingerprint
// is recorded in it.
QJsonObject makeDisposalRecord(const DisposalFacts& facts, const QString& keyFingerprint);

// The fixed form of a record (see above).
QByteArray canonicalJson(const QJsonObject& record);

// Writes NAME.json and NAME.json.sig into the folder (made when missing), NAME from the end
// time and the drive's serial; each file through a temporary name, so no half file is ever
// seen under its name. The path of the .json, or empty with the reason.
QString writeSignedRecord(const QString& folder, const QJsonObject& record,
                          const QByteArray& privatePem, QString* error = nullptr);

struct Checked {
    bool ok = false;
    QString reason;     // why it does not check out
    QJsonObject record; // parsed, also when the signature fails (for showing what it claims)
};
// Reads NAME.json and NAME.json.sig and checks the signature against the public key, and
// that the record names that key and is of a known format.
Checked checkSignedRecord(const QString& jsonPath, const QByteArray& publicPem);

// The record's facts, one line each, in the order a reader wants them ("Result: disposed",
// "Drive: ...", ...): for the certificate's page and the command-line check.
QStringList recordLines(const QJsonObject& record);
// "Disposal certificate" or "Disposal report: not disposed".
QString recordTitle(const QJsonObject& record);

} // namespace kes::evidence
