"""The shop page's world for its tests: a real mosquitto, a real vault
(a bare Git repository behind git daemon on loopback), the built
veldar-shop on free loopback ports, users made with its own adduser, and
Debian's chromium headless through chromium-driver. Every wait polls with
a bound; every process and folder goes at the end."""

import http.client
import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.parse

SHOP = os.environ.get("VELDAR_SHOP_BINARY", "")
VELDAR = os.environ.get("VELDAR_BINARY", "")
NCSIM = os.environ.get("NCSIM_BINARY", "")
SOURCE = os.environ.get("VELDAR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
MOSQUITTO = "/usr/sbin/mosquitto"

PASSWORDS = {"anna": "anna's secret 1", "ben": "ben's secret 2"}


def within(seconds, cond, step=0.05):
    end = time.monotonic() + seconds
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            return value
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def git(cwd, *args, env=None, check=True, input=None):
    e = dict(os.environ)
    e.update({"GIT_CONFIG_NOSYSTEM": "1", "HOME": cwd if os.path.isdir(cwd) else "/tmp",
              "GIT_TERMINAL_PROMPT": "0"})
    if env:
        e.update(env)
    r = subprocess.run(["git", "-C", cwd] + list(args), capture_output=True, env=e, input=input)
    if check and r.returncode != 0:
        raise RuntimeError("git %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
    return r.stdout.decode(errors="replace")


AUDIT_HEADER = ("kind\tstart\tend\tnc\tnc_name\tcom\tpart\tfile\tsize\tsha256\tbytes\txoffs\tlongest_hold_ms\t"
                "check\tcompare\toutcome\trevision\r\n")


def audit_line(kind, start, end, nc, nc_name, part, file, sha, outcome, revision):
    return "\t".join([kind, start, end, str(nc), nc_name, "1", part, file, "100", sha, "100", "0", "0", "0", "",
                      outcome, revision]) + "\r\n"


def who(name, when):
    return {"GIT_AUTHOR_NAME": name, "GIT_AUTHOR_EMAIL": name.lower() + "@shop.example",
            "GIT_COMMITTER_NAME": name, "GIT_COMMITTER_EMAIL": name.lower() + "@shop.example",
            "GIT_AUTHOR_DATE": when, "GIT_COMMITTER_DATE": when}


PROGRAM_V1 = "%\r\nO1011 (CLAMP-ARM)\r\nN10 G21 G90\r\nN20 G00 X0 Y0\r\nN30 M30\r\n%\r\n"
PROGRAM_V2 = "%\r\nO1011 (CLAMP-ARM)\r\nN10 G21 G90\r\nN20 G00 X5 Y0\r\nN30 M30\r\n%\r\n"
RECEIVED = "%\r\nO1011 (CLAMP-ARM)\r\nN10 G21 G90\r\nN20 G00 X7 Y2\r\nN25 G01 Z-1\r\nN30 M30\r\n%\r\n"
EVIL = "<img src=x onerror=alert(1)>'\"&..nc"


class Vault:
    """The central bare repository: two revisions of mills/o1011.nc on main
    (the first released), a reception from hall-1's MILL-A, and its audit."""

    def __init__(self, root):
        self.root = root
        self.bare = os.path.join(root, "repos", "vault.git")
        os.makedirs(os.path.dirname(self.bare))
        git(root, "init", "--quiet", "--bare", "-b", "main", self.bare)
        work = os.path.join(root, "work")
        git(root, "init", "--quiet", "-b", "main", work)
        os.makedirs(os.path.join(work, "mills"))
        self.write(work, "mills/o1011.nc", PROGRAM_V1)
        self.write(work, "lathe/o2000.nc", "%\r\nO2000\r\nN10 M30\r\n%\r\n")
        git(work, "add", "-A")
        git(work, "commit", "--quiet", "-m", "first bracket", env=who("Otto", "2026-12-01T08:00:00"))
        self.v1 = git(work, "rev-parse", "HEAD").strip()
        git(work, "branch", "release")
        self.write(work, "mills/o1011.nc", PROGRAM_V2)
        git(work, "commit", "--quiet", "-am", "X5 for the new clamp", env=who("Otto", "2026-12-02T08:00:00"))
        self.v2 = git(work, "rev-parse", "HEAD").strip()
        # hall-1's reception and audit, on branches of their own.
        git(work, "checkout", "--quiet", "--orphan", "received/hall-1")
        git(work, "rm", "-rf", "--quiet", ".")
        self.write(work, "hall-1/nc2/" + EVIL, "%\r\nO9\r\nM30\r\n%\r\n")
        git(work, "add", "-A")
        git(work, "commit", "--quiet", "-m", "Received <script>alert(2)</script> from MILL-B",
            env=who("MILL-B", "2026-12-02T09:00:00"))
        self.evil_reception = git(work, "rev-parse", "HEAD").strip()
        self.write(work, "hall-1/nc1/o1011.nc", RECEIVED)
        git(work, "add", "-A")
        git(work, "commit", "--quiet", "-m", "Received o1011.nc from MILL-A", env=who("MILL-A", "2026-12-03T09:00:00"))
        self.reception = git(work, "rev-parse", "HEAD").strip()
        git(work, "checkout", "--quiet", "--orphan", "audit/hall-1")
        git(work, "rm", "-rf", "--quiet", ".")
        lines = AUDIT_HEADER
        lines += audit_line("send", "2026-12-01 10:00:00", "2026-12-01 10:00:05", 1, "MILL-A", "BRACKET",
                            "mills/o1011.nc", "a" * 64, "finished", self.v1)
        lines += audit_line("send", "2026-12-02 11:00:00", "2026-12-02 11:00:05", 2, "MILL-B", "LATHE-SHAFT",
                            "lathe/o2000.nc", "b" * 64, "line lost", self.v1)
        lines += audit_line("receive", "2026-12-03 09:00:00", "2026-12-03 09:00:09", 1, "MILL-A", "<b>O1011</b>",
                            "received/nc1/o1011.nc", "c" * 64, "finished", self.reception)
        self.write(work, "audit.txt", lines)
        git(work, "add", "-A")
        git(work, "commit", "--quiet", "-m", "audit: 3 records", env=who("hall-1", "2026-12-03T09:01:00"))
        git(work, "push", "--quiet", self.bare, "main", "release", "received/hall-1", "audit/hall-1")
        shutil.rmtree(work)
        self.daemon = None
        self.port = 0

    @staticmethod
    def write(work, path, text):
        full = os.path.join(work, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", newline="") as f:
            f.write(text)

    def serve(self, same_port=False):
        """git daemon on a loopback port; with same_port, the port it had."""
        for attempt in range(1 if same_port else 5):
            if not same_port:
                self.port = free_port()
            self.daemon = subprocess.Popen(
                ["git", "daemon", "--reuseaddr", "--export-all", "--enable=receive-pack", "--listen=127.0.0.1",
                 "--port=%d" % self.port, "--base-path=" + os.path.join(self.root, "repos"),
                 os.path.join(self.root, "repos")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if within(10, lambda: answers(self.port) or self.daemon.poll() is not None) and self.daemon.poll() is None:
                return
            self.daemon = None
        raise RuntimeError("git daemon would not start")

    def url(self):
        return "git://127.0.0.1:%d/vault.git" % self.port

    def stop(self):
        if self.daemon:
            self.daemon.terminate()
            self.daemon.wait()
            self.daemon = None

    def branch(self, name):
        return git(self.bare, "rev-parse", "--verify", "-q", name, check=False).strip()

    def show(self, rev_path):
        return git(self.bare, "show", rev_path)

    def log(self, branch, fmt="%an|%s"):
        return git(self.bare, "log", "--format=" + fmt, branch).splitlines()


class Broker:
    """mosquitto on a loopback port; with secure, TLS with a CA of the
    test's own and a password file (user "shop", password "broker pass 1")."""

    def __init__(self, root, secure=False):
        self.root = root
        self.proc = None
        self.port = 0
        self.secure = secure
        self.extra = ""
        if secure:
            d = os.path.join(root, "broker")
            os.makedirs(d)
            os.chmod(root, 0o711)  # run as root, mosquitto takes the user mosquitto
            os.chmod(d, 0o755)
            run = lambda *a: subprocess.run(list(a), check=True, capture_output=True)
            run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=shop test CA")
            run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1")
            with open(d + "/san.ext", "w") as f:
                f.write("subjectAltName=IP:127.0.0.1\n")
            run("openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/san.ext")
            run("mosquitto_passwd", "-c", "-b", d + "/passwd", "shop", "broker pass 1")
            for f in ("server.key", "server.pem", "ca.pem", "passwd"):
                os.chmod(os.path.join(d, f), 0o644)
            self.ca = d + "/ca.pem"
            self.extra = ("cafile %s/ca.pem\ncertfile %s/server.pem\nkeyfile %s/server.key\n"
                          "password_file %s/passwd\nallow_anonymous false\n" % (d, d, d, d))

    def start(self):
        for _ in range(5):
            self.port = free_port()
            conf = os.path.join(self.root, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write("listener %d 127.0.0.1\npersistence false\nmessage_size_limit 0\n%s" %
                        (self.port, self.extra or "allow_anonymous true\n"))
            self.proc = subprocess.Popen([MOSQUITTO, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if within(10, lambda: answers(self.port) or self.proc.poll() is not None) and self.proc.poll() is None:
                return
        raise RuntimeError("mosquitto would not start")

    def publish(self, topic, payload, retain=True):
        args = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-t", topic, "-q", "1"]
        if self.secure:
            args += ["--cafile", self.ca, "-u", "shop", "-P", "broker pass 1"]
        if retain:
            args.append("-r")
        if isinstance(payload, bytes):
            subprocess.run(args + ["-s"], input=payload, check=True)
        else:
            subprocess.run(args + ["-m", payload], check=True)

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait()
            self.proc = None


class Shop:
    """The built veldar-shop, plain HTTP on loopback, with its log."""

    def __init__(self, root, broker, vault, extra="", tls=True):
        self.root = root
        self.tls = tls
        self.cert = os.path.join(root, "cert.pem")
        if tls:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", os.path.join(root, "key.pem"), "-out", self.cert, "-days", "2",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                           check=True, capture_output=True)
            extra += "CERT=cert.pem\nKEY=key.pem\n"
        self.users = os.path.join(root, "users")
        for name, role in (("anna", "programmer"), ("ben", "viewer")):
            subprocess.run([SHOP, "adduser", self.users, name, role], input=(PASSWORDS[name] + "\n").encode(),
                           check=True, capture_output=True)
        self.port = 0
        self.proc = None
        self.killed = False
        self.exit_codes = []
        self.log = os.path.join(root, "shop.log")
        self.broker, self.vault, self.extra = broker, vault, extra

    def start(self):
        for _ in range(5):
            self.port = free_port()
            ini = os.path.join(self.root, "shop.ini")
            with open(ini, "w") as f:
                f.write("MQTT=127.0.0.1:%d\nVAULTREMOTE=%s\nVAULT=clone.git\nVAULTFETCH=2\nLISTEN=127.0.0.1:%d\n"
                        "USERS=users\n%s" % (self.broker.port, self.vault.url(), self.port, self.extra))
            with open(self.log, "ab") as log:
                self.proc = subprocess.Popen([SHOP, ini], stdout=log, stderr=subprocess.STDOUT)
            if within(10, lambda: answers(self.port) or self.proc.poll() is not None) and self.proc.poll() is None:
                return
        raise RuntimeError("veldar-shop would not start: " + self.logged())

    def logged(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self.killed = True
            self.exit_codes.append(self.proc.returncode)
            self.proc = None

    def url(self, path="/"):
        return "%s://127.0.0.1:%d%s" % ("https" if self.tls else "http", self.port, path)


class Http:
    """A plain HTTP client with its own cookies, no browser."""

    def __init__(self, port, cafile=None):
        self.port = port
        self.cafile = cafile
        self.cookies = {}

    def request(self, method, path, fields=None, headers=None):
        if self.cafile:
            context = ssl.create_default_context(cafile=self.cafile)
            c = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=30, context=context)
        else:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        h = dict(headers or {})
        if self.cookies:
            h["Cookie"] = "; ".join("%s=%s" % kv for kv in self.cookies.items())
        body = None
        if fields is not None:
            body = urllib.parse.urlencode(fields)
            h["Content-Type"] = "application/x-www-form-urlencoded"
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        text = r.read().decode(errors="replace")
        set_cookies = r.headers.get_all("Set-Cookie") or []
        for sc in set_cookies:
            name, _, rest = sc.partition("=")
            value = rest.split(";", 1)[0]
            if "Max-Age=0" in sc:
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = value
        c.close()
        return r.status, r.headers, text, set_cookies

    def login(self, name, password=None):
        status, _, page, _ = self.request("GET", "/login")
        token = re.search(r'name="csrf" value="([0-9a-f]+)"', page).group(1)
        return self.request("POST", "/login", {"csrf": token, "user": name,
                                               "password": PASSWORDS[name] if password is None else password})

    def csrf(self):
        _, _, page, _ = self.request("GET", "/machines")
        m = re.search(r'name="csrf" value="([0-9a-f]+)"', page)
        return m.group(1) if m else ""


class Station:
    """The built station in tmux on a copy of the example workshop, NC2
    (MILL-B) on a pty played by ncsim, publishing as hall-2; with a vault
    URL, serving from its own clone of it."""

    def __init__(self, root, broker, vault_url=None, name="hall-2"):
        self.root = root
        self.dir = os.path.join(root, "station")
        shutil.copytree(os.path.join(SOURCE, "examples", "shop"), self.dir)
        extra = "\nMQTT=127.0.0.1:%d\nSTATION=%s\n" % (broker.port, name)
        if vault_url:
            # Set up as a station is: its clone made before its first start,
            # so that the first catalogue holds the released programs.
            git(self.dir, "clone", "--quiet", "-b", "release", vault_url, "vault")
            extra += "VAULT=vault\nVAULTREMOTE=%s\nVAULTSYNC=1\nAUDIT=1\n" % vault_url
            with open(os.path.join(self.dir, "paths.ini"), "a") as f:
                f.write(":F:vault\\mills\\*.nc\r\n")
        with open(os.path.join(self.dir, "veldar.ini"), "a") as f:
            f.write(extra)
        self.link = os.path.join(root, "ttyNC2")
        self.received = os.path.join(root, "received")
        os.makedirs(self.received)
        self.nc = subprocess.Popen([NCSIM, "--pty", "--link", self.link, "--baud", "9600", "--framing", "7E1", "--out",
                                    self.received, "--idle-timeout", "120", "--parent-death"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not within(10, lambda: os.path.exists(self.link)):
            raise RuntimeError("ncsim made no pty")
        self.tmux = ["tmux", "-S", os.path.join(root, "tmux.sock")]
        inner = ("cd %s && VELDAR_SOUND=none LANG=C.UTF-8 VELDAR_COM1=none VELDAR_COM3=none VELDAR_COM4=none "
                 "VELDAR_COM2=%s exec %s" % (shlex.quote(self.dir), shlex.quote(self.link), shlex.quote(VELDAR)))
        subprocess.run(self.tmux + ["-f", "/dev/null", "new-session", "-d", "-s", "station", "-x", "80", "-y", "25",
                                    inner], check=True)

    def screen(self):
        return subprocess.run(self.tmux + ["capture-pane", "-p", "-t", "station"], capture_output=True,
                              text=True).stdout

    def keys(self, *keys):
        subprocess.run(self.tmux + ["send-keys", "-t", "station"] + list(keys), check=True)

    def shows(self, text, seconds=20):
        return within(seconds, lambda: text in self.screen())

    def stop(self):
        subprocess.run(self.tmux + ["kill-server"], capture_output=True)
        self.nc.terminate()
        self.nc.wait()


def browser(script=True, tls=True):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="veldar-chromium-")
    for a in ("--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
              "--disable-sync", "--no-first-run", "--user-data-dir=" + profile, "--window-size=1400,1000"):
        options.add_argument(a)
    if tls:
        options.add_argument("--ignore-certificate-errors")  # the test's own certificate
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    if not script:
        options.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver._veldar_profile = profile
    return driver


def close_browser(driver):
    try:
        driver.quit()
    finally:
        shutil.rmtree(driver._veldar_profile, ignore_errors=True)


def have_everything():
    missing = [p for p in (SHOP, MOSQUITTO, "/usr/bin/chromium", "/usr/bin/chromedriver") if not p or not os.path.exists(p)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    return missing


class ShopWorld(unittest.TestCase):
    """One world per test: broker, vault, service; a browser when asked."""

    def setUp(self):
        missing = have_everything()
        if missing:
            self.skipTest("missing: " + ", ".join(missing))
        self.root = tempfile.mkdtemp(prefix="veldar-shop-e2e-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.broker = Broker(self.root, getattr(self, "SECURE_BROKER", False))
        self.broker.start()
        self.addCleanup(self.broker.stop)
        self.vault = Vault(self.root)
        self.vault.serve()
        self.addCleanup(self.vault.stop)
        extra = getattr(self, "EXTRA_INI", "")
        if self.broker.secure:
            with open(os.path.join(self.root, "mqtt-login"), "w") as f:
                f.write("shop\nbroker pass 1\n")
            os.chmod(os.path.join(self.root, "mqtt-login"), 0o600)
            extra += "MQTTLOGIN=mqtt-login\nMQTTCAFILE=%s\nMQTTVERSION=5\n" % self.broker.ca
        self.shop = Shop(self.root, self.broker, self.vault, extra, getattr(self, "TLS", True))
        self.shop.start()
        self.addCleanup(self.no_sanitizer_report)
        self.addCleanup(self.shop.stop)
        # The first fetch made the clone and its picture.
        self.assertTrue(within(30, lambda: "hall-1" in self.http_as("ben").request("GET", "/transfers")[2]),
                        self.shop.logged())

    def no_sanitizer_report(self):
        """Run last: the service stopped in order, and a sanitized build said nothing."""
        log = self.shop.logged()
        self.assertFalse(self.shop.killed, "veldar-shop did not stop on SIGTERM")
        self.assertEqual(set(self.shop.exit_codes), {0}, log[-3000:])
        for word in ("AddressSanitizer", "LeakSanitizer", "runtime error:"):
            self.assertNotIn(word, log, log[-3000:])

    def client(self):
        return Http(self.shop.port, self.shop.cert if self.shop.tls else None)

    def http_as(self, name):
        h = self.client()
        status, _, _, _ = h.login(name)
        assert status == 303, status
        return h

    def station(self, vault=False):
        if not (os.path.exists(VELDAR) and os.path.exists(NCSIM) and shutil.which("tmux")):
            self.skipTest("the station, ncsim or tmux is missing")
        st = Station(self.root, self.broker, self.vault.url() if vault else None)
        self.addCleanup(st.stop)
        self.assertTrue(st.shows("Transfer to which NC"), st.screen())
        return st

    def browser(self, script=True):
        d = browser(script, self.shop.tls)
        self.addCleanup(close_browser, d)
        d.set_page_load_timeout(30)
        return d

    @staticmethod
    def submit(d, button):
        """Clicks a form's button and waits for the page it brings."""
        from selenium.common.exceptions import WebDriverException
        button.click()

        def gone():
            try:
                button.is_enabled()
                return False
            except WebDriverException:  # stale, or no longer found: the new page is there
                return True
        if not within(30, gone):
            raise AssertionError("the form's page did not come")

    def browser_login(self, d, name):
        from selenium.webdriver.common.by import By
        d.get(self.shop.url("/machines"))
        within(10, lambda: "/login" in d.current_url)
        d.find_element(By.NAME, "user").send_keys(name)
        d.find_element(By.NAME, "password").send_keys(PASSWORDS[name])
        d.find_element(By.CSS_SELECTOR, "form[action='/login'] button").click()
        self.assertTrue(within(10, lambda: d.current_url.endswith("/machines")), d.page_source[:2000])
