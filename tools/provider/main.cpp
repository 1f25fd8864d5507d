// tarnfly-provider: the provider's API as a real HTTPS server on loopback, for tests,
// benchmarks and the demo. See README.md for the options and the test controls.
#include "CertFactory.h"
#include "Operation.h"
#include "ProviderServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTextStream>

namespace {

// Writes through QSaveFile, so the file at `path` gets either the whole content or keeps what it
// had; a reader never sees a partly written file.
bool writeFile(const QString &path, const QByteArray &data)
{
    QSaveFile f(path);
    // Each step short-circuits: a failed open or a short write skips commit, and the uncommitted
    // QSaveFile then discards its temporary file.
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size() && f.commit();
}

// Returns 1 so main can end with `return fail(...)`, giving a nonzero exit status after the
// message on stderr.
int fail(const QString &message)
{
    QTextStream(stderr) << "tarnfly-provider: " << message << Qt::endl;
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarnfly-provider"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Provider API stand-in over HTTPS on 127.0.0.1"));
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("TCP port (0: any free one)."), QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption caOut(QStringLiteral("ca-out"), QStringLiteral("Write the CA certificate (PEM) here."), QStringLiteral("file"));
    const QCommandLineOption urlOut(QStringLiteral("url-out"), QStringLiteral("Write the base URL here once listening."), QStringLiteral("file"));
    const QCommandLineOption cert(QStringLiteral("cert"), QStringLiteral("Server certificate: valid, expired, untrusted, wronghost."), QStringLiteral("mode"), QStringLiteral("valid"));
    const QCommandLineOption fixtures(QStringLiteral("fixtures"), QStringLiteral("Folder with <name>.json fixtures that replace the built-in ones."), QStringLiteral("dir"));
    const QCommandLineOption dataDir(QStringLiteral("data-dir"), QStringLiteral("Folder for files the stand-in serves or writes."), QStringLiteral("dir"));
    const QCommandLineOption option(QStringLiteral("option"), QStringLiteral("Extra name=value for operations (repeatable)."), QStringLiteral("name=value"));
    parser.addOptions({port, caOut, urlOut, cert, fixtures, dataDir, option});
    parser.process(app);

    // The lookup is case-sensitive, so "--cert valid" picks CertMode::Valid while "--cert Valid"
    // ends the program before any certificate is made.
    const QMap<QString, provider::CertMode> modes = {{QStringLiteral("valid"), provider::CertMode::Valid},
                                                     {QStringLiteral("expired"), provider::CertMode::Expired},
                                                     {QStringLiteral("untrusted"), provider::CertMode::Untrusted},
                                                     {QStringLiteral("wronghost"), provider::CertMode::WrongHost}};
    if (!modes.contains(parser.value(cert)))
        return fail(QStringLiteral("unknown --cert mode ") + parser.value(cert));
    QString error;
    const provider::TlsMaterial tls = provider::makeTlsMaterial(modes.value(parser.value(cert)), &error);
    // An empty CA PEM is taken as failure of makeTlsMaterial, with its reason left in `error`.
    if (tls.caPem.isEmpty())
        return fail(QStringLiteral("cannot make certificates: ") + error);
    // The CA file is written before the server listens, so it already exists when the URL file
    // appears.
    if (parser.isSet(caOut) && !writeFile(parser.value(caOut), tls.caPem))
        return fail(QStringLiteral("cannot write ") + parser.value(caOut));

    provider::Provider context;
    context.fixturesDir_ = parser.value(fixtures);
    // Without --data-dir the working directory is used.
    context.dataDir_ = parser.isSet(dataDir) ? parser.value(dataDir) : QDir::currentPath();
    // Each entry is split at its first '=': "a=b=c" gives name "a" and value "b=c"; an entry with
    // no '=' or one starting with '=' (eq <= 0) is dropped.
    for (const QString &kv : parser.values(option)) {
        const qsizetype eq = kv.indexOf(QLatin1Char('='));
        if (eq > 0)
            context.options_.insert(kv.left(eq), kv.mid(eq + 1));
    }

    provider::ProviderServer server(context);
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(QSslCertificate(tls.certPem, QSsl::Pem));
    conf.setPrivateKey(QSslKey(tls.keyPem, QSsl::Ec, QSsl::Pem));
    conf.setPeerVerifyMode(QSslSocket::VerifyNone); // no client certificates
    server.sslSetup(conf);

    // Port 0 lets the system choose; listen returns the bound port, with 0 meaning failure, so the
    // real port is known either way.
    const quint16 bound = server.listen(QHostAddress::LocalHost, quint16(parser.value(port).toUInt()));
    if (bound == 0)
        return fail(QStringLiteral("cannot listen on 127.0.0.1:") + parser.value(port));
    // Set only after binding because it carries the bound port; the startup hooks run after it, so
    // they receive a context that already has it.
    context.baseUrl_ = QStringLiteral("https://127.0.0.1:%1").arg(bound);
    for (const auto &start : provider::startups())
        start(context);

    // Written last, after the startup hooks, so when this file exists the server is listening; the
    // URL ends with a newline.
    if (parser.isSet(urlOut) && !writeFile(parser.value(urlOut), context.baseUrl_.toUtf8() + '\n'))
        return fail(QStringLiteral("cannot write ") + parser.value(urlOut));
    QTextStream(stdout) << "listening " << context.baseUrl_ << Qt::endl;
    // Requests are served from the event loop until the application quits.
    return app.exec();
}
