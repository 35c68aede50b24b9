"""The shop page's figures, in one run: 100 simulated stations of 4 NCs
publishing twice a second as in the MQTT bench, the Machines page in
chromium headless showing each change, measured from its publish to the
row in the page (the part carries the publish time); the service's
processor time meanwhile; then the Transfers page over 100,000 audit
records and the Programs page of a program with 1,000 revisions, timed
as served over HTTPS."""

import os
import subprocess
import sys
import tempfile
import shutil
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "shop"))
import shop_support as s  # noqa: E402

STATIONS = 100
SECONDS = 20
RECORDS = 100000
REVISIONS = 1000


def big_vault(root, records=RECORDS):
    """main and release with mills/big.nc in 1,000 revisions, hall-1's audit of 100,000 records."""
    bare = os.path.join(root, "repos", "vault.git")
    os.makedirs(os.path.dirname(bare))
    s.git(root, "init", "--quiet", "--bare", "-b", "main", bare)
    out = []
    t0 = 1764576000  # 2025-12-01
    mark = 0
    for n in range(REVISIONS):
        mark += 1
        data = "%%\r\nO1011 (BIG)\r\nN10 G00 X%d Y0\r\nN20 M30\r\n%%\r\n" % n
        msg = "revision %d of the big bracket" % n
        out.append("commit refs/heads/main\nmark :%d\nauthor Otto <otto@shop.example> %d +0000\n"
                   "committer Otto <otto@shop.example> %d +0000\ndata %d\n%s\n" % (mark, t0 + n * 60, t0 + n * 60, len(msg), msg))
        if n:
            out.append("from :%d\n" % (mark - 1))
        out.append("M 100644 inline mills/big.nc\ndata %d\n%s\n" % (len(data.encode()), data))
    out.append("reset refs/heads/release\nfrom :%d\n\n" % mark)
    header = s.AUDIT_HEADER
    lines = [header]
    for n in range(records):
        t = time.gmtime(t0 + n * 30)
        start = time.strftime("%Y-%m-%d %H:%M:%S", t)
        lines.append(s.audit_line("send", start, start, 1 + n % 4, "NC%d" % (1 + n % 4), "PART%05d" % (n % 5000),
                                  "mills/big.nc", "%064x" % n, "finished" if n % 50 else "line lost", "0" * 40))
    audit = "".join(lines).encode()
    msg = "audit: %d records" % records
    out_bytes = "".join(out).encode()
    out_bytes += ("commit refs/heads/audit/hall-1\nauthor hall-1 <> %d +0000\ncommitter hall-1 <> %d +0000\ndata %d\n%s\n"
                  "M 100644 inline audit.txt\ndata %d\n" % (t0, t0, len(msg), msg, len(audit))).encode() + audit + b"\n"
    subprocess.run(["git", "-C", bare, "fast-import", "--quiet"], input=out_bytes, check=True)
    v = s.Vault.__new__(s.Vault)
    v.root, v.bare, v.daemon, v.port = root, bare, None, 0
    return v


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return "%.0f MB resident" % (int(line.split()[1]) / 1024)
    return "unknown"


def timed(h, path, times):
    ms = []
    for _ in range(times):
        t = time.monotonic()
        status, _, page, _ = h.request("GET", path)
        ms.append((time.monotonic() - t) * 1000)
        assert status == 200, (path, status)
    ms.sort()
    return ms, page


