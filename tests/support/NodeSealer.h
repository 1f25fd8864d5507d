#pragma once

#include <QByteArray>
#include <QString>

namespace testsupport {

// The node service's side of the node parameters, written against OpenSSL here and
// nowhere else: a test of the client's decryption must not borrow the client's code.
// The service encrypts the JSON text with AES-256-CBC under the node key and IV (their
// UTF-8 bytes) and sends the cipher text Base64-encoded twice.
struct NodeSealer {
    QByteArray key; // 32 bytes
    QByteArray iv;  // 16 bytes

    // The built-in node key and IV (never the user's: the test process is isolated).
    static NodeSealer builtIn();

    // AES-256-CBC of `plain`. `pad` false leaves PKCS#7 out, so the caller supplies whole
    // blocks; that is how a broken padding is made.
    QByteArray encrypt(const QByteArray &plain, bool pad = true) const;
    // What the service sends: encrypt() Base64-encoded twice.
    QByteArray seal(const QByteArray &plain, bool pad = true) const;
};

} // namespace testsupport
