#pragma once

#include <QString>

namespace provider {

// Debian's ss-server (shadowsocks-libev) serving one node on its loopback address, so the
// stand-in's nodes carry traffic for real. The process is the stand-in's child: it goes
// when the stand-in exits, and also when the stand-in is killed (the kernel sends it
// SIGKILL as its parent dies).

// The ss-server program, or empty when it is not installed.
QString ssServerProgram();

// Starts ss-server on address:port (TCP and UDP) with the node's cipher and password, and
// waits until it listens. `preferredPort` is taken when it is free on that address,
// otherwise a port the system hands out. Returns the port it listens on, or 0 with
// `error` set. The password goes to ss-server in a 0600 file, never on a command line.
quint16 startSsServer(const QString &program, const QString &address, quint16 preferredPort, const QString &method,
                      const QString &password, QString *error);

// tarnfly-ssr-node (built beside the stand-in) serves the nodes whose protocol or obfs
// ss-server does not speak. Empty when it is not there.
QString ssrNodeProgram();

// Starts tarnfly-ssr-node on address:port with the node's parameters (a JSON object:
// method, password, protocol, protocol_param, obfs, obfs_param), as startSsServer does
// (same port choice, same waiting, same end with the stand-in).
quint16 startSsrNode(const QString &program, const QString &address, quint16 preferredPort,
                     const QByteArray &parameters, QString *error);

} // namespace provider
