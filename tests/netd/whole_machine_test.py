#!/usr/bin/env python3
"""Whole-machine routing end to end, in network namespaces the test makes itself.

"internet" namespace: Debian's ss-server (the node) at 198.18.0.1:8388, an HTTP server on
every address (198.19.0.80 and 2001:db8:9::80 play the internet, 198.18.0.1 is the node's
own address) and a DNS server at 198.19.0.53 (UDP and TCP), reached over a veth pair; a
second veth plays the local network (192.168.77.0/24).
"user machine" namespace: the tunnel, run as an ordinary user (nobody) in a control group
of its own, and the privileged helper tarnfly-netd, started by a private system bus on the
first call, with a real polkit whose rules the test writes.

Needs root. Every program it needs and misses fails the test with the package to install
(scripts/install-deps.sh installs them all). Leaves nothing behind: namespaces, bus,
polkit, control groups and folders go at the end.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

BIN = os.environ.get("TARNFLY_BIN_DIR", "")
NETD_SRC = os.environ.get("TARNFLY_NETD_DIR", "")
GUARD = 30  # seconds: a hang guard only, never a timing assertion

NODE = "198.18.0.1"
USER = "198.18.0.2"
WEB = "198.19.0.80"
DNS = "198.19.0.53"
WEB6 = "2001:db8:9::80"
LAN_SERVER = "192.168.77.1"
LAN_USER = "192.168.77.2"
NOBODY = 65534

PACKAGES = {
    "ss-server": "shadowsocks-libev", "dbus-daemon": "dbus-daemon", "tcpdump": "tcpdump", "dig": "dnsutils",
    "curl": "curl", "nft": "nftables", "ip": "iproute2", "nsenter": "util-linux", "setpriv": "util-linux",
    "unshare": "util-linux", "gdbus": "libglib2.0-bin",
}


def program(name):
    found = shutil.which(name) or next((p for p in (f"/usr/sbin/{name}", f"/sbin/{name}") if os.access(p, os.X_OK)), None)
    if not found:
        raise AssertionError(f"{name} is missing: install the Debian package {PACKAGES.get(name, name)} "
                             "(scripts/install-deps.sh)")
    return found


def polkitd():
    path = "/usr/lib/polkit-1/polkitd"
    if not os.access(path, os.X_OK):
        raise AssertionError("polkitd is missing: install the Debian package polkitd (scripts/install-deps.sh)")
    return path


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def until(check, guard=GUARD, step=0.05):
    end = time.monotonic() + guard
    while True:
        value = check()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


def run(argv, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.STDOUT)
    kw.setdefault("text", True)
    kw.setdefault("timeout", GUARD)
    return subprocess.run(argv, **kw)


def cgroup2_mount():
    """Where the cgroup2 hierarchy is mounted under /sys/fs/cgroup (the helper and nft look there)."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            if right.split(" ")[0] == "cgroup2":
                point = left.split(" ")[4]
                if point == "/sys/fs/cgroup" or point.startswith("/sys/fs/cgroup/"):
                    return point
    raise AssertionError("no cgroup2 hierarchy is mounted under /sys/fs/cgroup: whole-machine routing exempts "
                         "the tunnel by its control group")


# The servers of the "internet": each logs the peer of every request, one line each.
SERVERS = textwrap.dedent(r'''
    import socket, struct, sys, threading
    log = open(sys.argv[1], "a", buffering=1)
    def note(kind, peer): log.write(f"{kind} {peer[0]}\n")
    def http(family, address):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6: s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((address, 80)); s.listen(64)
        while True:
            c, peer = s.accept()
            threading.Thread(target=serve, args=(c, peer), daemon=True).start()
    def serve(c, peer):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                d = c.recv(4096)
                if not d: return
                head += d
            note("http", peer)
            path = head.split(b" ")[1].decode()
            size = int(path.split("=")[1]) if path.startswith("/bulk?n=") else 0
            body = b"hello from the internet\n" if size == 0 else None
            length = len(body) if body is not None else size
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % length)
            if body is not None: c.sendall(body)
            else:
                chunk = b"x" * 65536
                while size > 0:
                    n = min(size, len(chunk)); c.sendall(chunk[:n]); size -= n
        finally:
            c.close()
    def answer(query):
        qid = query[:2]; at = 12; labels = []
        while query[at]:
            labels.append(query[at+1:at+1+query[at]].decode()); at += 1 + query[at]
        question = query[12:at+5]
        name = ".".join(labels).lower()
        if name in ("web.example", "bypassed.example"):
            rr = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton("198.19.0.80")
            return qid + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + question + rr
        return qid + b"\x81\x83\x00\x01\x00\x00\x00\x00\x00\x00" + question
    def dns_udp():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("198.19.0.53", 53))
        while True:
            q, peer = s.recvfrom(4096); note("dns-udp", peer); s.sendto(answer(q), peer)
    def dns_tcp():
        s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("198.19.0.53", 53)); s.listen(16)
        while True:
            c, peer = s.accept(); note("dns-tcp", peer)
            try:
                n = struct.unpack("!H", c.recv(2))[0]; q = b""
                while len(q) < n: q += c.recv(n - len(q))
                a = answer(q); c.sendall(struct.pack("!H", len(a)) + a)
            finally: c.close()
    for target in (lambda: http(socket.AF_INET, "0.0.0.0"), lambda: http(socket.AF_INET6, "::"), dns_udp, dns_tcp):
        threading.Thread(target=target, daemon=True).start()
    print("serving", flush=True)
    threading.Event().wait()
''')


