"""Who may do what on the shop page: the login before every page, the
cookies, the form tokens, the login limit, and a viewer refused on every
changing request, checked by plain HTTP without a browser."""

import unittest
import urllib.parse

from selenium.webdriver.common.by import By

from shop_support import ShopWorld, within

CHANGING = ["/queue/accept", "/queue/accept-as", "/queue/reject", "/release", "/logout"]


class AccessTest(ShopWorld):
    def test_every_page_needs_a_login_and_the_cookie_is_guarded(self):
        h = self.client()
        for path in ["/", "/machines", "/machines/events", "/transfers", "/programs", "/program?path=mills/o1011.nc",
                     "/queue", "/queue/item?id=" + self.vault.reception[:12], "/nosuchpage"]:
            status, headers, body, _ = h.request("GET", path)
            self.assertEqual(status, 303, path)
            self.assertEqual(headers["Location"], "/login", path)
            self.assertNotIn("hall-1", body)
        for path in CHANGING:
            self.assertEqual(h.request("POST", path, {"id": self.vault.reception, "reason": "x"})[0], 403, path)
        # A wrong password, then the right one.
        status, _, page, _ = h.login("anna", "not it")
        self.assertEqual(status, 401)
        self.assertIn("User name or password wrong", page)
        status, headers, _, cookies = h.login("anna")
        self.assertEqual(status, 303)
        session = [c for c in cookies if c.startswith("veldar_session=")]
        self.assertEqual(len(session), 1)
        for flag in ("HttpOnly", "Secure", "SameSite=Strict"):
            self.assertIn(flag, session[0])
        status, headers, page, _ = h.request("GET", "/machines")
        self.assertEqual(status, 200)
        self.assertIn("Content-Security-Policy", headers)
        self.assertIn("anna (programmer)", page)
        log = self.shop.logged()
        self.assertIn("login of anna from 127.0.0.1 failed", log)
        self.assertIn("login of anna (programmer) from 127.0.0.1", log)
        self.assertNotIn("not it", log)
        # Logged out, the old cookie is worth nothing.
        old = dict(h.cookies)
        self.assertEqual(h.request("POST", "/logout", {"csrf": h.csrf()})[0], 303)
        h.cookies = old
        self.assertEqual(h.request("GET", "/machines")[0], 303)

    def test_a_login_form_from_elsewhere_and_too_many_failures_are_refused(self):
        h = self.client()
        h.request("GET", "/login")
        status, _, _, _ = h.request("POST", "/login", {"csrf": "0" * 64, "user": "anna", "password": "anna's secret 1"})
        self.assertEqual(status, 403)
        for _ in range(5):
            self.assertEqual(h.login("ben", "wrong")[0], 401)
        # Now even the right password waits out the window.
        self.assertEqual(h.login("ben")[0], 429)
        self.assertIn("too many failed logins", self.shop.logged())

    def test_a_viewer_changes_nothing_by_any_request(self):
        before = {b: self.vault.branch(b) for b in ("main", "release", "received/hall-1", "audit/hall-1")}
        ben = self.http_as("ben")
        token = ben.csrf()
        self.assertRegex(token, "^[0-9a-f]{64}$")
        # The pages offer him no decision...
        _, _, item, _ = ben.request("GET", "/queue/item?id=" + self.vault.reception[:12])
        self.assertIn("Received o1011.nc from MILL-A", item)
        self.assertNotIn('action="/queue/accept"', item)
        # ...and every changing request, with his own valid token, is refused.
        forms = [("/queue/accept", {"id": self.vault.reception[:12]}),
                 ("/queue/accept-as", {"id": self.vault.reception[:12], "as": "mills/new.nc"}),
                 ("/queue/reject", {"id": self.vault.reception[:12]}),
                 ("/release", {"path": "mills/o1011.nc"})]
        for path, fields in forms:
            fields = dict(fields, reason="viewer tries", csrf=token)
            status, _, page, _ = ben.request("POST", path, fields)
            self.assertEqual(status, 403, path)
            self.assertIn("A viewer may not change anything", page)
            # The same as GET with the fields in the query changes nothing either.
            status, _, _, _ = ben.request("GET", path + "?" + urllib.parse.urlencode(fields))
            self.assertIn(status, (404, 405), path)
        # A programmer's request without the session's token is refused as well.
        anna = self.http_as("anna")
        for path, fields in forms:
            self.assertEqual(anna.request("POST", path, dict(fields, reason="no token"))[0], 403, path)
            self.assertEqual(anna.request("POST", path, dict(fields, reason="wrong", csrf=token))[0], 403, path)
        self.assertTrue(within(5, lambda: self.shop.logged().count("a viewer changes nothing") >= 4))
        self.vault.stop()  # nothing may have been pushed meanwhile
        after = {b: self.vault.branch(b) for b in before}
        self.assertEqual(before, after)


class PlainHttpTest(ShopWorld):
    """CERT empty, LISTEN on loopback: plain HTTP for a test; the cookies
    are Secure all the same, and a browser keeps them for loopback."""
    TLS = False

    def test_plain_http_on_loopback_with_secure_cookies(self):
        h = self.client()
        status, _, _, cookies = h.login("ben")
        self.assertEqual(status, 303)
        for flag in ("HttpOnly", "Secure", "SameSite=Strict"):
            self.assertIn(flag, cookies[0])
        self.assertEqual(h.request("POST", "/queue/reject", {"id": self.vault.reception, "reason": "x",
                                                             "csrf": h.csrf()})[0], 403)
        self.assertIn("listening on http://127.0.0.1", self.shop.logged())
        d = self.browser()
        self.browser_login(d, "ben")
        self.assertIn("ben (viewer)", d.find_element(By.TAG_NAME, "nav").text)


if __name__ == "__main__":
    unittest.main()
