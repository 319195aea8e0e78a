#!/usr/bin/env python3
"""The web page in a real browser: Debian's headless chromium, driven over the DevTools protocol
through a pipe (--remote-debugging-pipe), so nothing beyond Python and chromium is needed.

    browser_check.py FIXTURE [SCREENSHOT_DIR]

FIXTURE is the page fixture program; it serves a melody whose keys light as it plays. Checks:
the keys show the colors of every matrix the page gets, a falling note is drawn on its key
before the key lights, the overlay is transparent, a PUT /settings changes the colors shown, a
rebound host name and a foreign origin are refused, and the token becomes a cookie. Screenshots
at 1280x720 and 390x844 go to SCREENSHOT_DIR when given. Exits 77 (skipped) without chromium.
"""
import base64
import http.server
import json
import os
import select
import shutil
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
  const record = window.__check = { matrices: 0, mismatches: [], lighted: [], late: [] };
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


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    fixture = sys.argv[1]
    shots = sys.argv[2] if len(sys.argv) > 2 else None
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("skipped: no chromium on PATH")
        return SKIPPED
    checks = Checks()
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