class World:
    """The two namespaces, the internet's servers, the node, the private bus and polkit."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tarnfly-wm-")
        os.chmod(self.dir, 0o755)
        self.tag = str(os.getpid())
        self.inet, self.user = f"tfw-i-{self.tag}", f"tfw-u-{self.tag}"
        self.procs = []
        self.cgroups = []
        self.serial = 0
        self.ip = program("ip")
        self.nsenter = program("nsenter")

    def ns(self, name, *argv):
        return [self.nsenter, f"--net=/var/run/netns/{name}", *argv]

    def sh(self, name, *argv):
        r = run(self.ns(name, *argv))
        if r.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} in {name}: {r.stdout}")
        return r.stdout

    def spawn(self, argv, log, env=None, **kw):
        with open(log, "a") as out:
            p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env, **kw)
        self.procs.append(p)
        return p

    def build(self):
        for name in (self.inet, self.user):
            r = run([self.ip, "netns", "add", name])
            assert r.returncode == 0, r.stdout
        self.sh(self.inet, self.ip, "link", "add", "wi", "type", "veth", "peer", "name", "wu", "netns", self.user)
        self.sh(self.inet, self.ip, "link", "add", "lani", "type", "veth", "peer", "name", "lanu", "netns", self.user)
        i, u = self.inet, self.user
        for ns, cmds in ((i, [["addr", "add", "198.18.0.1/30", "dev", "wi"],
                               ["-6", "addr", "add", "2001:db8:7::1/64", "dev", "wi", "nodad"],
                               ["addr", "add", "192.168.77.1/24", "dev", "lani"],
                               ["addr", "add", "198.19.0.80/32", "dev", "lo"], ["addr", "add", "198.19.0.53/32", "dev", "lo"],
                               ["-6", "addr", "add", "2001:db8:9::80/128", "dev", "lo"],
                               ["link", "set", "lo", "up"], ["link", "set", "wi", "up"], ["link", "set", "lani", "up"]]),
                         (u, [["addr", "add", "198.18.0.2/30", "dev", "wu"],
                              ["-6", "addr", "add", "2001:db8:7::2/64", "dev", "wu", "nodad"],
                              ["addr", "add", "192.168.77.2/24", "dev", "lanu"],
                              ["link", "set", "lo", "up"], ["link", "set", "wu", "up"], ["link", "set", "lanu", "up"],
                              ["route", "add", "default", "via", "198.18.0.1"],
                              ["-6", "route", "add", "default", "via", "2001:db8:7::1"]])):
            for c in cmds:
                self.sh(ns, self.ip, *c)
        # The internet's servers and the node.
        self.server_log = f"{self.dir}/servers.log"
        open(self.server_log, "w").close()
        script = f"{self.dir}/servers.py"
        with open(script, "w") as f:
            f.write(SERVERS)
        out = f"{self.dir}/servers.out"
        self.spawn(self.ns(self.inet, sys.executable, script, self.server_log), out)
        assert until(lambda: "serving" in read(out)), read(out)
        self.ss_log = f"{self.dir}/ss-server.log"
        self.spawn(self.ns(self.inet, program("ss-server"), "-s", NODE, "-p", "8388", "-k", "pass", "-m", "aes-256-cfb",
                           "-u", "-v"), self.ss_log)
        assert until(lambda: "tcp server listening" in read(self.ss_log)), read(self.ss_log)
        self.start_bus()
        self.start_polkit()

    def start_bus(self):
        bus = f"{self.dir}/bus"
        for d in ("services", "system.d"):
            os.makedirs(f"{bus}/{d}")
        conf = read("/usr/share/dbus-1/system.conf")
        for drop in ("<user>messagebus</user>", "<fork/>", "<pidfile>/run/dbus/pid</pidfile>", "<syslog/>",
                     "<standard_system_servicedirs/>",
                     "<servicehelper>/usr/lib/dbus-1.0/dbus-daemon-launch-helper</servicehelper>"):
            conf = conf.replace(drop, "")
        conf = conf.replace("<listen>unix:path=/run/dbus/system_bus_socket</listen>",
                            f"<listen>unix:path={bus}/system_bus_socket</listen>")
        conf = re.sub(r"<includedir>[^<]*</includedir>|<include [^>]*>[^<]*</include>|<include>[^<]*</include>", "", conf)
        # The services' own policy files come after the stock policy, as on a real system.
        conf = conf.replace("</busconfig>", f"<servicedir>{bus}/services</servicedir>"
                                            f"<includedir>{bus}/system.d</includedir></busconfig>")
        with open(f"{bus}/system.conf", "w") as f:
            f.write(conf)
        shutil.copy(f"{NETD_SRC}/io.tarnfly.speed.Netd.conf", f"{bus}/system.d/")
        shutil.copy("/usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf", f"{bus}/system.d/")
        self.helper_log = f"{self.dir}/netd.log"
        with open(f"{bus}/services/io.tarnfly.speed.Netd.service", "w") as f:
            f.write(f"[D-BUS Service]\nName=io.tarnfly.speed.Netd\nExec={BIN}/tarnfly-netd\nUser=root\n")
        self.address = f"unix:path={bus}/system_bus_socket"
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:abort_on_error=1")
        # In the user machine's namespace, so the helper it starts changes that namespace.
        self.spawn(self.ns(self.user, program("dbus-daemon"), f"--config-file={bus}/system.conf", "--nofork",
                           "--nopidfile", "--nosyslog"), self.helper_log, env=env)
        assert until(lambda: os.path.exists(f"{bus}/system_bus_socket")), read(self.helper_log)

    def start_polkit(self):
        pk = f"{self.dir}/polkit"
        for d in ("actions", "rules", "etc-rules"):
            os.makedirs(f"{pk}/{d}")
            os.chmod(f"{pk}/{d}", 0o755)
        shutil.copy(f"{NETD_SRC}/io.tarnfly.speed.netd.policy", f"{pk}/actions/")
        os.chmod(f"{pk}/actions/io.tarnfly.speed.netd.policy", 0o644)
        self.rules = f"{pk}/rules/50-tarnfly-test.rules"
        self.answer("YES")
        script = (f"mount --bind {pk}/actions /usr/share/polkit-1/actions && "
                  f"mount --bind {pk}/rules /usr/share/polkit-1/rules.d && "
                  f"mount --bind {pk}/etc-rules /etc/polkit-1/rules.d && exec {polkitd()} --no-debug")
        self.polkit_log = f"{pk}/polkitd.log"
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        # The root of a chroot is no mount point, so its propagation cannot be changed there;
        # the namespace the chroot was made in keeps its mounts to itself already.
        private = subprocess.run([program("unshare"), "--mount", "--propagation", "private", "true"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        self.spawn([program("unshare"), "--mount", "--propagation", "private" if private else "unchanged", "sh", "-c",
                    script], self.polkit_log, env=env)
        assert until(lambda: self.bus_has("org.freedesktop.PolicyKit1")), read(self.polkit_log)

    def answer(self, result):
        """polkit's answer to the tunnel's user for the helper's action: YES, NO or AUTH_ADMIN."""
        with open(self.rules, "w") as f:
            f.write('polkit.addRule(function(action, subject) {\n'
                    '  if (action.id == "io.tarnfly.speed.netd.route" && subject.user == "nobody")\n'
                    f'    return polkit.Result.{result};\n'
                    '});\n')
        os.chmod(self.rules, 0o644)
        time.sleep(0.3)  # polkitd reloads on the file's change notice

    def bus_has(self, name):
        r = run([program("gdbus"), "call", "--address", self.address, "--dest", "org.freedesktop.DBus",
                 "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name])
        return "true" in r.stdout

    def helper_pid(self):
        r = run([program("gdbus"), "call", "--address", self.address, "--dest", "org.freedesktop.DBus",
                 "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                 "io.tarnfly.speed.Netd"])
        return int(r.stdout.strip().strip("(),").split()[-1]) if r.returncode == 0 else None

    def table(self):
        r = run(self.ns(self.user, program("nft"), "list", "table", "inet", "tarnfly"))
        return r.stdout if r.returncode == 0 else ""

    def tunnel(self, kill_switch=False, acl="[proxy_all]\n", own_cgroup=True, extra=""):
        self.serial += 1
        c = f"{self.dir}/container-{self.serial}"
        os.makedirs(c)
        config = {"password": "pass", "method": "aes-256-cfb", "protocol": "origin", "protocol_param": "",
                  "obfs": "plain", "obfs_param": "", "udp": "true", "idle_timeout": 30, "connect_timeout": 6,
                  "udp_timeout": 6,
                  "client_settings": {"server": NODE, "server_port": 8388, "listen_address": "127.0.0.1",
                                      "listen_port": 0, "bind_ifaddress": "", "acl_file": "/nowhere/app.acl",
                                      "log_file": "", "stat_address": ""},
                  "mode": "tcp_and_udp", "local_addr": "127.0.0.1", "local_port": "0", "acl_file": f"{c}/ssr.acl"}
        with open(f"{c}/ssr.json", "w") as f:
            json.dump(config, f)
        with open(f"{c}/ssr.acl", "w") as f:
            f.write(acl)
        with open(f"{c}/whole-machine", "w") as f:
            f.write("on\n" + ("kill_switch on\n" if kill_switch else "") + f"dns {DNS}:53\n" + extra)
        for name in os.listdir(c):
            os.chown(f"{c}/{name}", NOBODY, NOBODY)
        os.chown(c, NOBODY, NOBODY)
        join = ""
        if own_cgroup:
            group = f"{cgroup2_mount()}/tarnfly-test-{self.tag}-{self.serial}"
            os.mkdir(group)
            self.cgroups.append(group)
            join = f"echo $$ > {group}/cgroup.procs && "
        argv = [*self.ns(self.user, program("setpriv"), f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                         f"{BIN}/tarnfly-tunnel", c)]
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address,
                   ASAN_OPTIONS="detect_leaks=0:abort_on_error=1")
        log = f"{c}.log"
        p = self.spawn(["sh", "-c", join + 'exec "$@"', "sh", *argv], log, env=env)
        until(lambda: p.poll() is not None or os.path.exists(f"{c}/tunnel.ready"), step=0.01)
        return p, log

    def curl(self, url, *extra):
        """A program that ignores proxy settings: plain curl, no proxy variables."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        return run(self.ns(self.user, program("curl"), "-sS", "--noproxy", "*", "--max-time", "15", *extra, url), env=env)

    def peers(self, kind):
        return [l.split()[1] for l in read(self.server_log).splitlines() if l.startswith(kind + " ")]

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=GUARD)
            except subprocess.TimeoutExpired:
                pass
        for name in (self.user, self.inet):
            run([self.ip, "netns", "del", name])
        for group in self.cgroups:
            until(lambda: run(["rmdir", group]).returncode == 0 or not os.path.exists(group), guard=5)
        shutil.rmtree(self.dir, ignore_errors=True)


class WholeMachineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise AssertionError("whole-machine routing tests need root (namespaces, firewall, a private system bus)")
        for name in PACKAGES:
            program(name)
        polkitd()
        cgroup2_mount()
        cls.w = World()
        try:
            cls.w.build()
        except BaseException:
            cls.w.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.w.close()

    def setUp(self):
        self.w.answer("YES")
        self.tunnels = []

    def tearDown(self):
        for p in self.tunnels:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=GUARD)
                except subprocess.TimeoutExpired:
                    p.kill()
        # Whatever a test left (a kill switch's block) goes before the next one.
        self.release()
        until(lambda: not self.w.table(), guard=10)

    def release(self):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.w.address, ASAN_OPTIONS="detect_leaks=0:abort_on_error=1")
        return run(self.w.ns(self.w.user, program("setpriv"), f"--reuid={NOBODY}", f"--regid={NOBODY}",
                             "--clear-groups", f"{BIN}/tarnfly-tunnel", "--release-routing"), env=env)

    def up(self, **kw):
        p, log = self.w.tunnel(**kw)
        self.tunnels.append(p)
        self.assertIsNone(p.poll(), read(log) + read(self.w.helper_log))
        self.assertIn("whole-machine routing up", read(log))
        return p, log

    def capture(self):
        pcap = f"{self.w.dir}/capture-{time.monotonic_ns()}.pcap"
        p = self.w.spawn(self.w.ns(self.w.inet, program("tcpdump"), "-i", "wi", "-n", "-U", "--immediate-mode", "-Z", "root", "-w", pcap, "ip or ip6"),
                         pcap + ".log")
        self.assertTrue(until(lambda: "listening on" in read(pcap + ".log")), read(pcap + ".log"))
        return p, pcap

    def captured(self, p, pcap):
        time.sleep(0.3)
        p.send_signal(signal.SIGINT)
        p.wait(timeout=GUARD)
        r = run([program("tcpdump"), "-n", "-r", pcap])
        self.last_capture = r.stdout + read(pcap + ".log")
        return [l for l in r.stdout.splitlines() if " IP" in l]

    def test_polkit_decides_before_any_change(self):
        # (polkit's answer, what the tunnel must say)
        cases = [("NO", "not allowed to change the machine's routing"),
                 ("AUTH_ADMIN", "authentication is needed and no authentication agent answered")]
        for answer, reason in cases:
            with self.subTest(answer=answer):
                self.w.answer(answer)
                p, log = self.w.tunnel()
                self.assertIsNotNone(until(lambda: p.poll()), "the tunnel went on without routing")
                self.assertNotEqual(p.returncode, 0)
                self.assertIn(reason, read(log))
                self.assertEqual(self.w.table(), "", "the firewall changed before polkit said yes")
        self.w.answer("YES")
        self.up()
        self.assertIn("chain divert", self.w.table())

    def test_caller_sharing_its_control_group_is_refused(self):
        # The root group holds every process of the machine here: all of them would go around.
        p, log = self.w.tunnel(own_cgroup=False)
        self.assertIsNotNone(until(lambda: p.poll()))
        self.assertIn("control group", read(log))
        self.assertEqual(self.w.table(), "")

    def test_programs_ignoring_proxies_go_through_the_node_and_nothing_else_leaves(self):
        self.up()
        cap, pcap = self.capture()
        before = len(self.w.peers("http"))
        r = self.w.curl(f"http://{WEB}/")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("hello from the internet", r.stdout)
        # The web server was reached from the node's side, not from the user's machine.
        self.assertEqual(self.w.peers("http")[before:], [WEB])
        # A UDP DNS query to a server of the internet: answered, through the node (DNS over TCP).
        udp_before, tcp_before = len(self.w.peers("dns-udp")), len(self.w.peers("dns-tcp"))
        r = run(self.w.ns(self.w.user, program("dig"), "+notcp", "+tries=1", "+time=10", f"@{DNS}", "web.example", "A"))
        self.assertIn(WEB, r.stdout)
        self.assertEqual(self.w.peers("dns-udp")[udp_before:], [])
        self.assertEqual(self.w.peers("dns-tcp")[tcp_before:], [DNS])
        # A query to the local network's DNS server is captured too.
        r = run(self.w.ns(self.w.user, program("dig"), "+notcp", "+tries=1", "+time=10", f"@{LAN_SERVER}", "web.example"))
        self.assertIn(WEB, r.stdout)
        # Other UDP is refused, not leaked.
        # Other UDP is refused on the machine itself (the firewall's reject), never sent.
        r = run(self.w.ns(self.w.user, sys.executable, "-c", "import socket\ntry:\n"
                          " socket.socket(2, 2).sendto(b'x', ('198.19.0.80', 9999)); print('sent')\n"
                          "except PermissionError:\n print('refused')"))
        self.assertEqual(r.stdout.strip(), "refused")
        lines = self.captured(cap, pcap)
        self.assertTrue(lines, "nothing crossed the wire at all: " + self.last_capture)
        strays = [l for l in lines if not (f"{USER}.8388 >" in l or f"> {NODE}.8388:" in l or f"{NODE}.8388 >" in l)
                  or ("ip6" in l.lower() and "fe80" not in l)]
        strays = [l for l in strays if "ICMP6" not in l or WEB6 in l]
        self.assertEqual(strays, [], "traffic beside the node's crossed the wire")

    def test_names_reach_the_tunnel_and_its_own_connections_go_direct(self):
        # Smart mode: the rule file bypasses a name. Only the DNS answer through the node can
        # tell the tunnel which name the program's address stands for; its direct connection
        # then leaves unredirected (no loop) and reaches the server from the user's machine.
        _, log = self.up(acl="[proxy_all]\n[bypass_list]\n(^|\\.)bypassed\\.example$\n")
        r = run(self.w.ns(self.w.user, program("dig"), "+notcp", "+tries=1", "+time=10", f"@{DNS}", "bypassed.example"))
        self.assertIn(WEB, r.stdout)
        before = len(self.w.peers("http"))
        r = self.w.curl(f"http://{WEB}/")
        self.assertEqual(r.returncode, 0, r.stdout + read(log) + self.w.table())
        self.assertEqual(self.w.peers("http")[before:], [USER])

    def test_ipv6_is_refused_while_up(self):
        self.up()
        cap, pcap = self.capture()
        r = self.w.curl(f"http://[{WEB6}]/", "-6")
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertNotIn(WEB6.split("::")[0], " ".join(self.w.peers("http")))
        lines = self.captured(cap, pcap)
        self.assertEqual([l for l in lines if WEB6 in l], [])

    def test_local_network_and_node_address_go_direct(self):
        self.up()
        # (URL, the peer the server must see): the LAN directly, the node's own address too,
        # never looped into the tunnel.
        for url, peer in ((f"http://{LAN_SERVER}/", LAN_USER), (f"http://{NODE}/", USER)):
            with self.subTest(url=url):
                before = len(self.w.peers("http"))
                r = self.w.curl(url)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual(self.w.peers("http")[before:], [peer])

    def test_tunnel_killed_takes_routing_down(self):
        p, _ = self.up()
        self.assertTrue(self.w.table())
        p.kill()
        p.wait()
        self.assertTrue(until(lambda: not self.w.table()), "routing stayed after the tunnel died")
        before = len(self.w.peers("http"))
        r = self.w.curl(f"http://{WEB}/")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.w.peers("http")[before:], [USER])

    def test_kill_switch_blocks_after_the_tunnel_dies_until_released(self):
        p, _ = self.up(kill_switch=True)
        p.kill()
        p.wait()
        self.assertTrue(until(lambda: "chain kill_switch" in self.w.table()), self.w.table())
        before = len(self.w.peers("http"))
        r = self.w.curl(f"http://{WEB}/")
        self.assertNotEqual(r.returncode, 0, "the internet was reachable with the kill switch on")
        r = run(self.w.ns(self.w.user, program("dig"), "+notcp", "+tries=1", "+time=3", f"@{DNS}", "web.example"))
        self.assertNotIn(WEB, r.stdout)
        self.assertEqual(self.w.peers("http")[before:], [])
        # The local network and the node stay reachable.
        self.assertEqual(self.w.curl(f"http://{LAN_SERVER}/").returncode, 0)
        self.assertEqual(self.w.curl(f"http://{NODE}/").returncode, 0)
        # The user's "disconnect".
        r = self.release()
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertTrue(until(lambda: not self.w.table()))
        self.assertEqual(self.w.curl(f"http://{WEB}/").returncode, 0)

    def test_sigterm_takes_routing_down(self):
        p, _ = self.up(kill_switch=True)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=GUARD), 0)
        self.assertEqual(self.w.table(), "", "a clean stop (the user's disconnect) left routing or a block behind")

    def test_helper_restarted(self):
        # The helper killed while routing is up: nobody watches the tunnel any more. Its next
        # start (bus activation) clears what it left; a tunnel then gets routing again.
        p, _ = self.up()
        helper = self.w.helper_pid()
        self.assertIsNotNone(helper)
        os.kill(helper, signal.SIGKILL)
        self.assertTrue(until(lambda: not self.w.bus_has("io.tarnfly.speed.Netd")))
        self.assertIn("chain divert", self.w.table())
        r = run([program("gdbus"), "introspect", "--address", self.w.address, "--dest", "io.tarnfly.speed.Netd",
                 "--object-path", "/io/tarnfly/speed/Netd"])
        self.assertEqual(r.returncode, 0, r.stdout + read(self.w.helper_log))
        self.assertTrue(until(lambda: not self.w.table()), "the restarted helper left the earlier run's table")
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=GUARD)
        self.up()
        r = self.w.curl(f"http://{WEB}/")
        self.assertEqual(r.returncode, 0, r.stdout)
        # Stopped with SIGTERM while routing is up: it takes routing down on its way out.
        os.kill(self.w.helper_pid(), signal.SIGTERM)
        self.assertTrue(until(lambda: not self.w.table()))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
