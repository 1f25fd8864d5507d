#pragma once

#include <QByteArray>
#include <QString>

// Throw-away TLS material for the stand-in, made fresh at every start with libcrypto:
// a CA, and a server certificate for 127.0.0.1 / localhost. Faulty variants let tests
// prove that the client refuses what it must refuse.
namespace provider {

enum class CertMode {
    Valid,      // signed by the CA handed to the client
    Expired,    // signed by that CA, but its validity ended yesterday
    Untrusted,  // signed by a second CA the client never sees
    WrongHost,  // signed by the CA, but for another host name
};

struct TlsMaterial {
    QByteArray caPem;      // the CA the client is told to trust
    QByteArray certPem;    // the server certificate
    QByteArray keyPem;     // its private key
};

// Empty fields on failure, with `error` set.
TlsMaterial makeTlsMaterial(CertMode mode, QString *error);

} // namespace provider