def main():
    missing = s.have_everything()
    if missing:
        print("\nshop: missing %s; skipped" % ", ".join(missing))
        return 0
    publisher_binary = os.environ["VELDAR_BENCH_BINARY"]
    root = tempfile.mkdtemp(prefix="veldar-shop-bench-")
    procs = []
    try:
        print("\nshop: %d simulated stations of 4 NCs, each state sent twice a second, the Machines page in\n"
              "  chromium headless over HTTPS, %d s; then the Transfers page over %d records and a program\n"
              "  of %d revisions" % (STATIONS, SECONDS, RECORDS, REVISIONS))
        sys.stdout.flush()
        broker = s.Broker(root)
        broker.start()
        procs.append(broker)
        vault = big_vault(root)
        vault.serve()
        procs.append(vault)
        shop = s.Shop(root, broker, vault, "VAULTFETCH=600\n")
        shop.start()
        procs.append(shop)
        h = s.Http(shop.port, shop.cert)
        h.login("ben")
        if not s.within(120, lambda: "of %d records" % RECORDS in h.request("GET", "/transfers")[2], 0.5):
            print("shop: the vault's picture was not built in 120 s")
            return 1
        d = s.browser(True, True)
        try:
            d.set_page_load_timeout(60)
            d.get(shop.url("/login"))
            from selenium.webdriver.common.by import By
            d.find_element(By.NAME, "user").send_keys("ben")
            d.find_element(By.NAME, "password").send_keys(s.PASSWORDS["ben"])
            d.find_element(By.CSS_SELECTOR, "form[action='/login'] button").click()
            s.within(10, lambda: d.current_url.endswith("/machines"))
            d.execute_script("""
                window.veldarLatency = [];
                var body = document.getElementById('machines').tBodies[0];
                new MutationObserver(function (changes) {
                  var now = Date.now();
                  changes.forEach(function (c) {
                    c.addedNodes.forEach(function (n) {
                      if (!n.cells || n.cells.length < 4) return;
                      var p = n.cells[3].textContent;
                      if (p.charAt(0) === 'P') window.veldarLatency.push(now - Number(p.slice(1)) / 1000);
                    });
                  });
                }).observe(body, {childList: true});
            """)
            cpu0 = cpu_s(shop.proc.pid)
            t0 = time.monotonic()
            pub = subprocess.run([publisher_binary, "shop-publish", str(broker.port), str(STATIONS), str(SECONDS)],
                                 capture_output=True, text=True)
            time.sleep(1)  # the last changes reach the page
            cpu1 = cpu_s(shop.proc.pid)
            wall = time.monotonic() - t0
            lat = sorted(d.execute_script("return window.veldarLatency"))
        finally:
            s.close_browser(d)
        published = int(pub.stdout.strip() or 0)

        def pct(q):
            return lat[int((len(lat) - 1) * q)] if lat else float("nan")
        print("  %d states published, %d rows changed in the page (newer states replace older ones between\n"
              "  two events); publish to page ms: p50 %.0f p99 %.0f max %.0f; %.4f of them over 1 s"
              % (published, len(lat), pct(0.5), pct(0.99), pct(1.0),
                 sum(1 for x in lat if x > 1000) / len(lat) if lat else 0))
        print("  veldar-shop's processor time meanwhile: %.2f s in %.1f s, %.1f %% of one core; its memory %s"
              % (cpu1 - cpu0, wall, (cpu1 - cpu0) / wall * 100, rss(shop.proc.pid)))
        for label, path in [("Transfers, first page of %d records" % RECORDS, "/transfers"),
                            ("Transfers, a search by part", "/transfers?part=PART04999"),
                            ("Transfers, a search by outcome and date", "/transfers?outcome=line+lost&from=2025-12-20&to=2025-12-31"),
                            ("Programs, a program of %d revisions" % REVISIONS, "/program?path=mills/big.nc")]:
            first, _ = timed(h, path, 1)
            ms, page = timed(h, path, 20)
            print("  %-52s first %.0f ms, then median %.0f ms, max %.0f ms" % (label + ":", first[0], ms[len(ms) // 2], ms[-1]))
        left = h.request("GET", "/program/diff?path=mills/big.nc&left=%s&right=%s" % (
            s.git(vault.bare, "rev-parse", "main~999").strip(), s.git(vault.bare, "rev-parse", "main").strip()))
        assert left[0] == 200
        ms, _ = timed(h, "/program/diff?path=mills/big.nc&left=%s&right=%s" % (
            s.git(vault.bare, "rev-parse", "main~999").strip(), s.git(vault.bare, "rev-parse", "main").strip()), 20)
        print("  %-52s median %.0f ms, max %.0f ms" % ("Programs, the diff of its first and last:", ms[len(ms) // 2], ms[-1]))
        # Where a program's first view goes: the same program beside 1,000 audit records only.
        for p in reversed(procs):
            p.stop()
        procs.clear()
        small = os.path.join(root, "small")
        os.makedirs(small)
        broker = s.Broker(small)
        broker.start()
        procs.append(broker)
        vault = big_vault(small, 1000)
        vault.serve()
        procs.append(vault)
        shop = s.Shop(small, broker, vault, "VAULTFETCH=600\n")
        shop.start()
        procs.append(shop)
        h = s.Http(shop.port, shop.cert)
        h.login("ben")
        s.within(60, lambda: "of 1000 records" in h.request("GET", "/transfers")[2], 0.5)
        first, _ = timed(h, "/program?path=mills/big.nc", 1)
        ms, _ = timed(h, "/program?path=mills/big.nc", 20)
        print("  %-52s first %.0f ms, then median %.0f ms" % ("Programs, the same beside 1,000 audit records:", first[0],
                                                              ms[len(ms) // 2]))
        return 0
    finally:
        for p in reversed(procs):
            p.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
