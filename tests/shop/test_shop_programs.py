"""The vault's pages in a real browser: the Programs tree, a program's
revisions and a side-by-side diff, who received what, the Transfers
search, and a programmer accepting a reception and releasing it, each a
commit by the logged-in user on the central repository."""

import os
import unittest

from selenium.webdriver.common.by import By

from shop_support import PROGRAM_V2, RECEIVED, ShopWorld, within


def cells(d, table_id):
    return [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
            for tr in d.find_elements(By.CSS_SELECTOR, "#%s tbody tr" % table_id)]


class ProgramsTest(ShopWorld):
    def test_tree_revisions_diff_and_deliveries(self):
        d = self.browser()
        self.browser_login(d, "ben")
        d.find_element(By.LINK_TEXT, "Programs").click()
        d.find_element(By.LINK_TEXT, "o1011.nc").click()
        revisions = cells(d, "revisions")
        self.assertEqual([r[1] for r in revisions], ["main", "release"])
        self.assertEqual(revisions[0][2:], ["Otto", "2026-12-02 08:00:00", "X5 for the new clamp"])
        self.assertEqual(revisions[1][0], self.vault.v1[:12])
        deliveries = cells(d, "deliveries")
        self.assertEqual(len(deliveries), 1)
        self.assertEqual(deliveries[0][1:5], ["hall-1", "MILL-A", self.vault.v1[:12], "finished"])
        # The viewer gets no release form; the two revisions compare side by side.
        self.assertEqual(d.find_elements(By.ID, "release"), [])
        self.submit(d, d.find_element(By.CSS_SELECTOR, "form[action='/program/diff'] button"))
        rows = cells(d, "diff")
        changed = [r for r in rows if r[1] != r[3]]
        self.assertEqual(changed, [["4", "N20 G00 X0 Y0", "4", "N20 G00 X5 Y0"]])
        self.assertIn("del", d.find_element(By.XPATH, "//td[text()='N20 G00 X0 Y0']").get_attribute("class"))

    def test_transfers_newest_first_and_searched(self):
        d = self.browser()
        self.browser_login(d, "ben")
        d.find_element(By.LINK_TEXT, "Transfers").click()
        rows = cells(d, "transfers")
        self.assertEqual([r[0] for r in rows], ["2026-12-03 09:00:00", "2026-12-02 11:00:00", "2026-12-01 10:00:00"])
        self.assertEqual(rows[2][9], self.vault.v1[:12])
        self.assertEqual(rows[2][10], "a" * 64)
        self.assertEqual(rows[0][5], "<b>O1011</b>")  # a part name with HTML, as text
        searches = [
            ({"part": "shaft"}, ["LATHE-SHAFT"]),
            ({"machine": "mill-a"}, ["<b>O1011</b>", "BRACKET"]),
            ({"outcome": "line lost"}, ["LATHE-SHAFT"]),
            ({"station": "hall-9"}, []),
            ({"kind": "receive"}, ["<b>O1011</b>"]),
            ({"from": "2026-12-02", "to": "2026-12-02"}, ["LATHE-SHAFT"]),
        ]
        for fields, parts in searches:
            d.get(self.shop.url("/transfers"))
            for name, value in fields.items():
                field = d.find_element(By.NAME, name)
                if field.tag_name == "select":
                    field.find_element(By.XPATH, "option[text()='%s']" % value).click()
                elif field.get_attribute("type") == "date":
                    d.execute_script("arguments[0].value = arguments[1]", field, value)
                else:
                    field.send_keys(value)
            self.submit(d, d.find_element(By.CSS_SELECTOR, "form[action='/transfers'] button"))
            self.assertEqual([r[5] for r in cells(d, "transfers")], parts, fields)

    def test_a_programmer_accepts_a_reception_and_releases_it(self):
        d = self.browser()
        self.browser_login(d, "anna")
        d.find_element(By.LINK_TEXT, "Import queue").click()
        queue = cells(d, "queue")
        self.assertEqual(len(queue), 2)
        d.find_element(By.LINK_TEXT, self.vault.reception[:12]).click()
        # The difference from the library first: the line that changed and the one added.
        rows = cells(d, "diff")
        self.assertIn(["4", "N20 G00 X5 Y0", "4", "N20 G00 X7 Y2"], rows)
        self.assertIn(["", "", "5", "N25 G01 Z-1"], rows)
        # A decision needs its reason: the browser will not send the form without one.
        accept = d.find_element(By.ID, "accept")
        accept.find_element(By.TAG_NAME, "button").click()
        self.assertIn("/queue/item", d.current_url)
        accept = d.find_element(By.ID, "accept")
        accept.find_element(By.NAME, "reason").send_keys("Z pass from the shop floor")
        self.submit(d, accept.find_element(By.TAG_NAME, "button"))
        self.assertTrue(d.find_elements(By.ID, "done"), d.page_source[:3000])
        self.assertIn("accepted", d.find_element(By.ID, "done").text)
        self.assertEqual(len(cells(d, "queue")), 1)
        # The commit is on the central repository at once, by anna, with the reason.
        self.assertEqual(self.vault.log("main")[0], "anna|Z pass from the shop floor")
        self.assertEqual(self.vault.show("main:mills/o1011.nc"), RECEIVED)
        self.assertIn("Accepted-Reception: " + self.vault.reception, "\n".join(self.vault.log("main", "%B")))
        # Released from the program's page.
        d.get(self.shop.url("/programs"))
        self.assertIn("mills/o1011.nc", d.find_element(By.TAG_NAME, "main").text)  # on main, not released
        d.get(self.shop.url("/program?path=mills/o1011.nc"))
        form = d.find_element(By.ID, "release")
        form.find_element(By.NAME, "reason").send_keys("for the night shift")
        self.submit(d, form.find_element(By.TAG_NAME, "button"))
        self.assertEqual(cells(d, "revisions")[0][1], "release")
        self.assertEqual(cells(d, "revisions")[0][2], "anna")
        self.assertEqual(self.vault.log("release")[0], "anna|for the night shift")
        self.assertEqual(self.vault.show("release:mills/o1011.nc"), RECEIVED)
        log = self.shop.logged()
        self.assertIn("anna accepted reception " + self.vault.reception[:12], log)
        self.assertIn("anna released mills/o1011.nc", log)

    def test_accept_as_and_reject_each_need_a_sound_path_and_a_reason(self):
        anna = self.http_as("anna")
        token = anna.csrf()
        main = self.vault.branch("main")
        refused = [
            ("/queue/accept-as", {"id": self.vault.reception[:12], "as": "../outside.nc", "reason": "r"}, 400),
            ("/queue/accept-as", {"id": self.vault.reception[:12], "as": "mills/x.nc", "reason": ""}, 400),
            ("/queue/accept-as", {"id": self.vault.reception[:12], "as": "mills/x.nc", "reason": "two\nlines"}, 400),
            ("/queue/reject", {"id": "0123456789ab", "reason": "no such"}, 404),
            ("/release", {"path": "mills/none.nc", "reason": "r"}, 404),
        ]
        for path, fields, status in refused:
            self.assertEqual(anna.request("POST", path, dict(fields, csrf=token))[0], status, fields)
        self.assertEqual(self.vault.branch("main"), main)
        status, headers, _, _ = anna.request("POST", "/queue/accept-as", {
            "id": self.vault.reception[:12], "as": "mills/o1011-z.nc", "reason": "kept beside the old one", "csrf": token})
        self.assertEqual(status, 303)
        self.assertEqual(self.vault.show("main:mills/o1011-z.nc"), RECEIVED)
        self.assertEqual(self.vault.show("main:mills/o1011.nc"), PROGRAM_V2)
        status, _, _, _ = anna.request("POST", "/queue/reject", {
            "id": self.vault.evil_reception[:12], "reason": "a test punch", "csrf": token})
        self.assertEqual(status, 303)
        self.assertEqual(self.vault.log("main")[0], "anna|a test punch")
        self.assertIn("Rejected-Reception: " + self.vault.evil_reception, "\n".join(self.vault.log("main", "%B")))
        self.assertIn("Nothing waits for a decision", anna.request("GET", "/queue")[2])
        # A decision already made is not made twice.
        status, _, _, _ = anna.request("POST", "/queue/reject", {
            "id": self.vault.reception[:12], "reason": "again", "csrf": token})
        self.assertEqual(status, 404)


