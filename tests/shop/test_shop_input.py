"""Bad input on the shop page: HTML, quotes, '..' and NUL in part names,
paths and searches show as text and read nothing outside the vault; a
broker's garbage and 10 MB payloads cost a log line; a vault remote that
is away leaves the last fetched state, with its age."""

import unittest
import urllib.parse

from selenium.webdriver.common.by import By

from shop_support import ShopWorld, within

STATION = "<b>hall&'\""  # a topic level may hold all but '/', '+' and '#'
HOSTILE = "<img src=x onerror=\"document.title='owned'\">'\"&"


class InputTest(ShopWorld):
    def test_html_quotes_and_nul_from_the_broker_and_the_vault_show_as_text(self):
        self.broker.publish("veldar/" + STATION + "/nc1/state",
                            '{"name":"%s","state":"idle","part":"A\\u0000B%s","outcome":""}'
                            % (HOSTILE.replace('"', '\\"'), HOSTILE.replace('"', '\\"')))
        d = self.browser()
        self.browser_login(d, "ben")
        self.assertTrue(within(10, lambda: STATION in d.find_element(By.ID, "machines").text or d.refresh()),
                        self.shop.logged())
        table = d.find_element(By.ID, "machines")
        self.assertEqual(table.find_elements(By.TAG_NAME, "img"), [])
        self.assertEqual(table.find_elements(By.TAG_NAME, "b"), [])
        self.assertIn(HOSTILE, table.text)
        self.assertIn("A\u2400B", table.text)  # the NUL as its picture
        self.assertNotEqual(d.title, "owned")
        # The same live, through the events.
        self.broker.publish("veldar/" + STATION + "/nc2/state", '{"name":"<i>x</i>","state":"sending","part":"P"}')
        self.assertTrue(within(10, lambda: "<i>x</i>" in d.find_element(By.ID, "machines").text))
        self.assertEqual(d.find_element(By.ID, "machines").find_elements(By.TAG_NAME, "i"), [])
        # A reception whose file name holds HTML, quotes and '..'.
        d.get(self.shop.url("/queue"))
        queue = d.find_element(By.ID, "queue")
        self.assertIn("<img src=x onerror=alert(1)>", queue.text)
        self.assertEqual(queue.find_elements(By.TAG_NAME, "img"), [])
        d.get(self.shop.url("/queue/item?id=" + self.vault.evil_reception[:12]))
        self.assertIn("<script>alert(2)</script>", d.find_element(By.TAG_NAME, "main").text)
        self.assertNotEqual(d.title, "owned")

    def test_paths_and_searches_read_nothing_outside_the_vault(self):
        h = self.http_as("ben")
        for path in ["../../../../etc/passwd", "/etc/passwd", "mills/../../shop.ini", "mills/o1011.nc\0x",
                     "users", "../users", "HEAD:mills/o1011.nc", "--output=/tmp/x", "<script>x</script>"]:
            status, _, page, _ = h.request("GET", "/program?path=" + urllib.parse.quote(path))
            self.assertEqual(status, 404, path)
            self.assertNotIn("root:", page)
            self.assertNotIn("<script>x", page)
            self.assertNotIn("$argon2id$", page)
            status, _, page, _ = h.request("GET", "/program/diff?" + urllib.parse.urlencode(
                {"path": path, "left": self.vault.v1, "right": self.vault.v2}))
            self.assertEqual(status, 404, path)
        for left in ["--output=/tmp/x", "HEAD", "../x", self.vault.v1 + ":users"]:
            status, _, _, _ = h.request("GET", "/program/diff?" + urllib.parse.urlencode(
                {"path": "mills/o1011.nc", "left": left, "right": self.vault.v2}))
            self.assertEqual(status, 400, left)
        status, _, page, _ = h.request("GET", "/queue/item?id=" + urllib.parse.quote("../../x<b>"))
        self.assertEqual(status, 404)
        self.assertIn("../../x&lt;b&gt;", page)
        # A search that holds HTML, quotes and a NUL: shown back as text, matching nothing.
        search = "<script>alert(1)</script>'\"\0.."
        status, _, page, _ = h.request("GET", "/transfers?part=" + urllib.parse.quote(search))
        self.assertEqual(status, 200)
        self.assertNotIn("<script>alert(1)", page)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;&#39;&quot;\u2400..", page)
        self.assertIn("0 of 3 records", page)

    def test_broker_garbage_and_huge_payloads_cost_a_log_line(self):
        self.broker.publish("veldar/hall-4/nc1/state", '{"name":"GOOD","state":"idle"}')
        ben = self.http_as("ben")
        self.assertTrue(within(10, lambda: "GOOD" in ben.request("GET", "/machines")[2]))
        for payload in [b"\x00\xff{garbage", b"{" * (10 * 1024 * 1024), b'{"name":{"nested":1}}']:
            self.broker.publish("veldar/hall-4/nc1/state", payload, retain=False)
        self.broker.publish("veldar/hall-4/status", b"\xff" * 100)
        self.assertTrue(within(20, lambda: self.shop.logged().count("dropped") >= 4), self.shop.logged())
        log = self.shop.logged()
        self.assertIn("MQTT message on veldar/hall-4/nc1/state dropped: 10485760 bytes", log)
        self.assertIn("not a flat JSON object", log)
        self.assertIsNone(self.shop.proc.poll())
        status, _, page, _ = ben.request("GET", "/machines")
        self.assertEqual(status, 200)
        self.assertIn("GOOD", page)  # the last good state stands

    def test_a_vault_remote_away_shows_the_last_fetched_state_with_its_age(self):
        ben = self.http_as("ben")
        self.assertNotIn("vault-away", ben.request("GET", "/transfers")[2])
        self.vault.stop()
        self.assertTrue(within(30, lambda: "vault-away" in ben.request("GET", "/transfers")[2]), self.shop.logged())
        for path in ["/transfers", "/programs", "/queue", "/program?path=mills/o1011.nc"]:
            status, _, page, _ = ben.request("GET", path)
            self.assertEqual(status, 200, path)
            self.assertIn("central repository is away", page)
            self.assertRegex(page, r"the state fetched at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d, \d+ s ago")
        self.assertIn("hall-1", ben.request("GET", "/transfers")[2])
        self.assertIn("o1011.nc", ben.request("GET", "/programs")[2])
        self.assertIn("vault remote away", self.shop.logged())
        # Back again: the notice goes.
        self.vault.serve(same_port=True)
        self.assertTrue(within(30, lambda: "vault-away" not in ben.request("GET", "/transfers")[2]))


if __name__ == "__main__":
    unittest.main()
