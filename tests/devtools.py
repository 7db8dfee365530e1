# SPDX-License-Identifier: GPL-3.0-or-later
# Debian's chromium, headless, driven over its DevTools protocol: a WebSocket client (RFC 6455)
# written on Python's standard library, one page, and every console message, log entry,
# exception, dialog and Content-Security-Policy violation that the page makes kept for the test.
import base64
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import urllib.parse


def find_chromium():
    """The browser: VASKOL_CHROMIUM if set, else chromium on PATH; None when there is none."""
    named = os.environ.get("VASKOL_CHROMIUM")
    if named:
        return named
    return shutil.which("chromium") or shutil.which("chromium-browser")


class WebSocket:
    """A client's end of a WebSocket: text frames out, masked; text frames in, whole."""

    def __init__(self, url, timeout):
        parts = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n"
                           % (parts.path, parts.hostname, parts.port, key)).encode())
        response = b""
        while b"\r\n\r\n" not in response:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the browser closed the WebSocket at its start")
            response += chunk
        head, self.buffer = response.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("no WebSocket: %r" % head[:200])

    def send(self, text):
        payload = text.encode()
        header = bytearray([0x81])
        if len(payload) < 126:
            header.append(0x80 | len(payload))
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        mask = os.urandom(4)
        header += mask
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes(header) + masked)

    def _take(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("the browser closed the WebSocket")
            self.buffer += chunk
        taken, self.buffer = self.buffer[:count], self.buffer[count:]
        return taken

    def receive(self):
        message = b""
        while True:
            first, second = self._take(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._take(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._take(8))[0]
            payload = self._take(length)
            opcode = first & 0x0F
            if opcode == 0x8:
                raise RuntimeError("the browser closed the WebSocket")
            if opcode in (0x9, 0xA):
                continue
            message += payload
            if first & 0x80:
                return message.decode()

    def close(self):
        self.sock.close()


# Kept as soon as any document of the page starts, before the page's own script: every CSP
# violation that the document reports.
WATCH_VIOLATIONS = """
window.__violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.__violations.push(e.violatedDirective + " " + e.blockedURI);
});
"""


class Browser:
    """A headless chromium with one page, its events kept in `events`."""

    def __init__(self, chromium, artefacts, timeout=60):
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="serve-chromium-")
        argv = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-extensions", "--disable-dev-shm-usage",
                "--user-data-dir=" + self.profile, "--remote-debugging-port=0",
                "--window-size=1200,900", "about:blank"]
        # Chromium's own sandbox cannot start as root; any other user keeps it.
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")
        self.log = open(os.path.join(artefacts, "serve-chromium.log"), "wb")
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.PIPE)
        deadline = time.monotonic() + timeout
        url = None
        while time.monotonic() < deadline and url is None:
            line = self.process.stderr.readline()
            if not line:
                break
            self.log.write(line)
            found = re.search(rb"DevTools listening on (ws://\S+)", line)
            if found:
                url = found.group(1).decode()
        if url is None:
            self.close()
            raise RuntimeError("chromium gave no DevTools address; see serve-chromium.log")
        # The rest of its standard error goes to the log, read by a thread so that no pipe fills.
        import threading
        threading.Thread(target=self._drain, daemon=True).start()
        self.ws = WebSocket(url, timeout)
        self.next_id = 0
        self.events = []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            self.call(domain + ".enable", session=True)
        self.call("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH_VIOLATIONS},
                  session=True)

    def _drain(self):
        for line in self.process.stderr:
            self.log.write(line)

    def call(self, method, params=None, session=False):
        """Sends one command and waits for its answer, keeping the events met on the way."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        self.ws.send(json.dumps(message))
        while True:
            reply = json.loads(self.ws.receive())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, session=True)
        if "exceptionDetails" in result:
            raise RuntimeError("evaluate %s: %s" % (expression[:80], result["exceptionDetails"]))
        return result["result"].get("value")

    def open(self, url):
        """Loads `url` and waits until the page says it has drawn its view (or failed)."""
        self.call("Page.navigate", {"url": url}, session=True)
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            state = self.evaluate("document.readyState === 'complete' && document.body ? "
                                  "(document.body.dataset.ready || '') : ''")
            if state:
                return state
            time.sleep(0.05)
        raise RuntimeError("%s: the page did not finish within %d s" % (url, self.timeout))

    def wait_for(self, expression):
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            if self.evaluate(expression):
                return True
            time.sleep(0.05)
        return False

    def screenshot(self, selector, path):
        """A PNG of the element that `selector` finds, written to `path`."""
        box = self.evaluate("(() => { const r = document.querySelector(%s)"
                            ".getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })()"
                            % json.dumps(selector))
        shot = self.call("Page.captureScreenshot", {"format": "png", "clip": {
            "x": box[0], "y": box[1], "width": box[2], "height": box[3], "scale": 1}},
            session=True)
        with open(path, "wb") as out:
            out.write(base64.b64decode(shot["data"]))

    def complaints(self):
        """What the page said that it should not have: console messages, log entries,
        exceptions, dialogs (a script of the index's that ran) and CSP violations."""
        found = []
        for event in self.events:
            method = event["method"]
            params = event.get("params", {})
            if method == "Runtime.consoleAPICalled":
                found.append("console.%s: %s" % (params.get("type"), [
                    a.get("value", a.get("description")) for a in params.get("args", [])]))
            elif method == "Log.entryAdded":
                entry = params.get("entry", {})
                found.append("log %s %s: %s %s" % (entry.get("level"), entry.get("source"),
                                                   entry.get("text"), entry.get("url", "")))
            elif method == "Runtime.exceptionThrown":
                found.append("exception: %s" % params.get("exceptionDetails", {}))
            elif method == "Page.javascriptDialogOpening":
                found.append("dialog: %s" % params.get("message"))
        try:
            violations = self.evaluate("window.__violations || []")
        except RuntimeError as error:
            violations = [str(error)]
        found += ["CSP violation: %s" % v for v in violations]
        return found

    def close(self):
        if getattr(self, "ws", None) is not None:
            try:
                self.call("Browser.close")
            except (RuntimeError, OSError):
                pass
            self.ws.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)
