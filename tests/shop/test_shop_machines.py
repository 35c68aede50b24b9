"""The Machines page in a real browser: the built station on a pty
(ncsim) publishing to a real mosquitto, its transfer followed live in the
table without a reload; the same page with script blocked; a station that
goes offline."""

import unittest

from selenium.webdriver.common.by import By

from shop_support import ShopWorld, within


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
    def test_the_table_follows_a_transfer_of_the_real_station_without_a_reload(self):
        st = self.station()
        d = self.browser()
        self.browser_login(d, "ben")
        self.assertTrue(within(20, lambda: (row_cells(d, "hall-2", 2) or [""] * 3)[2] == "idle"), d.page_source[:3000])
        self.assertEqual(row_cells(d, "hall-2", 2)[1], "MILL-B")
        d.execute_script("window.veldarMark = 'still the same page'")
        st.keys("Down", "Enter")
        self.assertTrue(within(10, lambda: "Part Number:" in st.screen()), st.screen())
        st.keys("b", "r", "Down", "Enter")
        seen = set()

        def state():
            cells = row_cells(d, "hall-2", 2)
            if cells:
                seen.add(cells[2])
                return cells[2] == "idle" and cells[9] == "finished" and "sending" in seen
            return False
        self.assertTrue(within(60, state, 0.02), (seen, row_cells(d, "hall-2", 2), st.screen()))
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

    def test_a_restart_loses_nothing(self):
        self.broker.publish("veldar/hall-6/nc1/state", '{"name":"MILL-F","state":"holding","part":"PLATE"}')
        self.broker.publish("veldar/hall-6/status", "offline")
        ben = self.http_as("ben")
        self.assertTrue(within(10, lambda: "MILL-F" in ben.request("GET", "/machines")[2]))
        self.shop.stop()
        self.shop.start()
        ben = self.http_as("ben")  # the sessions are all that goes
        self.assertTrue(within(10, lambda: "MILL-F" in ben.request("GET", "/machines")[2]))
        page = ben.request("GET", "/machines")[2]
        self.assertIn("offline (holding)", page)
        self.assertTrue(within(30, lambda: "3 of 3 records" in ben.request("GET", "/transfers")[2]))
        self.assertIn(self.vault.reception[:12], ben.request("GET", "/queue")[2])


class SecureBrokerTest(ShopWorld):
    """The broker as a shop runs it: TLS with its own CA and a login."""
    SECURE_BROKER = True

    def test_the_service_subscribes_with_the_stations_keys(self):
        self.broker.publish("veldar/hall-5/nc4/state", '{"name":"ROUTER-D","state":"idle","part":"SIGN"}')
        ben = self.http_as("ben")
        self.assertTrue(within(15, lambda: "ROUTER-D" in ben.request("GET", "/machines")[2]), self.shop.logged())
        self.assertIn("MQTT broker 127.0.0.1:%d connected" % self.broker.port, self.shop.logged())
        self.assertNotIn("broker pass 1", self.shop.logged())


if __name__ == "__main__":
    unittest.main()
