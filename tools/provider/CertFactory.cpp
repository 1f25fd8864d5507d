/*
 * Builds fresh TLS material on each call: two P-256 keys, a self-signed CA, and a server
 * certificate signed either by that CA or, for the untrusted case, by a second self-signed CA, all
 * returned as PEM text. makeTlsMaterial picks the signer and adjusts the server request for the
 * CertMode, makeCert fills, extends and signs each certificate through addExtension, and the pem
 * overloads serialise the results. Every OpenSSL handle sits in a unique_ptr with the Free
 * deleter, so each early failure return releases what was made so far. Failure text comes from
 * OpenSSL's error queue through lastError.
 */
#include "CertFactory.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace provider {
namespace {

// One deleter type for every OpenSSL handle, picking the matching free call by overload, so the
// Key, Cert and local unique_ptrs share it.
struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Reads only the earliest queued OpenSSL error, which also removes it from the queue; text longer
// than the 256-byte buffer is cut.
QString lastError()
{
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return QString::fromLatin1(buf);
}

// EVP_EC_gen returns null on failure, so the Key is then empty and callers test it before use.
Key newKey() { return Key(EVP_EC_gen("P-256")); }

// The context is given both the signer and the subject so that extensions which depend on the
// signer can be derived; the extension is built from its text form, e.g. "critical,CA:TRUE", and
// appended at the end of the list.
bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Both times are offsets in seconds from the moment of signing; a negative value lies in the past.
struct CertRequest {
    const char *commonName;
    bool ca;
    const char *altNames;  // null for a CA
    long notBeforeSecs;    // relative to now
    long notAfterSecs;
};

// A certificate for `key`, signed by `issuerKey` (self-signed when issuer is null).
Cert makeCert(const CertRequest &request, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey)
{
    Cert cert(X509_new());
    if (!cert)
        return nullptr;
    // Version value 2 is X.509 v3, the version that may carry the extensions added below.
    X509_set_version(cert.get(), 2);
    std::unique_ptr<BIGNUM, Free> serial(BN_new());
    // 63 random bits keep the serial below 2^63, so it is never negative and fits in eight bytes.
    BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
    // Example: notBeforeSecs -86400 makes the certificate valid from one day before now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), request.notBeforeSecs);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.notAfterSecs);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Tarnfly test provider"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(request.commonName), -1, -1, 0);
    // Self-signed when there is no issuer: the issuer name is this certificate's own subject.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509 *signer = issuer ? issuer : cert.get();
    // The subject key identifier is added before the authority key identifier, which is taken from
    // the signer; for a self-signed certificate the signer is this same certificate.
    bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash")
            && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (request.ca) {
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE")
                && addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE")
                && addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment")
                && addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth")
                && addExtension(cert.get(), signer, NID_subject_alt_name, request.altNames);
    }
    // X509_sign returns 0 on failure; any failed extension also yields a null Cert, which the
    // caller reports.
    if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0)
        return nullptr;
    return cert;
}

// The memory BIO owns the bytes behind data, so they are copied into the QByteArray before the BIO
// is freed at scope end.
QByteArray pem(X509 *cert)
{
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(n));
}

QByteArray pem(EVP_PKEY *key)
{
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    // Written with no cipher and no passphrase, so the key PEM is unencrypted.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(n));
}

// Seconds in one day, 86400, the unit of every validity offset below.
constexpr long kDay = 24 * 3600;

} // namespace

// On any failure all three fields come back empty and, if error is given, it names the failed step
// followed by the OpenSSL message.
TlsMaterial makeTlsMaterial(CertMode mode, QString *error)
{
    const auto fail = [error](const QString &what) {
        if (error)
            *error = what + QStringLiteral(": ") + lastError();
        return TlsMaterial{};
    };
    Key caKey = newKey();
    Key serverKey = newKey();
    if (!caKey || !serverKey)
        return fail(QStringLiteral("key generation"));
    // The CA is valid from one day ago until 30 days from now, and signs itself with its own key.
    Cert ca = makeCert({"Tarnfly test CA", true, nullptr, -kDay, 30 * kDay}, caKey.get(), nullptr, caKey.get());
    if (!ca)
        return fail(QStringLiteral("CA certificate"));

    // The signer of the server certificate: the handed-out CA, or a stranger.
    Key otherKey;
    Cert other;
    X509 *signer = ca.get();
    EVP_PKEY *signerKey = caKey.get();
    // Untrusted: the server certificate is signed by a second, separately generated self-signed
    // CA; caPem below still holds the first CA, so the client never receives this signer.
    if (mode == CertMode::Untrusted) {
        otherKey = newKey();
        other = otherKey ? makeCert({"Unknown CA", true, nullptr, -kDay, 30 * kDay}, otherKey.get(), nullptr, otherKey.get())
                         : nullptr;
        if (!other)
            return fail(QStringLiteral("second CA certificate"));
        signer = other.get();
        signerKey = otherKey.get();
    }
    CertRequest server{"127.0.0.1", false, "IP:127.0.0.1,DNS:localhost", -kDay, 30 * kDay};
    // Expired: valid from three days ago until one day ago, so it has already run out at creation.
    if (mode == CertMode::Expired) {
        server.notBeforeSecs = -3 * kDay;
        server.notAfterSecs = -kDay;
    }
    if (mode == CertMode::WrongHost) {
        server.commonName = "elsewhere.invalid";
        server.altNames = "DNS:elsewhere.invalid";
    }
    Cert leaf = makeCert(server, serverKey.get(), signer, signerKey);
    if (!leaf)
        return fail(QStringLiteral("server certificate"));
    return TlsMaterial{pem(ca.get()), pem(leaf.get()), pem(serverKey.get())};
}

} // namespace provider
