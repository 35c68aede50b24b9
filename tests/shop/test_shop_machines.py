"""The Machines page in a real browser: the built station on a pty
(ncsim) publishing to a real mosquitto, its transfer followed live in the
table without a reload; the same page with script blocked; a station that
goes offline."""

import os
import shlex
import shutil
import subprocess
import unittest

from selenium.webdriver.common.by import By

from shop_support import NCSIM, SOURCE, VELDAR, ShopWorld, within


def row_cells(d, station, nc):
    row_id = "nc-" + station.encode().hex() + "-" + str(nc)
    rows = d.find_elements(By.ID, row_id)
    if not rows:
        return None
    try:
        return [td.text for td in rows[0].find_elements(By.TAG_NAME, "td")]
    except Exception:  # replaced while read
        return None


class MachinesTest(ShopWorld):
    def start_station(self):
        if not (os.path.exists(VELDAR) and os.path.exists(NCSIM) and shutil.which("tmux")):
            self.skipTest("the station, ncsim or tmux is missing")
        station = os.path.join(self.root, "station")
        shutil.copytree(os.path.join(SOURCE, "examples", "shop"), station)
        with open(os.path.join(station, "veldar.ini"), "a") as f:
            f.write("\nMQTT=127.0.0.1:%d\nSTATION=hall-2\n" % self.broker.port)
        link = os.path.join(self.root, "ttyNC2")
        os.makedirs(os.path.join(self.root, "received"))
        nc = subprocess.Popen([NCSIM, "--pty", "--link", link, "--baud", "9600", "--framing", "7E1", "--out",
                               os.path.join(self.root, "received"), "--idle-timeout", "120", "--parent-death"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (nc.terminate(), nc.wait()))
        self.assertTrue(within(10, lambda: os.path.exists(link)))
        self.tmux = ["tmux", "-S", os.path.join(self.root, "tmux.sock")]
        inner = ("cd %s && VELDAR_SOUND=none LANG=C.UTF-8 VELDAR_COM1=none VELDAR_COM3=none VELDAR_COM4=none "
                 "VELDAR_COM2=%s exec %s" % (shlex.quote(station), shlex.quote(link), shlex.quote(VELDAR)))
        subprocess.run(self.tmux + ["-f", "/dev/null", "new-session", "-d", "-s", "station", "-x", "80", "-y", "25",
                                    inner], check=True)
        self.addCleanup(lambda: subprocess.run(self.tmux + ["kill-server"], capture_output=True))
        self.assertTrue(within(20, lambda: "Transfer to which NC" in self.screen()), self.screen())

    def screen(self):
        return subprocess.run(self.tmux + ["capture-pane", "-p", "-t", "station"], capture_output=True,
                              text=True).stdout

    def keys(self, *keys):
        subprocess.run(self.tmux + ["send-keys", "-t", "station"] + list(keys), check=True)

    def test_the_table_follows_a_transfer_of_the_real_station_without_a_reload(self):
        self.start_station()
        d = self.browser()
        self.browser_login(d, "ben")
        self.assertTrue(within(20, lambda: (row_cells(d, "hall-2", 2) or [""] * 3)[2] == "idle"), d.page_source[:3000])
        self.assertEqual(row_cells(d, "hall-2", 2)[1], "MILL-B")
        d.execute_script("window.veldarMark = 'still the same page'")
        self.keys("Down", "Enter")
        self.assertTrue(within(10, lambda: "Part Number:" in self.screen()), self.screen())
        self.keys("b", "r", "Down", "Enter")
        seen = set()

        def state():
            cells = row_cells(d, "hall-2", 2)
            if cells:
                seen.add(cells[2])
                return cells[2] == "idle" and cells[9] == "finished" and "sending" in seen
            return False
        self.assertTrue(within(60, state, 0.02), (seen, row_cells(d, "hall-2", 2), self.screen()))
        self.assertEqual(row_cells(d, "hall-2", 2)[3], "BRACKET")
        self.assertEqual(d.execute_script("return window.veldarMark"), "still the same page")
        self.assertEqual(d.find_element(By.ID, "live").text, "live")

    def test_with_script_blocked_the_page_shows_the_table_and_refreshes_itself(self):
        self.broker.publish("veldar/hall-3/nc1/state", '{"name":"LATHE-C","state":"sending","part":"SHAFT",'
                                                       '"bytes":500,"total":1000,"rate":960,"eta":61,"hold":0,"outcome":""}')
        self.broker.publish("veldar/hall-3/status", "online")
        d = self.browser(script=False)
        self.browser_login(d, "ben")
        self.assertTrue(within(10, lambda: row_cells(d, "hall-3", 1) is not None or d.refresh()))
        cells = row_cells(d, "hall-3", 1)
        self.assertEqual(cells[1:4], ["LATHE-C", "sending", "SHAFT"])
        self.assertEqual(cells[4], "50 %")
        self.assertEqual(cells[7], "1:01")
        self.assertEqual(d.find_element(By.ID, "live").text, "as of loading")  # no script ran
        # The refresh brings what changed.
        self.broker.publish("veldar/hall-3/status", "offline")
        self.assertTrue(within(15, lambda: (row_cells(d, "hall-3", 1) or [""])[0].endswith("offline")))
        self.assertIn("offline", d.find_element(By.ID, "nc-" + "hall-3".encode().hex() + "-1").get_attribute("class"))


if __name__ == "__main__":
    unittest.main()
