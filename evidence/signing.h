#pragma once
// The site's signing key for disposal certificates: an Ed25519 key pair made once in the
// site's system base folder. The private key (DISPOSAL.KEY, PKCS#8 PEM) is its owner's only
// (0600) and written through a temporary file; the public key (DISPOSAL.PUB, PEM) is for
// anybody who checks a certificate, as is its fingerprint (SHA-256 of the public key's DER
// form, lower-case hex).
//
// Signatures are plain Ed25519 over the bytes of the certificate file, so OpenSSL's own
// command checks them as well:
//   openssl pkeyutl -verify -pubin -inkey DISPOSAL.PUB -rawin -in CERT.json -sigfile CERT.json.sig

#include <QByteArray>
#include <QString>

#include <optional>

namespace kes::evidence {

inline constexpr const char* kSigningKeyFile = "DISPOSAL.KEY";
inline constexpr const char* kPublicKeyFile = "DISPOSAL.PUB";

struct SigningKey {
    QByteArray privatePem;
    QByteArray publicPem;
    QString fingerprint;
};

// Reads the key pair from the folder, making it first when neither file exists. Half a pair,
// a file that does not parse or a pair that does not belong together is never replaced
// (signatures made with it may exist): nullopt with the reason.
std::optional<SigningKey> ensureSigningKey(const QString& folder, QString* error = nullptr);

// The fingerprint of a PEM public key (or of the public half of a PEM private key); empty
// when it does not parse as an Ed25519 key.
QString publicKeyFingerprint(const QByteArray& pem);

// The 64-byte Ed25519 signature of the bytes; empty when the key does not parse.
QByteArray sign(const QByteArray& privatePem, const QByteArray& bytes);
// Whether the signature is the public key's over exactly these bytes.
bool verify(const QByteArray& publicPem, const QByteArray& bytes, const QByteArray& signature);

} // namespace kes::evidence
