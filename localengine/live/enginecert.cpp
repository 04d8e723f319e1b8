/*
 * Creates, stores and loads the engine's self-signed certificate and private key. makeIdentity
 * generates both in memory with libcrypto and returns them as PEM text. ensureEngineIdentity
 * writes them when the folder has neither file and refuses a folder with only one. Then, for new
 * and existing files alike, it reads both back and checks that they parse, with
 * certificateFingerprint supplying the pinned hash.
 */
#include "localengine/live/enginecert.h"

#include "evidence/files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

namespace kes {
namespace {

// Adapts a libcrypto free function into a unique_ptr deleter, so each early return in makeIdentity
// frees what was made so far.
template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The pointer belongs to the BIO, so the bytes are copied while it still lives.
QByteArray bioBytes(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return QByteArray(data, qsizetype(n));
}

bool makeIdentity(QByteArray& certPem, QByteArray& keyPem) {
    // An EC key on the P-256 curve.
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return false;
    X509Ptr cert(X509_new());
    // Version value 2 is an X.509 v3 certificate.
    if (!cert || X509_set_version(cert.get(), 2) != 1) return false;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return false;
    // Clearing the top bit keeps the 16 random bytes a positive integer when read as a signed DER
    // INTEGER.
    serial[0] &= 0x7F; // a positive number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    if (!bn) return false;
    // Written straight into the certificate's serial field; the BIGNUM is only a temporary and is
    // freed next.
    ASN1_INTEGER* asn = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    if (!asn) return false;
    // Backdated 24 hours to allow a peer whose clock is up to a day behind; 36500 days ahead is
    // about 100 years.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), 36500, 0, nullptr);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Kestrane engine"), -1, -1,
                               0);
    // Issuer equals subject, and the certificate is signed with its own key.
    X509_set_issuer_name(cert.get(), name);
    if (X509_set_pubkey(cert.get(), key.get()) != 1) return false;
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return false;

    Bio certBio(BIO_new(BIO_s_mem()));
    Bio keyBio(BIO_new(BIO_s_mem()));
    // The key is written unencrypted: no cipher and no password.
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1)
        return false;
    certPem = bioBytes(certBio.get());
    keyPem = bioBytes(keyBio.get());
    return true;
}

} // namespace

QString certificateFingerprint(const QByteArray& certificatePem) {
    const QSslCertificate cert(certificatePem, QSsl::Pem);
    // An unparsable PEM yields an empty string; ensureEngineIdentity checks parsing first, so it
    // never returns an empty fingerprint.
    if (cert.isNull()) return {};
    return QString::fromLatin1(
        QCryptographicHash::hash(cert.toDer(), QCryptographicHash::Sha256).toHex());
}

std::optional<EngineIdentity> ensureEngineIdentity(const QString& folder, QString* error) {
    auto fail = [&](const QString& why) -> std::optional<EngineIdentity> {
        if (error) *error = why;
        return std::nullopt;
    };
    const QString certPath = folder + u'/' + QLatin1String(kEngineCertificateFile);
    const QString keyPath = folder + u'/' + QLatin1String(kEngineKeyFile);
    const bool hasCert = QFileInfo::exists(certPath);
    const bool hasKey = QFileInfo::exists(keyPath);
    // Only a folder with neither file gets a new identity.
    if (!hasCert && !hasKey) {
        QByteArray certPem, keyPem;
        if (!makeIdentity(certPem, keyPem))
            return fail(QStringLiteral("The job service's certificate could not be made."));
        // The key first: a certificate without its key is never left behind.
        if (!evidence::writeNewFile(keyPath, keyPem, 0600) ||
            !evidence::writeNewFile(certPath, certPem, 0600))
            return fail(QStringLiteral("The job service's certificate could not be written "
                                       "into ") +
                        QDir::toNativeSeparators(folder) + u'.');
    } else if (hasCert != hasKey) {
        // One file without the other is an error and is not made again, so existing files are
        // never overwritten.
        return fail(QStringLiteral("Only one of ") + QLatin1String(kEngineCertificateFile) +
                    QStringLiteral(" and ") + QLatin1String(kEngineKeyFile) +
                    QStringLiteral(" is present in ") + QDir::toNativeSeparators(folder) +
                    QStringLiteral("; remove it to have both made again."));
    }
    QFile c(certPath), k(keyPath);
    // Read back even right after being made, so both paths face the same checks.
    if (!c.open(QIODevice::ReadOnly) || !k.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("The job service's certificate cannot be read."));
    EngineIdentity id;
    id.certificatePem = c.readAll();
    id.keyPem = k.readAll();
    const QSslCertificate cert(id.certificatePem, QSsl::Pem);
    // The key is tried as EC first and then as RSA, so an existing RSA key also passes.
    const QSslKey key(id.keyPem, QSsl::Ec, QSsl::Pem);
    const QSslKey rsaKey = key.isNull() ? QSslKey(id.keyPem, QSsl::Rsa, QSsl::Pem) : QSslKey();
    if (cert.isNull() || (key.isNull() && rsaKey.isNull()))
        return fail(QStringLiteral("The job service's certificate or key does not parse."));
    id.fingerprint = certificateFingerprint(id.certificatePem);
    return id;
}

} // namespace kes
