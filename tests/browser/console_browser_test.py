#!/usr/bin/python3
"""The web console in real headless Chromium, over an end-to-end run.

vyk-server (UDP and the console on 127.0.0.1) and the build's agent run as
child processes over a scratch installation tree and root; a fake dpkg-query
adds a new marker package to every collection, so that a scan always finds a
change and answers with a report. Chromium is driven through chromedriver.
Every wait is bounded (generous bounds that only matter when something is
broken); nothing checks how long a step took.

Environment: VYK_BUILD_BIN_DIR (vyk-server, vykagent, vyk-custom),
VYK_INSTALL_TREE (the repository's install/ tree).
"""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

BIN = os.environ.get("VYK_BUILD_BIN_DIR", "")
TREE = os.environ.get("VYK_INSTALL_TREE", "")
WAIT = 90  # seconds; only reached when something is broken
ADMIN_PASSWORD = "console-admin-pw"


def wait_until(what, check, limit=WAIT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


def chrome(profile):
    opts = webdriver.ChromeOptions()
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--window-size=1280,1000"):
        opts.add_argument(arg)
    opts.binary_location = "/usr/bin/chromium"
    drv = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    drv.set_page_load_timeout(WAIT)
    return drv


class Fleet:
    """The server, the agent and their scratch trees."""

    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix="vyk-browser-")
        self.install = os.path.join(self.scratch, "install")
        self.root = os.path.join(self.scratch, "root")
        self.bin = os.path.join(self.scratch, "bin")
        self.db = os.path.join(self.scratch, "server.db")
        self.ns = "browser%d" % os.getpid()
        self.server = self.agent = None
        shutil.copytree(TREE, self.install, ignore=shutil.ignore_patterns(".gitkeep"))
        os.chmod(os.path.join(self.install, "conf/VykShared.conf"), 0o600)
        os.makedirs(os.path.join(self.root, "etc/Vyk"))
        os.makedirs(self.bin)
        self.tool("dpkg-query", "printf '\"bash\"\\t\"5.2\"\\t\"1709647331\"\\t\"installed\"\\n'\n"
                  "printf '\"marker-%s\"\\t\"1\"\\t\"1709647331\"\\t\"installed\"\\n' "
                  "\"$(/bin/date +%s%N)$$\"\n")
        for name in ("udevadm", "service"):
            self.tool(name, "exit 0\n")
        with open(os.path.join(self.scratch, "policy.ini"), "w") as f:
            f.write("[common]\npolicyInterval = 60\nheartbeatInterval = 2\nreHeartbeatCount = 3\n"
                    "reheartbeatInterval = 2\n[asset]\nassetChangeInterval = 600\n")

    def tool(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)

    def admin(self, *args, stdin=None):
        out = subprocess.run([os.path.join(BIN, "vyk-server"), *args, "--db", self.db], input=stdin,
                             capture_output=True, text=True, timeout=WAIT)
        if out.returncode != 0:
            raise AssertionError("vyk-server %s: %s" % (" ".join(args), out.stderr))
        return out.stdout

    def start(self):
        self.admin("passwd", "admin", stdin=ADMIN_PASSWORD + "\n")
        self.admin("passwd", "viewer", "--role", "viewer", stdin="viewer-password\n")
        udp, web = os.path.join(self.scratch, "port"), os.path.join(self.scratch, "http-port")
        with open(os.path.join(self.scratch, "server.log"), "w") as log:
            self.server = subprocess.Popen(
                [os.path.join(BIN, "vyk-server"), "serve", "--listen", "127.0.0.1:0", "--port-file", udp,
                 "--http", "127.0.0.1:0", "--http-port-file", web, "--db", self.db,
                 "--shared", os.path.join(self.install, "conf/VykShared.conf"),
                 "--policy", os.path.join(self.scratch, "policy.ini")],
                stdout=subprocess.DEVNULL, stderr=log)
        wait_until("the server's ports", lambda: os.path.exists(udp) and os.path.exists(web))
        self.url = "http://127.0.0.1:%s" % open(web).read().strip()
        env = dict(os.environ, VYK_INSTALL_DIR=self.install, VYK_ROOT=self.root, VYK_IPC_NAMESPACE=self.ns,
                   PATH=self.bin, ASAN_OPTIONS="abort_on_error=0")
        subprocess.run([os.path.join(BIN, "vyk-custom"), "set", "--ip", "127.0.0.1", "--port",
                        open(udp).read().strip()], env=env, check=True, capture_output=True, timeout=WAIT)
        with open(os.path.join(self.scratch, "agent.err"), "w") as err:
            self.agent = subprocess.Popen([os.path.join(BIN, "vykagent")], env=env, stdout=subprocess.DEVNULL,
                                          stderr=err)

        def whole_report():
            if self.agent.poll() is not None:
                raise AssertionError("the agent ended with status %s" % self.agent.returncode)
            clients = json.loads(self.admin("clients", "--json"))
            if len(clients) == 1 and clients[0]["asset_no"]:
                reports = json.loads(self.admin("reports", "#1", "--json"))
                return clients[0] if any(r["kind"] == "whole" for r in reports) else None
            return None
        self.client = wait_until("the agent's first whole report", whole_report)
        # A second machine, so that a search has something to leave out.
        db = sqlite3.connect(self.db, timeout=30)
        with db:
            db.execute("INSERT INTO clients(client_id, asset_no, reg_state, computer_name, first_seen, last_seen)"
                       " VALUES('other-id', 'OTHER-1', 'registered', 'zz-other-desk', 1, 1)")
        db.close()

    def reports(self):
        return json.loads(self.admin("reports", "#1", "--json"))

    def stop(self):
        for proc in (self.agent, self.server):
            if proc is not None and proc.poll() is None:
                proc.send_signal(signal.SIGKILL if proc is self.agent else signal.SIGTERM)
                proc.wait(timeout=WAIT)
        for name in os.listdir("/dev/shm"):
            if name.startswith("vyk.%s." % self.ns):
                os.unlink(os.path.join("/dev/shm", name))
        if not os.environ.get("VYK_BROWSER_KEEP"):
            shutil.rmtree(self.scratch, ignore_errors=True)


class ConsoleInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet()
        try:
            cls.fleet.start()
            cls.profile = tempfile.mkdtemp(prefix="vyk-chromium-")
            cls.drv = chrome(cls.profile)
        except BaseException:
            cls.fleet.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.drv.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)
        cls.fleet.stop()

    def login(self, user, password):
        d = self.drv
        d.delete_all_cookies()
        d.get(self.fleet.url + "/login")
        d.find_element(By.ID, "user").send_keys(user)
        d.find_element(By.ID, "password").send_keys(password)
        d.find_element(By.ID, "submit").click()

    def ready(self):
        WebDriverWait(self.drv, WAIT).until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready"))

    def fleet_rows(self):
        # One script: the table is redrawn as the search narrows it.
        return self.drv.execute_script(
            "return Array.from(document.querySelectorAll('#fleet tbody tr')).map((r) => r.innerText);")

    def test_1_wrong_password_is_refused(self):
        self.login("admin", "not-the-password")
        msg = WebDriverWait(self.drv, WAIT).until(lambda d: d.find_element(By.ID, "message").text)
        self.assertIn("wrong user name or password", msg)
        self.assertTrue(self.drv.current_url.endswith("/login"))
        self.drv.get(self.fleet.url + "/")
        self.assertTrue(self.drv.current_url.endswith("/login"))  # still no session

    def test_2_fleet_lists_the_agent_and_search_narrows_it(self):
        self.login("admin", ADMIN_PASSWORD)
        WebDriverWait(self.drv, WAIT).until(lambda d: d.current_url == self.fleet.url + "/")
        self.ready()
        asset = self.fleet.client["asset_no"]
        rows = WebDriverWait(self.drv, WAIT).until(lambda d: len(self.fleet_rows()) == 2 and self.fleet_rows())
        self.assertTrue(any(asset in r and "online" in r for r in rows), rows)
        self.drv.find_element(By.ID, "search").send_keys(asset)
        rows = WebDriverWait(self.drv, WAIT).until(lambda d: len(self.fleet_rows()) == 1 and self.fleet_rows())
        self.assertIn(asset, rows[0])
        self.drv.find_element(By.ID, "search").clear()
        self.drv.find_element(By.ID, "search").send_keys("zz-other")
        rows = WebDriverWait(self.drv, WAIT).until(
            lambda d: self.fleet_rows() if len(self.fleet_rows()) == 1 and "zz-other" in self.fleet_rows()[0] else None)
        self.assertNotIn(asset, rows[0])
        # The charts were drawn from the served library.
        self.assertTrue(self.drv.execute_script("return typeof Chart !== 'undefined' && "
                                                "Chart.getChart('freshness-chart') !== undefined"))

    def open_machine(self):
        self.drv.get(self.fleet.url + "/client?id=1")
        self.ready()
        self.assertEqual(self.drv.find_element(By.ID, "error").text, "")

    def test_3_machine_page_shows_software_and_chart(self):
        self.login("admin", ADMIN_PASSWORD)
        WebDriverWait(self.drv, WAIT).until(lambda d: d.current_url == self.fleet.url + "/")
        self.open_machine()
        names = [c.text for c in self.drv.find_elements(By.CSS_SELECTOR, "#software-table tbody td:first-child")]
        self.assertIn("bash", names)
        self.assertTrue(any(n.startswith("marker-") for n in names), names)
        self.assertTrue(self.drv.execute_script("return Chart.getChart('software-chart') !== undefined"))
        self.assertIn(self.fleet.client["asset_no"], self.drv.find_element(By.ID, "title").text)
        self.drv.find_element(By.ID, "software-filter").send_keys("bash")
        WebDriverWait(self.drv, WAIT).until(lambda d: d.execute_script(
            "return Array.from(document.querySelectorAll('#software-table tbody td:first-child'))"
            ".map((c) => c.textContent);") == ["bash"])

    def test_4_scan_button_brings_the_agents_answer(self):
        self.login("admin", ADMIN_PASSWORD)
        WebDriverWait(self.drv, WAIT).until(lambda d: d.current_url == self.fleet.url + "/")
        self.open_machine()
        before = max(r["id"] for r in self.fleet.reports())
        # Read in one script: the page redraws the table while it waits.
        shown = lambda d: d.execute_script(
            "return Array.from(document.querySelectorAll('#reports-table a[data-report]'))"
            ".map((a) => Number(a.dataset.report));")
        self.assertEqual(max(shown(self.drv)), before)
        self.drv.find_element(By.ID, "scan").click()
        newest = WebDriverWait(self.drv, WAIT * 2).until(lambda d: max(shown(d)) > before and max(shown(d)))
        self.assertIn("scan answered", self.drv.find_element(By.ID, "action-result").text)
        stored = {r["id"]: r["kind"] for r in self.fleet.reports()}
        self.assertEqual(stored.get(newest), "scan")

    def test_5_action_without_csrf_token_is_refused(self):
        self.login("admin", ADMIN_PASSWORD)
        WebDriverWait(self.drv, WAIT).until(lambda d: d.current_url == self.fleet.url + "/")
        commands = lambda: sqlite3.connect(self.fleet.db, timeout=30).execute("SELECT count(*) FROM commands") \
            .fetchone()[0]
        before = commands()
        # The browser sends the session cookie, but no token.
        status = self.drv.execute_async_script(
            "const done = arguments[0];"
            "fetch('/api/v1/clients/1/scan', {method: 'POST', credentials: 'same-origin', body: ''})"
            ".then((r) => done(r.status));")
        self.assertEqual(status, 403)
        self.assertEqual(commands(), before)


if __name__ == "__main__":
    if not BIN or not TREE:
        sys.exit("VYK_BUILD_BIN_DIR and VYK_INSTALL_TREE must be set")
    unittest.main(verbosity=2)
