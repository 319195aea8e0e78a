#!/usr/bin/env python3
"""The web page in a real browser: Debian's headless chromium, driven over the DevTools protocol
through a pipe (--remote-debugging-pipe), so nothing beyond Python and chromium is needed.

    browser_check.py FIXTURE [SCREENSHOT_DIR]
    browser_check.py --keyglow KEYGLOW [SCREENSHOT_DIR]

FIXTURE is the page fixture program; it serves a melody whose keys light as it plays. Checks:
the keys show the colors of every matrix the page gets, a falling note is drawn on its key
before the key lights, the overlay is transparent, a PUT /settings changes the colors shown, a
rebound host name and a foreign origin are refused, and the token becomes a cookie. Screenshots
at 1280x720 and 390x844 go to SCREENSHOT_DIR when given.

With --keyglow, the same through the keyglow binary's own runs: the demo with --web (its keys
against render's matrices, the notes falling before their keys light, the overlay, the
refusals, the token of an address that is not loopback), and, where jackd is installed, a live
run on a private JACK server whose PUT /settings lights a key. Its screenshots are named
keyglow-*.png. Exits 77 (skipped) without chromium.
"""
import base64
import http.server
import json
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

SKIPPED = 77


class Browser:
    """One headless chromium and one page in it, commands over the DevTools pipe."""

    def __init__(self, chromium, width, height, extra_args=()):
        self.profile = tempfile.mkdtemp(prefix="keyglow-chromium-")
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()
        args = [chromium, "--headless=new", "--remote-debugging-pipe", "--disable-gpu",
                "--hide-scrollbars", "--no-first-run", "--no-default-browser-check",
                "--user-data-dir=" + self.profile, *extra_args]
        # The sandbox needs user namespaces that a root session here does not get.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        script = 'exec "$0" "$@" 3<&%d 4>&%d' % (to_browser_read, from_browser_write)
        self.process = subprocess.Popen(["bash", "-c", script, *args],
                                        pass_fds=(to_browser_read, from_browser_write),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self.next_id = 0
        self.pending = b""
        self.events = []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.width, self.height = width, height
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        self.page("Page.enable")
        self.page("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1,
                   "mobile": width < 600})

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read_message(self, deadline):
        while b"\0" not in self.pending:
            if time.monotonic() > deadline:
                raise TimeoutError("the browser did not answer")
            ready, _, _ = select.select([self.from_browser], [], [], 0.2)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise RuntimeError("the browser closed its pipe")
                self.pending += chunk
        message, self.pending = self.pending.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        command = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            command["sessionId"] = session
        os.write(self.to_browser, json.dumps(command).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            message = self._read_message(deadline)
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            self.events.append(message)

    def page(self, method, params=None, timeout=30):
        return self.call(method, params, self.session, timeout)

    def navigate(self, url):
        frame = self.page("Page.navigate", {"url": url})
        if frame.get("errorText"):
            raise RuntimeError("navigate %s: %s" % (url, frame["errorText"]))
        # The new document, loaded: not the one before it, whose load may come late.
        if not self.wait_for('document.readyState === "complete" && location.href !== '
                             '"about:blank"', timeout=30):
            raise TimeoutError("navigate %s: no page" % url)

    def evaluate(self, expression):
        result = self.page("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("page: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def wait_for(self, expression, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.evaluate(expression):
                    return True
            except RuntimeError:
                pass  # a document on its way
            time.sleep(0.1)
        return False

    def screenshot(self):
        return base64.b64decode(self.page("Page.captureScreenshot", {"format": "png"})["data"])


# Runs in the page before its own script: every message the page's socket gets is checked right
# after the page has handled it, and every frame the canvas is read along each key's middle.
RECORDER = r"""
(() => {
  // lighted: keys that lit after being dark while the canvas was drawn; late: of those, the
  // ones whose column showed no falling note in any frame drawn while they were dark.
  const record = window.__check = { matrices: 0, mismatches: [], lighted: [], late: [], seen: [] };
  const merged = [], drawnAt = {}, darkSince = {};
  // A frame is read before the page draws the next one, so a reading counts from the second
  // frame after the first notes came.
  let notesFrames = -1, sampledAt = -1;
  const rgb = (hex) => {
    const n = parseInt(hex.slice(1), 16);
    return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
  };
  let keyboard = null;
  const check = (message) => {
    if (message.type === "keyboard") keyboard = message;
    if (message.type === "notes" && notesFrames < 0) notesFrames = 0;
    if (message.type !== undefined || !keyboard) return;
    record.matrices++;
    if (record.seen.length < 5000) record.seen.push(message.leds.join(","));
    const before = merged.slice();
    message.leds.forEach((b, i) => { merged[i] = b; });
    const now = performance.now();
    for (const element of document.querySelectorAll("#keyboard .key")) {
      const key = Number(element.dataset.key);
      const byte = merged[key - 1] || 0;
      const shown = getComputedStyle(element).backgroundColor;
      const unlit = element.classList.contains("black") ? "rgb(32, 32, 32)"
                  : element.classList.contains("white") ? "rgb(244, 244, 240)" : "rgb(58, 61, 68)";
      const want = byte === 0 ? unlit : rgb(keyboard.palette[String(byte)] || keyboard.other);
      if (shown !== want && record.mismatches.length < 20)
        record.mismatches.push({ t: message.t, key, byte, shown, want });
      // A key that went dark and lit again before any frame was drawn tells nothing.
      if (byte !== 0 && before[key - 1] === 0 && sampledAt >= darkSince[key]) {
        record.lighted.push(key);
        if (!((drawnAt[key] || -1) >= darkSince[key])) record.late.push(key);
      }
      if (byte === 0 && before[key - 1] !== 0) darkSince[key] = now;
    }
  };
  const add = WebSocket.prototype.addEventListener;
  WebSocket.prototype.addEventListener = function (type, listener, options) {
    if (type !== "message") return add.call(this, type, listener, options);
    return add.call(this, type, (event) => {
      listener(event);
      check(JSON.parse(event.data));
    }, options);
  };
  const sample = () => {
    const canvas = document.getElementById("falling");
    if (notesFrames >= 0) notesFrames++;
    if (canvas && canvas.width > 0 && keyboard && notesFrames >= 2) {
      const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      for (const element of document.querySelectorAll("#keyboard .key")) {
        const key = Number(element.dataset.key);
        if (merged[key - 1]) continue;
        const box = element.getBoundingClientRect();
        const x = Math.floor((box.left + box.width / 2) * canvas.width / canvas.clientWidth);
        for (let y = 0; y < canvas.height; y += 4)
          if (pixels[(y * canvas.width + x) * 4 + 3] > 0) {
            drawnAt[key] = performance.now();
            break;
          }
      }
      sampledAt = performance.now();
    }
    requestAnimationFrame(sample);
  };
  requestAnimationFrame(sample);
})();
"""


def png_pixel(png, x, y):
    """The RGBA of one pixel of an 8-bit RGBA PNG, decoded here: no imaging library needed."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at, data, width, height = 8, b"", 0, 0
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and color == 6, "not 8-bit RGBA"
        elif kind == b"IDAT":
            data += body
        at += 12 + length
    raw = zlib.decompress(data)
    stride = width * 4
    previous = bytearray(stride)
    for row in range(height):
        line = raw[row * (stride + 1):(row + 1) * (stride + 1)]
        kind, line = line[0], bytearray(line[1:])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            corner = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + predictor) & 255
        if row == y:
            return tuple(line[x * 4:x * 4 + 4])
        previous = line
    raise IndexError("no such pixel")


class Checks:
    def __init__(self):
        self.failed = []

    def expect(self, ok, what):
        print(("ok      " if ok else "FAILED  ") + what)
        if not ok:
            self.failed.append(what)


def start_foreign_site():
    """Another site on the loopback address: a blank page, no policy."""
    class Blank(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.write(b"<!doctype html><title>elsewhere</title>")

        def log_message(self, *args):
            pass

    site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Blank)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    return site


def start_fixture(fixture, *args):
    process = subprocess.Popen([fixture, "--seconds", "60", *args], stdout=subprocess.PIPE,
                               text=True)
    return process, process.stdout.readline().strip()


def start_keyglow(keyglow, *args, env=None):
    """keyglow with args; the address it says it serves on, from the first line on stderr."""
    process = subprocess.Popen([keyglow, *args], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
                               env=env)
    return process, process.stderr.readline().strip()


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def start_private_jackd():
    """jackd on the dummy driver under a name of its own; its environment, or nothing."""
    jackd = shutil.which("jackd")
    if not jackd or not shutil.which("jack_lsp"):
        return None, None
    env = dict(os.environ, JACK_DEFAULT_SERVER="kg-browser-%d" % os.getpid(),
               JACK_NO_AUDIO_RESERVATION="1")
    server = subprocess.Popen([jackd, "-n", env["JACK_DEFAULT_SERVER"], "-r", "-d", "dummy"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    for _ in range(100):
        if subprocess.run(["jack_lsp"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return server, env
        if server.poll() is not None:
            break
        time.sleep(0.1)
    stop_private_jackd(server)
    return None, None


def stop_private_jackd(server):
    """Stops jackd by SIGTERM, so that it gives back its place in the machine's table of JACK
    servers (a killed one keeps it, and eight such places left make every later jackd fail)."""
    if server.poll() is None:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def in_order(seen, rendered):
    """Whether every matrix seen is one of rendered's, in rendered's order."""
    at = 0
    for leds in seen:
        while at < len(rendered) and rendered[at] != leds:
            at += 1
        if at == len(rendered):
            return False
    return True


def check_keyglow(keyglow, chromium, shots, checks):
    # Without the demo's own settings, whose scale lights keys from the start, every key the
    # piece lights lights from dark. Slowed, so the run outlasts every check made on it.
    plain = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    plain.write("{}")
    plain.close()
    run = ["demo", "--settings", plain.name, "--speed", "0.5"]
    rendered = [",".join(str(b) for b in json.loads(line)["leds"]) for line in
                subprocess.run([keyglow, *run, "-o", "-"], check=True, capture_output=True,
                               text=True).stdout.splitlines()]
    demo, url = start_keyglow(keyglow, *run, "--every-matrix", "--web", "0")
    os.unlink(plain.name)
    checks.expect(url.startswith("http://127.0.0.1:") and url.endswith("/"),
                  "keyglow demo --web 0 says where: " + url)
    port = url.split(":")[2].split("/")[0]
    browsers = []
    try:
        # Both sizes watch the same run, and an overlay beside them.
        for width, height in ((1280, 720), (390, 844)):
            browser = Browser(chromium, width, height)
            browsers.append(browser)
            browser.page("Page.addScriptToEvaluateOnNewDocument", {"source": RECORDER})
            browser.navigate(url)
        overlay = Browser(chromium, 1280, 720)
        browsers.append(overlay)
        overlay.page("Emulation.setDefaultBackgroundColorOverride",
                     {"color": {"r": 0, "g": 0, "b": 0, "a": 0}})
        overlay.navigate(url + "?overlay=1")
        time.sleep(8)  # well into the piece: keys lit, notes falling
        for browser in browsers[:2]:
            size = "%dx%d" % (browser.width, browser.height)
            record = browser.evaluate("window.__check")
            checks.expect(record["matrices"] > 20 and not record["mismatches"],
                          "keyglow %s: the keys show the colors of %d matrices (%s)"
                          % (size, record["matrices"], record["mismatches"][:3]))
            checks.expect(in_order(record["seen"], rendered),
                          "keyglow %s: the matrices are render's, in its order" % size)
            lighted = sorted(set(record["lighted"]))
            checks.expect(len(lighted) >= 5 and not record["late"],
                          "keyglow %s: a falling note on each key before it lights (%d times; "
                          "late: %s)" % (size, len(record["lighted"]), record["late"]))
            if browser.width < 600:
                played = [i + 1 for line in rendered for i, b in enumerate(line.split(","))
                          if b != "0"]
                drawn = browser.evaluate(
                    '[...document.querySelectorAll("#keyboard .key")].map(k => +k.dataset.key)')
                checks.expect(drawn and (min(drawn), max(drawn)) == (min(played), max(played)),
                              "keyglow %s: the song's range fills the width (keys %s..%s)"
                              % (size, min(drawn or [0]), max(drawn or [0])))
            if shots:
                with open(os.path.join(shots, "keyglow-%s.png" % size), "wb") as out:
                    out.write(browser.screenshot())
        png = overlay.screenshot()
        key_top = overlay.evaluate(
            'document.querySelector("#keyboard .key.white").getBoundingClientRect().top')
        corner, key = png_pixel(png, 5, 5), png_pixel(png, 5, int(key_top) + 100)
        checks.expect(corner[3] == 0 and key[3] == 255,
                      "keyglow overlay: transparent around the keys %s, opaque keys %s"
                      % (corner, key))
        if shots:
            with open(os.path.join(shots, "keyglow-overlay-1280x720.png"), "wb") as out:
                out.write(png)
        status = browsers[0].evaluate(
            'fetch("/settings", {method: "PUT", body: "{}"}).then(async r => [r.status, '
            'await r.text()])')
        checks.expect(status[0] == 400 and status[1].startswith("demo: "),
                      "keyglow demo: a PUT /settings is refused in a run that takes none: %s"
                      % status)
        foreign = start_foreign_site()
        try:
            browsers[0].navigate("http://127.0.0.1:%d/" % foreign.server_port)
            opened = browsers[0].evaluate(
                'new Promise(done => { const s = new WebSocket("ws://127.0.0.1:%s/ws");'
                ' s.onopen = () => done("open"); s.onclose = () => done("refused"); })' % port)
            checks.expect(opened == "refused", "keyglow: a foreign origin's WebSocket: " + opened)
        finally:
            foreign.shutdown()
    finally:
        for browser in browsers:
            browser.close()
    rebound = Browser(chromium, 800, 600, ["--host-resolver-rules=MAP evil.example 127.0.0.1"])
    try:
        rebound.navigate("http://evil.example:%s/" % port)
        text = rebound.evaluate("document.body.innerText")
        checks.expect(text.startswith("forbidden: Host"), "keyglow: a rebound name: " + text.strip())
    finally:
        rebound.close()
        stop(demo)

    # Every address of the machine, so a token; the browser still comes by the loopback one.
    demo, url = start_keyglow(keyglow, "demo", "--web", "0.0.0.0:0")
    browser = Browser(chromium, 800, 600)
    try:
        checks.expect(url.startswith("http://0.0.0.0:") and "/?token=" in url,
                      "keyglow --web 0.0.0.0:0 says its token: " + url.split("=")[0] + "=...")
        local = url.replace("0.0.0.0", "127.0.0.1")
        browser.navigate(local.split("?")[0])
        text = browser.evaluate("document.body.innerText")
        checks.expect(text.startswith("unauthorized"), "keyglow without the token: " + text.strip())
        browser.navigate(local)
        checks.expect(browser.wait_for(
            'document.getElementById("connection").dataset.state === "open"'),
            "keyglow: with the token's cookie the page connects")
    finally:
        browser.close()
        stop(demo)

    jackd, env = start_private_jackd()
    if not jackd:
        print("skipped: no jackd, so no live run to take new settings")
        return
    live, url = start_keyglow(keyglow, "live", "--name", "kg-browser", "--web", "0", env=env)
    browser = Browser(chromium, 1280, 720)
    try:
        browser.navigate(url)
        browser.wait_for('document.querySelectorAll("#keyboard .key").length === 88')
        # The page is served before the run's JACK client is live; until then a PUT is refused
        # as "not live", which a loaded machine can make last a while.
        for _ in range(100):
            status, said = browser.evaluate(
                'fetch("/settings", {method: "PUT", body: JSON.stringify({direct_keys: {"40": '
                '"green"}, strip: {palette: {green: "#123456"}}})})'
                '.then(async r => [r.status, await r.text()])')
            if status != 400 or "not live" not in said:
                break
            time.sleep(0.1)
        checks.expect(status == 200, "keyglow live: PUT /settings from the page: %s %s"
                      % (status, said))
        checks.expect(browser.wait_for(
            'getComputedStyle(document.querySelector(\'#keyboard .key[data-key="40"]\'))'
            '.backgroundColor === "rgb(18, 52, 86)"'),
            "keyglow live: the agent lights the new key in the new palette")
        refused = browser.evaluate(
            'fetch("/settings", {method: "PUT", body: "{\\"keys\\": 61}"})'
            '.then(async r => [r.status, await r.text()])')
        checks.expect(refused[0] == 400 and "key count" in refused[1],
                      "keyglow live: settings it cannot take are refused: %s" % refused)
        if shots:
            with open(os.path.join(shots, "keyglow-live-1280x720.png"), "wb") as out:
                out.write(browser.screenshot())
    finally:
        browser.close()
        stop(live)
        stop_private_jackd(jackd)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("skipped: no chromium on PATH")
        return SKIPPED
    checks = Checks()
    if sys.argv[1] == "--keyglow":
        check_keyglow(sys.argv[2], chromium, sys.argv[3] if len(sys.argv) > 3 else None, checks)
        print("%d failed" % len(checks.failed))
        return 1 if checks.failed else 0
    fixture = sys.argv[1]
    shots = sys.argv[2] if len(sys.argv) > 2 else None
    server, url = start_fixture(fixture)
    port = url.split(":")[2].split("/")[0]
    try:
        for width, height in ((1280, 720), (390, 844)):
            browser = Browser(chromium, width, height)
            try:
                browser.page("Page.addScriptToEvaluateOnNewDocument", {"source": RECORDER})
                browser.navigate(url)
                size = "%dx%d" % (width, height)
                checks.expect(browser.wait_for(
                    'document.getElementById("connection").dataset.state === "open"'),
                    size + ": the page connects")
                time.sleep(4.5)  # more than one pass of the melody, every key of it lit once
                record = browser.evaluate("window.__check")
                checks.expect(record["matrices"] > 100 and not record["mismatches"],
                              "%s: the keys show the colors of %d matrices (%s)"
                              % (size, record["matrices"], record["mismatches"][:3]))
                lighted = sorted(set(record["lighted"]))
                checks.expect(len(lighted) >= 5 and not record["late"],
                              "%s: a falling note on each key before it lights (%d times, keys "
                              "%s; late: %s)" % (size, len(record["lighted"]), lighted,
                                                 record["late"]))
                if width < 600:
                    drawn = browser.evaluate(
                        '[...document.querySelectorAll("#keyboard .key")].map(k => +k.dataset.key)')
                    checks.expect(drawn and min(drawn) == 28 and max(drawn) == 52,
                                  size + ": the part's range fills the width (keys %s..%s)"
                                  % (min(drawn or [0]), max(drawn or [0])))
                if shots:
                    with open(os.path.join(shots, "page-%s.png" % size), "wb") as out:
                        out.write(browser.screenshot())
            finally:
                browser.close()

        browser = Browser(chromium, 1280, 720)
        try:
            browser.page("Emulation.setDefaultBackgroundColorOverride",
                         {"color": {"r": 0, "g": 0, "b": 0, "a": 0}})
            browser.navigate(url + "?overlay=1")
            browser.wait_for('document.querySelectorAll("#keyboard .key").length === 88')
            png = browser.screenshot()
            corner = png_pixel(png, 5, 5)
            key_top = browser.evaluate(
                'document.querySelector("#keyboard .key.white").getBoundingClientRect().top')
            key = png_pixel(png, 5, int(key_top) + 100)
            checks.expect(corner[3] == 0 and key[3] == 255,
                          "overlay: transparent around the keys %s, opaque keys %s"
                          % (corner, key))
            checks.expect(browser.evaluate(
                'getComputedStyle(document.getElementById("bar")).display === "none"'),
                "overlay: no header or controls")
            if shots:
                with open(os.path.join(shots, "overlay-1280x720.png"), "wb") as out:
                    out.write(png)

            browser.navigate(url)
            browser.wait_for('document.querySelectorAll("#keyboard .key").length === 88')
            status = browser.evaluate(
                'fetch("/settings", {method: "PUT", body: JSON.stringify('
                '{strip: {palette: {green: "#123456"}}})}).then(r => r.status)')
            checks.expect(status == 200, "PUT /settings from the page: %s" % status)
            checks.expect(browser.wait_for(
                '[...document.querySelectorAll("#keyboard .key")].some(k => '
                'k.dataset.byte === "1" && getComputedStyle(k).backgroundColor === '
                '"rgb(18, 52, 86)")'), "the new palette shows on the keys")
            refused = browser.evaluate(
                'fetch("/settings", {method: "PUT", body: "{\\"keys\\": 0}"})'
                '.then(async r => [r.status, await r.text()])')
            checks.expect(refused[0] == 400 and refused[1].startswith("web: keys: "),
                          "a bad PUT /settings is refused with the reader's message: %s"
                          % refused)

            # A page of another site, without the page's policy, that opens this server's
            # socket: the browser sends the upgrade, and the server refuses it.
            foreign = start_foreign_site()
            try:
                browser.navigate("http://127.0.0.1:%d/" % foreign.server_port)
                opened = browser.evaluate(
                    'new Promise(done => { const s = new WebSocket("ws://127.0.0.1:%s/ws");'
                    ' s.onopen = () => done("open"); s.onclose = () => done("refused"); })'
                    % port)
                checks.expect(opened == "refused", "a foreign origin's WebSocket: " + opened)
            finally:
                foreign.shutdown()
        finally:
            browser.close()

        # DNS rebinding: a name of another site that resolves to this machine.
        browser = Browser(chromium, 800, 600,
                          ["--host-resolver-rules=MAP evil.example 127.0.0.1"])
        try:
            browser.navigate("http://evil.example:%s/" % port)
            text = browser.evaluate("document.body.innerText")
            checks.expect(text.startswith("forbidden: Host"), "a rebound name: " + text.strip())
        finally:
            browser.close()

        token_server, token_url = start_fixture(fixture, "--token")
        browser = Browser(chromium, 800, 600)
        try:
            bare = token_url.split("?")[0]
            browser.navigate(bare)
            text = browser.evaluate("document.body.innerText")
            checks.expect(text.startswith("unauthorized"), "without the token: " + text.strip())
            browser.navigate(token_url)
            checks.expect(browser.evaluate("location.search") == "",
                          "the token leaves the address bar")
            checks.expect(browser.wait_for(
                'document.getElementById("connection").dataset.state === "open"'),
                "with the token's cookie the page connects")
        finally:
            browser.close()
            token_server.kill()
            token_server.wait()
    finally:
        server.kill()
        server.wait()
    print("%d failed" % len(checks.failed))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
