"""What the browser tests need around the page: a real KorvelSrv32 on
loopback in a temporary copy of bin/, headless Chromium driven through
Selenium, and the command-line client tarvo. Everything started here is
stopped here, by its own process id, also when a test fails."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# Chromium without a network of its own: no background traffic, no updates,
# no QUIC; a fresh profile each time.
CHROMIUM_FLAGS = [
    "--headless=new",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
]

# What a run of the server leaves beside it; a developer's bin/ may hold
# them from "./korvel run", and a test starts from nothing.
STATE_FILES = {"TarvoDB", "TarvoLogs", "TarvoSsl", "KorvelSrv.ini", "KorvelFtc.ini", "banlist.txt",
               "gencl.tvc", "adminkey.txt", "server.out"}


def missing_tools():
    """What is absent for the browser tests, or an empty list."""
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    try:
        import selenium  # noqa: F401  (only whether it is there)
    except ImportError:
        missing.append("python3-selenium")
    return missing


def free_ports(n):
    """n distinct loopback ports nobody listens on right now."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def wait_until(what, timeout=10.0, step=0.05):
    """Polls what() until it is true or the time is up; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = what()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class Server:
    """KorvelSrv32 from a temporary copy of bin/, listening on loopback only."""

    def __init__(self, bin_dir, **settings):
        self.dir = tempfile.mkdtemp(prefix="korvel-web-")
        for name in os.listdir(bin_dir):
            if name in STATE_FILES:
                continue
            src = os.path.join(bin_dir, name)
            dst = os.path.join(self.dir, name)
            if os.path.isdir(src):
                shutil.copytree(src, dst, symlinks=True)
            else:
                shutil.copy2(src, dst)
        main, tls, admin, web = free_ports(4)
        self.port, self.web_port = main, web
        self.settings = {
            "PortMain": main, "PortMainSSL": tls, "PortAdmin": admin, "PortWeb": web,
            # The browser port's TLS twin is off (0): its fixed default
            # would clash between servers of tests running side by side.
            "PortWebSSL": 0,
            "StartAdmin": 0, "StartMainSSL": 0, "BindAddress": "127.0.0.1",
        }
        self.settings.update(settings)
        self.proc = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.web_port}/"

    def start(self):
        with open(os.path.join(self.dir, "KorvelSrv.ini"), "w", encoding="utf-8") as f:
            f.write("[Server]\n")
            for key, value in self.settings.items():
                f.write(f"{key}={value}\n")
        out = open(os.path.join(self.dir, "server.out"), "wb")
        self.proc = subprocess.Popen([os.path.join(self.dir, "KorvelSrv32")], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=subprocess.STDOUT)
        out.close()
        for port in (self.port, self.web_port):
            if not wait_until(lambda p=port: self.listening(p) or self.proc.poll() is not None, 15):
                raise RuntimeError(f"the server did not listen on {port}:\n{self.output()}")
            if self.proc.poll() is not None:
                raise RuntimeError(f"the server ended at its start:\n{self.output()}")

    def listening(self, port):
        with socket.socket() as s:
            s.settimeout(0.5)
            return s.connect_ex(("127.0.0.1", port)) == 0

    def output(self):
        with open(os.path.join(self.dir, "server.out"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None

    def remove(self, keep=False):
        self.stop()
        if keep or os.environ.get("KORVEL_KEEP_TEST_DIRS"):
            print(f"server files kept in {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


class Browser:
    """One headless Chromium with its own profile, at a window size."""

    def __init__(self, width=1280, height=800):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="korvel-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in CHROMIUM_FLAGS:
            options.add_argument(flag)
        options.add_argument(f"--user-data-dir={self.profile}")
        options.add_argument(f"--window-size={width},{height}")
        # Chromium's own log lines (console messages of the page) are read by the tests.
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.service = Service(CHROMEDRIVER)
        self.driver = webdriver.Chrome(service=self.service, options=options)
        self.driver.set_script_timeout(30)
        self.driver.set_page_load_timeout(30)

    def quit(self):
        try:
            self.driver.quit()
        finally:
            # quit() ends Chromium and the driver it started; this only
            # makes sure of the driver when quit() failed half-way.
            self.service.stop()
            shutil.rmtree(self.profile, ignore_errors=True)


def tarvo(bin_dir, port, account, password, *args, timeout=30, env=None):
    """Runs the command-line client against the server's TCP port."""
    e = {k: v for k, v in os.environ.items() if not k.startswith("TARVO_")}
    e["TARVO_PASSWORD"] = password
    e.update(env or {})
    cmd = [os.path.join(bin_dir, "tarvo"), "--server", f"127.0.0.1:{port}", "--account", account, *args]
    return subprocess.run(cmd, env=e, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)


class TarvoShell:
    """tarvo's shell as a child process: lines written to it, what it prints
    collected by a thread, looked for with a bounded wait."""

    def __init__(self, bin_dir, port, account, password):
        import threading

        e = {k: v for k, v in os.environ.items() if not k.startswith("TARVO_")}
        e["TARVO_PASSWORD"] = password
        self.proc = subprocess.Popen(
            [os.path.join(bin_dir, "tarvo"), "--server", f"127.0.0.1:{port}", "--account", account, "shell"],
            env=e, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.output = ""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.output += line

    def seen(self):
        with self.lock:
            return self.output

    def wait_for(self, text, timeout=15.0):
        return wait_until(lambda: text in self.seen() or self.proc.poll() is not None, timeout) and text in self.seen()

    def run(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.run("quit")
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(5)
        self.reader.join(5)
