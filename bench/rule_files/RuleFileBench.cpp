// Figures for the connect path's local work: the CRC-32 of a rule file, streamed in
// chunks (with Python's zlib.crc32 over the same file as the peer when python3 is on
// the machine), and decrypting one node's parameters (both Base64 layers, AES-256-CBC,
// padding, UTF-8).
#include "utils/FileUtils.h"
#include "utils/NodeCipher.h"

#include "tarnfly/Settings.h"

#include "NodeSealer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <vector>

namespace {

// Sealed as the node service does (tests/support, against OpenSSL), under the key the
// decryption below uses.
QByteArray sealed(const QByteArray &plain)
{
    const auto &s = tarnfly::Settings::current();
    return testsupport::NodeSealer{s.nodeKey.toUtf8(), s.nodeIv.toUtf8()}.seal(plain);
}

// Takes the vector by value so sorting leaves the caller's copy alone; with the seven runs used
// here it returns v[3], the fourth smallest, which matches the ts[3] the Python peer prints.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.acl"));
    // Only whole 27-byte lines are written, so the file stops at the first line end at or past
    // kSize: 2485514 lines, 67108878 bytes, 14 over 64 MiB, which is why megabytes is read back
    // from the file.
    constexpr qint64 kSize = 64 * 1024 * 1024;
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        QByteArray line = "(^|\\.)example-0000000.com$\n";
        for (qint64 written = 0; written < kSize; written += line.size()) {
            // Puts the line's byte offset in hex, padded to 7 digits, over the zeros at index 14,
            // so every line differs; offsets stay below 0x4000000, so 7 digits always suffice.
            const QByteArray n = QByteArray::number(written, 16).rightJustified(7, '0');
            std::copy(n.begin(), n.end(), line.begin() + 14);
            f.write(line);
        }
    }
    const double megabytes = double(QFile(path).size()) / (1024 * 1024);

    std::vector<double> ours;
    QString crc;
    // The file was just written, so the runs read from the page cache and time the checksum rather
    // than the disk.
    for (int run = 0; run < 7; ++run) {
        QElapsedTimer t;
        t.start();
        crc = FileUtils::crc32(path).value();
        ours.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    out << "rule file CRC-32, " << QString::number(megabytes, 'f', 1) << " MiB, warm cache, median of 7: "
        << QString::number(median(ours), 'f', 1) << " ms = " << QString::number(megabytes / (median(ours) / 1000), 'f', 0)
        << " MiB/s (crc " << crc << ")\n";

    QProcess python;
    // The script repeats the run seven times in 64 KiB reads, sorts the times and prints the
    // median in ms and the CRC in hex, separated by one space.
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys,time,zlib\n"
                                 "ts=[]\n"
                                 "for _ in range(7):\n"
                                 "  t=time.perf_counter(); c=0\n"
                                 "  with open(sys.argv[1],'rb') as f:\n"
                                 "    for b in iter(lambda: f.read(65536), b''): c=zlib.crc32(b,c)\n"
                                 "  ts.append((time.perf_counter()-t)*1000)\n"
                                 "ts.sort(); print('%.1f %x' % (ts[3], c))\n"),
                  path});
    // A missing python3 fails to start, so waitForFinished returns false and the else branch
    // reports it; a nonzero exit goes there too.
    if (python.waitForFinished(120000) && python.exitCode() == 0) {
        const QStringList parts = QString::fromUtf8(python.readAllStandardOutput()).trimmed().split(QLatin1Char(' '));
        const double ms = parts.value(0).toDouble();
        out << "peer: python3 zlib.crc32 in 64 KiB chunks, same file, median of 7: " << parts.value(0) << " ms = "
            << QString::number(megabytes / (ms / 1000), 'f', 0) << " MiB/s (crc " << parts.value(1) << ")\n";
    } else {
        out << "peer: python3 not available\n";
    }

    const QString answer = QString::fromLatin1(sealed(
        R"({"hostname":"127.0.2.1","port":8381,"password":"tokyo-1-pass","method":"aes-256-cfb","protocol":"auth_aes128_md5","obfs":"tls1.2_ticket_auth"})"));
    constexpr int kRounds = 100000;
    QElapsedTimer t;
    t.start();
    int ok = 0;
    for (int i = 0; i < kRounds; ++i)
        ok += NodeCipher::decryptAes256Cbc(answer).ok() ? 1 : 0;
    // Total nanoseconds over 1e3 and rounds gives microseconds per call: 250 ms in all makes 2.50
    // us.
    const double us = double(t.nsecsElapsed()) / 1e3 / kRounds;
    out << "node parameters decrypted (" << answer.size() << " characters): " << QString::number(us, 'f', 2)
        << " us each over " << kRounds << " rounds (" << ok << " ok)\n";
    // Only the decryption count sets the exit status; the CRC timings and the Python peer never
    // make the benchmark fail.
    return ok == kRounds ? 0 : 1;
}
