#!/usr/bin/python3
"""The station's page in a headless Chromium: it loads, signs in with the station's token,
uploads an image, starts a job on two simulated receivers, sees both reach PASS in the grid and
in the history, fetches the history's CSV through its link, and saves a screenshot (kept at
the path given by --screenshot).

Runs as root in a container, hence Chromium's --no-sandbox; it gets a new empty profile and
reaches nothing outside this machine."""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

TOKEN = "browser-test-token-0123456789"
CHIP = "amd:0x01:0x2249:0x200000:1*0x4000+2*0x2000+1*0x8000+31*0x10000"  # Am29LV160DB


def wait_line(proc, pattern, seconds):
    """The first line of proc's standard output that matches, within the time."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        m = re.match(pattern, line)
        if m:
            return m
    raise RuntimeError(f"no line matching {pattern!r} within {seconds} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--screenshot", required=True)
    args = parser.parse_args()
    for program in ("chromium", "chromedriver"):
        if shutil.which(program) is None:
            sys.exit(f"{program} is not installed (scripts/setup installs chromium and chromium-driver)")

    work = tempfile.mkdtemp(prefix="varn_browser")
    ports = os.path.join(work, "ports")
    os.mkdir(ports)
    procs = []
    driver = None
    try:
        for port in (1, 2):
            sim = subprocess.Popen(
                [os.path.join(args.build, "varnsim"), "--port-dir", ports, "--port", str(port), "--baseband", "0x20",
                 "--cs", "0=" + CHIP, "--flash-out", os.path.join(work, f"flash{port}.bin")],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            procs.append(sim)
            wait_line(sim, rf"ready COM{port} ", 20)
        station = subprocess.Popen(
            [os.path.join(args.build, "varnstation"), "--listen", "127.0.0.1:0", "--data", os.path.join(work, "data"),
             "--port-dir", ports, "--token", TOKEN], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(station)
        url = wait_line(station, r"listening (http://127\.0\.0\.1:\d+/)", 20).group(1)

        image = os.path.join(work, "receiver-fw-2.4.1.s19")
        shutil.copy(os.path.join(args.build, "demo", "sample.s19"), image)

        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--window-size=1600,1500", f"--user-data-dir={work}/profile"):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        driver.set_page_load_timeout(60)
        driver.get(url)
        wait = WebDriverWait(driver, 120, poll_frequency=0.2)
        # The token once; the session cookie carries the event stream and the downloads.
        wait.until(lambda d: d.find_element(By.ID, "login").is_displayed())
        driver.find_element(By.ID, "token").send_keys(TOKEN + "\n")
        wait.until(lambda d: d.find_element(By.ID, "link").text == "live")

        driver.find_element(By.ID, "upload").send_keys(image)
        wait.until(lambda d: "Uploaded" in d.find_element(By.ID, "upload-state").text)
        assert "receiver-fw-2.4.1.s19" in Select(driver.find_element(By.ID, "image")).first_selected_option.text

        ports_input = driver.find_element(By.ID, "ports-input")
        ports_input.clear()
        ports_input.send_keys("1-2")
        Select(driver.find_element(By.ID, "baud")).select_by_visible_text("57600")
        driver.find_element(By.ID, "serial-1").send_keys("SN-240117-0001")
        driver.find_element(By.ID, "serial-2").send_keys("SN-240117-0002")
        driver.find_element(By.ID, "start").click()

        # Both tiles of the grid end in PASS.
        def badges(d):
            return [t.find_element(By.CLASS_NAME, "badge").text for t in d.find_elements(By.CSS_SELECTOR, "#ports .tile")]
        wait.until(lambda d: badges(d) == ["PASS", "PASS"])
        tiles = driver.find_elements(By.CSS_SELECTOR, "#ports .tile")
        assert "COM1" in tiles[0].text and "SN-240117-0001" in tiles[0].text, tiles[0].text
        assert "Am29LV160DB" in tiles[0].text and "BX20" in tiles[0].text, tiles[0].text
        error = driver.find_element(By.ID, "form-error").text
        assert not error, error

        # And the history shows both ports of the job as PASS.
        def history(d):
            return [r.text for r in d.find_elements(By.CSS_SELECTOR, "#history tr")]
        wait.until(lambda d: sum("PASS" in r for r in history(d)) == 2)
        rows = history(driver)
        assert any("SN-240117-0002" in r and "receiver-fw-2.4.1.s19" in r for r in rows), rows
        csv = driver.execute_async_script(
            "const done = arguments[0];"
            "fetch(document.getElementById('csv').href).then(r => r.text()).then(done, e => done(String(e)));")
        assert csv.count("\r\n") == 3 and "SN-240117-0001" in csv and ",PASS," in csv, csv
        driver.execute_script("window.scrollTo(0, 0)")
        os.makedirs(os.path.dirname(os.path.abspath(args.screenshot)), exist_ok=True)
        assert driver.save_screenshot(args.screenshot), "the screenshot could not be saved"
        print(f"screenshot: {args.screenshot}")
    finally:
        if driver is not None:
            driver.quit()
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
