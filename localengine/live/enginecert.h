#pragma once
// The job service's own TLS identity: a self-signed ECDSA P-256 certificate and its key, made
// once in the site's system base folder (ENGINE.CRT, ENGINE.KEY, both PEM) and reused from
// then on. The key file is its owner's only (0600) and written through a temporary file, so a
// reader never sees half a key. The agents pin the certificate by the SHA-256 of its DER
// bytes (64 lower-case hexadecimal digits), so the certificate's names and dates matter to
// nobody; it is valid for 100 years.
//
// Qt cannot make keys or certificates; this uses OpenSSL's libcrypto directly.

#include <QByteArray>
#include <QString>

#include <optional>

namespace kes {

inline constexpr const char* kEngineCertificateFile = "ENGINE.CRT";
inline constexpr const char* kEngineKeyFile = "ENGINE.KEY";

struct EngineIdentity {
    QByteArray certificatePem;
    QByteArray keyPem;
    QString fingerprint; // SHA-256 of the certificate's DER bytes, lower-case hex
};

// Reads the identity from the folder, making it first when neither file exists. A folder
// holding only one of the two files, or files that do not parse or do not belong together,
// is not repaired (an administrator's files are never replaced): nullopt with the reason.
// (A key that does not match its certificate shows at the first handshake.)
std::optional<EngineIdentity> ensureEngineIdentity(const QString& folder, QString* error = nullptr);

// SHA-256 of the DER form of a PEM certificate, lower-case hex; empty when it does not parse.
QString certificateFingerprint(const QByteArray& certificatePem);

} // namespace kes