class ServedTest(ShopWorld):
    def test_what_a_programmer_accepts_and_releases_a_station_then_serves(self):
        st = self.station(vault=True)
        anna = self.http_as("anna")
        token = anna.csrf()
        status, headers, _, _ = anna.request("POST", "/queue/accept", {
            "id": self.vault.reception[:12], "reason": "Z pass from the shop floor", "csrf": token})
        self.assertEqual(status, 303, self.shop.logged())
        status, _, _, _ = anna.request("POST", "/release", {
            "path": "mills/o1011.nc", "reason": "for hall-2", "csrf": token})
        self.assertEqual(status, 303, self.shop.logged())
        self.assertEqual(self.vault.show("release:mills/o1011.nc"), RECEIVED)
        # The station takes the release at its next look and sends it to MILL-B.
        clone_file = os.path.join(st.dir, "vault", "mills", "o1011.nc")
        self.assertTrue(within(60, lambda: os.path.exists(clone_file) and open(clone_file, newline="").read() == RECEIVED),
                        st.screen())
        # Taken as a restart does it: the menu comes back after it.
        log = os.path.join(st.dir, "log.txt")
        self.assertTrue(within(60, lambda: "Restarting" in open(log, errors="replace").read()), st.screen())
        self.assertTrue(st.shows("Transfer to which NC"), st.screen())
        st.keys("Down", "Enter")
        self.assertTrue(st.shows("Part Number:"), st.screen())
        st.keys("c", "l", "a", "m", "Down", "Enter")

        def got():
            files = [os.path.join(st.received, f) for f in os.listdir(st.received)]
            return any("N25 G01 Z-1" in open(f, errors="replace").read() for f in files)
        self.assertTrue(within(60, got), st.screen())
        # ...and its audit record names the release the program came from.
        release = self.vault.branch("release")
        self.assertTrue(within(60, lambda: release in self.vault.show("audit/hall-2:audit.txt") if
                               self.vault.branch("audit/hall-2") else False), st.screen())
        # The station's event brings the record into the Transfers page.
        self.assertTrue(within(30, lambda: release[:12] in anna.request("GET", "/transfers?station=hall-2")[2]))


if __name__ == "__main__":
    unittest.main()
