#!/usr/bin/python3
"""Screenshots of vyk-server's web console in headless Chromium.

console-screenshots.py URL USER OUTDIR [CLIENT_ID]
The password is read from standard input (one line). Writes OUTDIR/fleet.png
and OUTDIR/machine.png (the machine page of CLIENT_ID, default 1) and prints
their paths. Waits at most 60 s for each page.
"""
import os
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__.strip().splitlines()[2])
    url, user, outdir = sys.argv[1].rstrip("/"), sys.argv[2], sys.argv[3]
    client = sys.argv[4] if len(sys.argv) == 5 else "1"
    password = sys.stdin.readline().rstrip("\n")
    profile = tempfile.mkdtemp(prefix="vyk-shots-")
    opts = webdriver.ChromeOptions()
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--window-size=1280,1300", "--hide-scrollbars"):
        opts.add_argument(arg)
    opts.binary_location = "/usr/bin/chromium"
    drv = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        drv.set_page_load_timeout(60)
        wait = WebDriverWait(drv, 60)
        drv.get(url + "/login")
        drv.find_element(By.ID, "user").send_keys(user)
        drv.find_element(By.ID, "password").send_keys(password)
        drv.find_element(By.ID, "submit").click()
        wait.until(lambda d: d.current_url == url + "/")
        ready = lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready")
        os.makedirs(outdir, exist_ok=True)
        shots = []
        for name, page in (("fleet", "/"), ("machine", "/client?id=" + client)):
            drv.get(url + page)
            wait.until(ready)
            path = os.path.join(outdir, name + ".png")
            drv.save_screenshot(path)
            shots.append(path)
        print("\n".join(shots))
    finally:
        drv.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
