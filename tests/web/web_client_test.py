"""Browser tests of the web client: the page's own codecs checked in
Chromium against independent Python encodings and the server's test
vectors, then whole sessions of two browsers and the command-line client
against a real KorvelSrv32 on loopback.

Run by ctest (tests/web/CMakeLists.txt) with KORVEL_BIN_DIR set. With
KORVEL_WEB_SHOTS=DIR the end-to-end test also leaves the screenshots
tools/web-screenshots.sh collects. Exits 77 (skipped) without Chromium,
its driver or Selenium."""

import base64
import hashlib
import json
import os
import shutil
import struct
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import korvel_web  # noqa: E402

BIN_DIR = os.environ.get("KORVEL_BIN_DIR", "")
SHOTS = os.environ.get("KORVEL_WEB_SHOTS", "")
ADMIN_KEY = "webtestadminkey"
WAIT = 15  # seconds any one thing may take to show up

if korvel_web.missing_tools():
    print("skipped: missing " + ", ".join(korvel_web.missing_tools()))
    sys.exit(77)

from selenium.common.exceptions import (  # noqa: E402
    NoSuchElementException, StaleElementReferenceException, TimeoutException, WebDriverException)
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def png(width, height, pixel):
    """A PNG file of pixel(x, y) -> (r, g, b): a picture to upload."""
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def password_hash(account, password):
    return hashlib.md5(account.lower().encode() + b"ZEPHYRKLU" + password.encode()).digest()


class Page:
    """One browser window on the page, with the steps a person takes."""

    def __init__(self, url, width=1280, height=800):
        self.browser = korvel_web.Browser(width, height)
        self.d = self.browser.driver
        self.url = url
        self.size(width, height)
        self.d.get(url)

    def size(self, width, height):
        """The page's viewport exactly (a window's size would include its
        frame, and windows have a least width), phone-like when narrow."""
        self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 700})

    def quit(self):
        self.browser.quit()

    # ---- Finding things ----------------------------------------------------------

    def wait(self, what, timeout=WAIT, message=""):
        """Waits for what() to be true. The list is drawn anew on every change,
        so an element found a moment ago may be gone: that only means look
        again. message may be a function, called only to report a failure."""
        try:
            return WebDriverWait(self.d, timeout, poll_frequency=0.05,
                                 ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)
                                 ).until(lambda d: what())
        except TimeoutException:
            if callable(message):
                try:
                    message = message()
                except WebDriverException as e:
                    message = f"(could not say more: {e.msg})"
            raise AssertionError(message or "waited in vain") from None

    def find(self, css, root=None):
        return (root or self.d).find_element(By.CSS_SELECTOR, css)

    def finds(self, css, root=None):
        return (root or self.d).find_elements(By.CSS_SELECTOR, css)

    def shown(self, css, timeout=WAIT):
        return self.wait(lambda: next((e for e in self.finds(css) if e.is_displayed()), None), timeout,
                         f"{css} not shown")

    def text_in(self, css, text, timeout=WAIT):
        self.wait(lambda: any(text in e.text for e in self.finds(css)), timeout,
                  lambda: f"{text!r} not in {css}: {[e.text for e in self.finds(css)]}")

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def module(self, body):
        """Runs body in an async function with the page's modules imported as
        bex, md5, texts; resolves with its return value."""
        return self.d.execute_async_script(
            """const done = arguments[arguments.length - 1];
            Promise.all([import('./js/bex.js'), import('./js/md5.js'), import('./js/texts.js')])
              .then(([bex, md5, texts]) => (async () => {""" + body + """})())
              .then(done, (e) => done({error: String(e)}));""")

    def errors(self):
        """Console errors of the page (a refused script, style or picture shows
        up here too), less the ones a test causes on purpose."""
        return [e for e in self.d.get_log("browser") if e["level"] == "SEVERE"]

    # ---- Steps ---------------------------------------------------------------------

    def register(self, account, password, email):
        self.find("#tab-register").click()
        form = self.shown("#register-form")
        self.wait(lambda: self.find("#register-fields").is_enabled(), message="registration stays closed")
        for name, value in (("account", account), ("password", password), ("again", password), ("email", email)):
            self.find(f"[name={name}]", form).send_keys(value)
        self.find("button[type=submit]", form).click()
        self.logged_in(account)

    def login(self, account, password, stay=False, expect_ok=True):
        form = self.shown("#login-form")
        for name, value in (("account", account), ("password", password)):
            field = self.find(f"[name={name}]", form)
            field.clear()
            field.send_keys(value)
        if self.find("[name=stay]", form).is_selected() != stay:
            self.find("[name=stay]", form).click()
        self.find("button[type=submit]", form).click()
        if expect_ok:
            self.logged_in(account)

    def logged_in(self, account):
        self.shown("#app-view")
        self.wait(lambda: self.find("#me-name").text == account, message=f"not logged in as {account}")

    def logout(self):
        self.menu("#me-name", "logout")
        self.shown("#login-form")

    def menu(self, near, action):
        """Chooses an item of the menu in the header of near."""
        header = self.find(near).find_element(By.XPATH, "./ancestor::header")
        self.find("details.menu summary", header).click()
        self.shown(f'[data-action="{action}"]').click()

    def dialog(self):
        return self.shown("dialog[open]")

    def fill(self, values, submit=True):
        box = self.dialog()
        for name, value in values.items():
            field = self.find(f"[name={name}]", box)
            if field.tag_name == "select":
                field.find_element(By.XPATH, f".//option[normalize-space()='{value}']").click()
            elif field.get_attribute("type") == "checkbox":
                if field.is_selected() != value:
                    field.click()
            else:
                field.clear()
                field.send_keys(value)
        if submit:
            self.find("button[type=submit]", box).click()
        return box

    def closed_dialogs(self):
        self.wait(lambda: not self.finds("dialog[open]"), message="the dialog stays open")

    def contact(self, account):
        return self.shown(f'#contact-list .contact[data-account="{account}"]')

    def contact_text(self, account, text):
        self.wait(lambda: text in self.contact(account).text,
                  message=lambda: f"{account}'s entry lacks {text!r}: {self.contact(account).text!r}")

    def open_chat(self, account):
        self.contact(account).click()
        self.shown("#compose")

    def say(self, text):
        box = self.find("#compose")
        box.send_keys(text)
        box.send_keys(Keys.ENTER)

    def bubbles(self):
        return [(e.get_attribute("class"), e.get_attribute("data-state"), e.text) for e in self.finds("#messages .bubble")]

    def shot(self, name):
        if SHOTS:
            self.js("document.querySelector('#toast').textContent = ''")  # a passing notice
            time.sleep(0.3)  # pictures drawn after their bytes came
            self.d.save_screenshot(os.path.join(SHOTS, name + ".png"))


class PageCodecsTest(unittest.TestCase):
    """The page's packet codec, MD5, login proof and texts, in Chromium."""

    @classmethod
    def setUpClass(cls):
        cls.server = korvel_web.Server(BIN_DIR)
        try:
            cls.server.start()
            cls.page = Page(cls.server.url)
        except BaseException:
            cls.server.remove(keep=True)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.page.quit()
        finally:
            cls.server.remove()

    def test_password_hash_and_proof_match_the_server(self):
        # The server's vectors (tests/core, PasswordHash), letter case and
        # non-ASCII names included; the proof against hashlib.
        got = self.page.module("""
            const hex = (b) => bex.toHex(b);
            const key = "0123456789ABCDEF0123456789ABCDEF";
            return {
              alice: hex(md5.passwordHash("alice", "secret")),
              ALICE: hex(md5.passwordHash("ALICE", "secret")),
              umlaut: hex(md5.passwordHash("\u00c4BC", "p\u00e4ssword")),
              proof: hex(md5.loginProof(md5.passwordHash("alice", "secret"), key)),
              binary: hex(md5.md5(Uint8Array.from({length: 256}, (_, i) => i))),
              rfc: ["", "a", "abc", "message digest"].map((s) => hex(md5.md5(bex.utf8(s)))),
              escaped: hex(md5.md5(bex.utf8("%41%u0042"))),
            };""")
        self.assertEqual(got["alice"], "90C81E9F159661425D8AF76DC6CFBE0A")
        self.assertEqual(got["ALICE"], got["alice"])
        self.assertEqual(got["umlaut"], "1A3AA3DB6FD631468ADDD3DB9D7C8899")
        key = b"0123456789ABCDEF0123456789ABCDEF"
        self.assertEqual(got["proof"], hashlib.md5(bytes.fromhex(got["alice"]) + key).hexdigest().upper())
        self.assertEqual(got["binary"], hashlib.md5(bytes(range(256))).hexdigest().upper())
        self.assertEqual(got["rfc"], ["D41D8CD98F00B204E9800998ECF8427E", "0CC175B9C0F1B6A831C399E269772661",
                                      "900150983CD24FB0D6963F7D28E17F72", "F96B697D7CB7938D525A2F31AAF161D0"])
        # Percent signs in the bytes are data, not escapes.
        self.assertEqual(got["escaped"], hashlib.md5(b"%41%u0042").hexdigest().upper())

    def test_packets_and_fields_match_the_wire_format(self):
        got = self.page.module("""
            const hex = (b) => bex.toHex(b);
            const packet = bex.encodeBex(7, 4, 6, 0x01020304,
              bex.wtlds().text(1, "bob").dword(2, 99).word(3, 1).byte(4, 255).flag(5).qword(6, -1).toBytes());
            const two = bex.concatBytes([packet, bex.encodeBex(8, 1, 6, 0, new Uint8Array(0))]);
            const decoded = bex.decodeBexes(two.buffer).map((p) => [p.seq, p.type, p.subtype, p.id, hex(p.data)]);
            const broken = [two.slice(0, 20), two.slice(0, 16), Uint8Array.of(0x24, ...two.slice(1))].map((b) => {
              try { bex.decodeBexes(b.buffer); return "decoded"; } catch (e) { return e instanceof bex.BexError; }
            });
            const big = bex.stlds().bytes(9, new Uint8Array(70000)).toBytes();
            const f = bex.Fields.of(bex.wtlds().dword(1, 5).dword(1, 6).word(2, 7).toBytes());
            let wrongWidth = false;
            try { f.u32(2); } catch (e) { wrongWidth = e instanceof bex.BexError; }
            const date = (v) => bex.wireToUnix(bex.i64Bytes(v));
            return {
              packet: hex(packet), decoded, broken, big: hex(big), last: f.u32(1), wrongWidth,
              short: hex(bex.stlds().text(2, "ab").toBytes()),
              dates: [date(0n), date(1700000000n), date(4294967295n), date(-86400n),
                      date(0x40E57C0000000000n), date(BigInt.asIntN(64, 0xC00FFFFFFFFFFFFFn))],
            };""")
        data = (struct.pack(">II", 1, 3) + b"bob" + struct.pack(">III", 2, 4, 99) + struct.pack(">IIH", 3, 2, 1)
                + struct.pack(">IIB", 4, 1, 255) + struct.pack(">II", 5, 0) + struct.pack(">IIq", 6, 8, -1))
        packet = b"#" + struct.pack(">IHHII", 7, 4, 6, 0x01020304, len(data)) + data
        self.assertEqual(got["packet"], packet.hex().upper())
        self.assertEqual(got["decoded"], [[7, 4, 6, 0x01020304, data.hex().upper()], [8, 1, 6, 0, ""]])
        self.assertEqual(got["broken"], [True, True, True])  # cut inside a packet, inside a header, no marker
        self.assertEqual(got["big"], "00090000")  # a short field cannot carry 70000 bytes
        self.assertEqual(got["last"], 6)  # a repeated field keeps its last value
        self.assertTrue(got["wrongWidth"])
        self.assertEqual(got["short"], "0002000261" + "62")
        # Unix seconds as they are; outside their range the bits of a day
        # count: 44000.0 days (2020-06-18), and -1.0 with the bits below the
        # sign inverted.
        self.assertEqual(got["dates"], [0, 1700000000, 4294967295, -86400, (44000 - 25569) * 86400,
                                        (-1 - 25569) * 86400])

    def test_contact_list_is_read_sorted_and_filtered(self):
        # A serialized list as the server sends it: a group, three contacts
        # in it, one outside, one of them still waiting for authorisation.
        def item(kind, ident, parent, props):
            body = b"".join(struct.pack(">HH", t, len(v)) + v for t, v in props)
            return struct.pack(">HIII", kind, ident, parent, len(body)) + body

        def contact(ident, parent, account, shown, waiting=False):
            props = [(2, account.encode()), (3, shown.encode()), (4, b"\0")] + ([(5, b"")] if waiting else [])
            return item(2, ident, parent, props)

        serialized = struct.pack(">I", 5) + item(1, 1, 0, [(1, b"Work")]) + contact(2, 1, "zed", "Zed") + \
            contact(3, 1, "amy", "Amy") + contact(4, 4, "bob", "Bob") + contact(5, 1, "cat", "cat", waiting=True)
        got = self.page.module("""
            const cl = await import('./js/proto-contacts.js');
            const { ContactList } = await import('./js/contacts.js');
            const list = new ContactList();
            list.setItems(cl.parseList(Uint8Array.from(atob('""" + base64.b64encode(serialized).decode() + """'),
                                                       (c) => c.charCodeAt(0))));
            list.setOnline({account: "zed", status: 0, statusText: "", avatarHash: null});
            const show = (sections) => sections.map((s) => [s.group ? s.group.name : null,
                                                            s.contacts.map((c) => c.account + (c.authorised ? "" : "?"))]);
            return {all: show(list.sections()), filtered: show(list.sections(" A ")), parentOfBob: list.byAccount("bob").parent};""")
        # Online first, then by name without regard to case; a self-parent is top level.
        self.assertEqual(got["all"], [["Work", ["zed", "amy", "cat?"]], [None, ["bob"]]])
        self.assertEqual(got["filtered"], [["Work", ["amy", "cat?"]]])
        self.assertEqual(got["parentOfBob"], 0)

    def test_login_follows_redirects(self):
        # Nodes that redirect need the cluster's user base; here stand-ins
        # for the WebSocket play them, by port (nothing connects anywhere):
        # 24301 redirects at hello to the home 24302, 24303 checks the
        # password and redirects with a cookie, 24304 sends the page round,
        # 24305 names a port where nothing listens, 24306 sends port 0. The
        # home lets in the right cookie and asks for the password otherwise.
        got = self.page.module("""
            const account = await import('./js/account.js');
            const HELLO_REPLY = 2, LOGIN_REPLY = 4;
            const key = "0123456789ABCDEF0123456789ABCDEF";
            const ok = () => bex.wtlds().dword(3, 8192).toBytes();
            const to = (port) => bex.wtlds().text(3, "127.0.0.1").dword(4, port).toBytes();
            const nodes = {
              24301: { hello: () => [HELLO_REPLY, to(24302)] },
              24302: { hello: (f) => f.has(2) ? [LOGIN_REPLY, bex.fromUtf8(f.bytes(2)) === "ck" ? ok()
                                                   : bex.wtlds().word(1, 4).toBytes()]
                                               : [HELLO_REPLY, bex.wtlds().text(2, key).toBytes()],
                       login: () => [LOGIN_REPLY, ok()] },
              24303: { hello: () => [HELLO_REPLY, bex.wtlds().text(2, key).toBytes()],
                       login: () => [LOGIN_REPLY, bex.wtlds().text(4, "127.0.0.1").dword(5, 24302)
                                                    .bytes(6, bex.utf8("ck")).toBytes()] },
              24304: { hello: () => [HELLO_REPLY, to(24304)] },
              24305: { hello: () => [HELLO_REPLY, to(24399)] },
              24306: { hello: () => [HELLO_REPLY, to(0)] },
            };
            let seen = [];
            class FakeSocket {
              static OPEN = 1;
              constructor(url, protocol) {
                this.url = url;
                this.readyState = 0;
                this.seq = 0;
                this.node = nodes[new URL(url).port];
                seen.push({ url, protocol, cookie: null, logins: 0 });
                this.log = seen.at(-1);
                setTimeout(() => {
                  this.readyState = this.node ? 1 : 3;
                  if (this.node) this.onopen(); else this.onclose({});
                }, 0);
              }
              send(bytes) {
                const [p] = bex.decodeBexes(bytes.slice().buffer);
                const f = bex.Fields.of(p.data);
                if (p.subtype === 1 && f.has(2)) this.log.cookie = bex.fromUtf8(f.bytes(2));
                if (p.subtype === 3) this.log.logins++;
                const [subtype, data] = p.subtype === 1 ? this.node.hello(f) : this.node.login(f);
                const reply = bex.encodeBex(this.seq++, 1, subtype, p.id, data).slice().buffer;
                setTimeout(() => this.onmessage && this.onmessage({ data: reply }), 0);
              }
              close() { this.readyState = 3; }
            }
            const real = globalThis.WebSocket;
            globalThis.WebSocket = FakeSocket;
            const results = {};
            try {
              for (const [name, url] of [["hello", "ws://127.0.0.1:24301/tarvo"], ["secure", "wss://127.0.0.1:24301/tarvo"],
                                         ["cookie", "ws://127.0.0.1:24303/tarvo"], ["round", "ws://127.0.0.1:24304/tarvo"],
                                         ["dead", "ws://127.0.0.1:24305/tarvo"], ["zero", "ws://127.0.0.1:24306/tarvo"]]) {
                seen = [];
                try {
                  const r = await account.login(url, "alice", { password: "pw" });
                  r.session.close();
                  results[name] = { ok: true, seen };
                } catch (e) {
                  results[name] = { ok: false, error: e.message, refused: e instanceof account.Refused, seen };
                }
              }
            } finally {
              globalThis.WebSocket = real;
            }
            return results;""")
        urls = lambda name: [s["url"] for s in got[name]["seen"]]  # noqa: E731
        self.assertTrue(got["hello"]["ok"], got["hello"])
        self.assertEqual(urls("hello"), ["ws://127.0.0.1:24301/tarvo", "ws://127.0.0.1:24302/tarvo"])
        self.assertEqual([s["protocol"] for s in got["hello"]["seen"]], ["tarvo", "tarvo"])
        self.assertEqual(got["hello"]["seen"][1]["logins"], 1)  # the home asked for the password
        # A secure page stays secure.
        self.assertEqual(urls("secure"), ["wss://127.0.0.1:24301/tarvo", "wss://127.0.0.1:24302/tarvo"])
        # The cookie goes in the hello, which the home answers with the login reply.
        self.assertTrue(got["cookie"]["ok"], got["cookie"])
        self.assertEqual(got["cookie"]["seen"][1], {"url": "ws://127.0.0.1:24302/tarvo", "protocol": "tarvo",
                                                    "cookie": "ck", "logins": 0})
        for name, text in [("round", "Too many redirects"), ("dead", "127.0.0.1:24399, which cannot be reached"),
                           ("zero", "without a usable port (0)")]:
            self.assertFalse(got[name]["ok"], name)
            self.assertTrue(got[name]["refused"], name)
            self.assertIn(text, got[name]["error"], name)
        self.assertEqual(len(got["round"]["seen"]), 4)  # three redirects followed, the fourth refused

    def test_every_refusal_has_a_sentence(self):
        # Each table's codes as the protocol lists them; an unknown code is
        # still reported, with its number.
        got = self.page.module("""
            const unknown = (t) => t.includes("does not know");
            const all = (fn, codes) => codes.filter((c) => unknown(fn(c)));
            const range = (a, b) => Array.from({length: b - a + 1}, (_, i) => a + i);
            return {
              missing: [all(texts.helloErrorText, range(1, 5)), all(texts.loginErrorText, range(1, 4)),
                        all(texts.registerResultText, range(0, 7)), all(texts.byeReasonText, range(1, 11)),
                        all(texts.addItemResultText, range(0, 9)), all(texts.deleteItemResultText, range(0, 3)),
                        all(texts.updateItemResultText, range(0, 9)), all(texts.detailsResultText, range(1, 3)),
                        all(texts.updateDetailsResultText, range(0, 2)),
                        all(texts.changePasswordResultText, range(0, 3)), all(texts.searchResultText, range(1, 3)),
                        all(texts.setAvatarResultText, [0, 1, 2, 3, 4, 5, 7])],
              fallback: texts.loginErrorText(99),
            };""")
        self.assertEqual(got["missing"], [[]] * 12)
        self.assertIn("99", got["fallback"])


class RegistrationClosedTest(unittest.TestCase):
    def test_the_form_says_so_before_anyone_fills_it_in(self):
        server = korvel_web.Server(BIN_DIR, RegistrationEnabled=0, RegistrationURL="https://example.invalid/join")
        page = None
        try:
            server.start()
            page = Page(server.url)
            page.find("#tab-register").click()
            page.text_in("#register-closed", "does not take new accounts")
            page.text_in("#register-closed", "https://example.invalid/join")
            self.assertFalse(page.find("#register-fields [name=account]").is_enabled())
        finally:
            if page:
                page.quit()
            server.remove()


class EndToEndTest(unittest.TestCase):
    """Two people in two browsers and a third with tarvo, one server."""

    def setUp(self):
        self.server = korvel_web.Server(BIN_DIR, CurAdminKey=ADMIN_KEY)
        self.pages = []
        self.shell = None
        self.work = tempfile.mkdtemp(prefix="korvel-web-files-")
        try:
            self.server.start()
        except BaseException:
            self.server.remove(keep=True)
            raise

    def tearDown(self):
        failed = any(e for e in getattr(self._outcome, "errors", []) if e[1]) or \
            bool(getattr(self._outcome, "result", None) and (self._outcome.result.failures or
                                                              self._outcome.result.errors))
        try:
            if self.shell:
                self.shell.stop()
            for i, p in enumerate(self.pages):
                if failed:
                    # What each page showed when the test failed, kept with the server's files.
                    p.d.save_screenshot(os.path.join(self.server.dir, f"page{i}.png"))
                    with open(os.path.join(self.server.dir, f"page{i}.log"), "w") as log:
                        log.write("\n".join(json.dumps(e) for e in p.d.get_log("browser")))
                p.quit()
        finally:
            shutil.rmtree(self.work, ignore_errors=True)
            self.server.remove(keep=failed)

    def page(self, width=1280, height=800):
        p = Page(self.server.url, width, height)
        self.pages.append(p)
        return p

    def cli(self, account, *args):
        r = korvel_web.tarvo(BIN_DIR, self.server.port, account, "carolpw1", *args)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_two_browsers_and_the_command_line_client(self):
        alice = self.page()
        alice.shot("login")
        if SHOTS:
            phone = self.page(390, 844)
            phone.shot("login-phone")
        alice.find("#plain-note-close").click()
        self.assertFalse(alice.find("#plain-note").is_displayed())
        bob = self.page()
        alice.register("alice", "alicepw1", "alice@example.org")
        bob.register("bob", "bobpw1", "bob@example.org")
        self.become_contacts(alice, bob)
        self.presence(alice, bob)
        self.conversation(alice, bob)
        self.offline_message(alice, bob)
        self.command_line_contact(alice, bob)
        self.details_and_search(alice, bob)
        self.avatar(alice, bob)
        self.groups(alice)
        alice.open_chat("bob")
        if SHOTS:
            bob.open_chat("alice")
            bob.find("#compose").send_keys("See you at")
            alice.text_in("#typing", "bob is typing")
        alice.shot("conversation")
        self.phone_width(alice)
        self.password_and_staying_logged_in(bob)
        self.hidden_tab(alice, bob)
        for p, who in ((alice, "alice"), (bob, "bob")):
            self.assertEqual(p.errors(), [], f"console errors in {who}'s page")

    def become_contacts(self, alice, bob):
        alice.find('[data-action="add-contact"]').click()
        alice.fill({"account": "bob", "reason": "hi bob"})
        alice.closed_dialogs()
        alice.contact_text("bob", "Waiting for authorisation")
        bob.text_in("#auth-requests .auth-card", "alice asks to add you")
        bob.text_in("#auth-requests .auth-card", "hi bob")
        bob.find('#auth-requests .auth-card[data-account="alice"] button.primary').click()
        # Granting with "add them to mine" asked alice back.
        bob.contact_text("alice", "Waiting for authorisation")
        alice.text_in("#auth-requests .auth-card", "bob asks to add you")
        alice.find('#auth-requests .auth-card[data-account="bob"] button.primary').click()
        alice.wait(lambda: not alice.finds("#auth-requests .auth-card"))

    def presence(self, alice, bob):
        alice.contact_text("bob", "Online")
        bob.contact_text("alice", "Online")
        bob.find("#me-status").find_element(By.XPATH, ".//option[.='Away']").click()
        alice.contact_text("bob", "Away")
        bob.find("#me-status-text").send_keys("in a meeting", Keys.ENTER)
        alice.contact_text("bob", "Away – in a meeting")
        bob.find("#me-status").find_element(By.XPATH, ".//option[.='Online']").click()
        alice.contact_text("bob", "Online")

    def conversation(self, alice, bob):
        alice.open_chat("bob")
        alice.say("Hello Bob")
        bob.wait(lambda: bob.find('.contact[data-account="alice"] .badge').text == "1", message="no unread count")
        # The acknowledgement came back from bob's page.
        alice.wait(lambda: alice.bubbles() == [("bubble out", "delivered", alice.bubbles()[0][2])])
        self.assertIn("Hello Bob", alice.bubbles()[0][2])
        bob.open_chat("alice")
        bob.text_in("#messages .bubble.in", "Hello Bob")
        self.assertEqual(bob.finds('.contact[data-account="alice"] .badge'), [])
        # Typing shows on the other side and goes when the text is gone.
        bob.find("#compose").send_keys("Hi")
        alice.text_in("#typing", "bob is typing")
        bob.find("#compose").send_keys(Keys.BACKSPACE, Keys.BACKSPACE)
        alice.wait(lambda: alice.find("#typing").text == "", message="typing did not stop")
        # Shift+Enter keeps writing on a new line; Enter sends.
        box = bob.find("#compose")
        box.send_keys("Hi Alice", Keys.SHIFT, Keys.ENTER, Keys.SHIFT, "second line", Keys.ENTER)
        alice.text_in("#messages .bubble.in", "Hi Alice\nsecond line")
        bob.wait(lambda: [b[1] for b in bob.bubbles() if "out" in b[0]] == ["delivered"])

    def offline_message(self, alice, bob):
        bob.logout()
        alice.contact_text("bob", "Offline")
        alice.say("While you were away")
        alice.wait(lambda: alice.bubbles()[-1][1] == "sent")
        bob.login("bob", "bobpw1")
        bob.wait(lambda: bob.find('.contact[data-account="alice"] .badge').text == "1", message="no unread count")
        bob.open_chat("alice")
        bob.text_in("#messages .bubble.in", "While you were away")
        bob.text_in("#messages .bubble.in", "kept while you were away")
        # Fetched once: the server deleted it, so the next login brings nothing.
        bob.logout()
        bob.login("bob", "bobpw1")
        time.sleep(1)  # what the server would send comes in this time
        self.assertEqual(bob.finds('.contact[data-account="alice"] .badge'), [])

    def command_line_contact(self, alice, bob):
        self.cli("carol", "register", "--email", "carol@example.org", "--admin-key", ADMIN_KEY)
        self.cli("carol", "add-contact", "alice", "--reason", "from the terminal")
        alice.text_in("#auth-requests .auth-card", "from the terminal")
        alice.find('#auth-requests .auth-card[data-account="carol"] button.primary').click()
        alice.contact_text("carol", "Waiting for authorisation")
        self.cli("carol", "grant", "alice")
        alice.contact_text("carol", "Offline")
        carol = self.shell = korvel_web.TarvoShell(BIN_DIR, self.server.port, "carol", "carolpw1")
        alice.contact_text("carol", "Online")
        carol.run('send alice "Hi from the terminal"')
        alice.contact("carol").click()
        alice.text_in("#messages .bubble.in", "Hi from the terminal")
        # Typing reaches the terminal as notification type 1, value 1.
        alice.find("#compose").send_keys("x")
        typing = lambda: any(("type 1, value 1" in line or "typing" in line) and "alice" in line
                             for line in carol.seen().splitlines())
        self.assertTrue(korvel_web.wait_until(typing, WAIT), carol.seen())
        alice.find("#compose").send_keys(Keys.BACKSPACE)
        alice.say("Hello terminal")
        # One text to two, the protocol's multiple message.
        alice.find('[data-action="send-several"]').click()
        box = alice.dialog()
        for who in ("bob", "carol"):
            alice.find(f'input[name=to][value="{who}"]', box).click()
        alice.fill({"text": "To both of you"})
        alice.closed_dialogs()
        bob.open_chat("alice")
        bob.text_in("#messages .bubble.in", "To both of you")
        for text in ("Hello terminal", "To both of you"):
            self.assertTrue(carol.wait_for(text), carol.seen())
        carol.stop()

    def details_and_search(self, alice, bob):
        bob.menu("#me-name", "my-details")
        bob.fill({"nick": "Bobby", "city": "Tallinn", "about": "Plays the cello."})
        bob.closed_dialogs()
        alice.open_chat("bob")
        alice.find('[data-action="peer-details"]').click()
        box = alice.dialog()
        for text in ("Bobby", "Tallinn", "Plays the cello."):
            self.assertIn(text, box.text)
        alice.find("button.primary", box).click()
        alice.find('[data-action="search"]').click()
        alice.fill({"nick": "Bobby"})
        alice.text_in("dialog[open] .hits li", "bob")
        alice.text_in("dialog[open] .hits li", "in your contacts")
        alice.fill({"nick": "", "account": "nobodyhere"})
        alice.text_in("dialog[open] .message", "Nobody found.")
        alice.find("dialog[open]").send_keys(Keys.ESCAPE)
        alice.closed_dialogs()

    def set_picture(self, page, name, pixel):
        path = os.path.join(self.work, name + ".png")
        with open(path, "wb") as f:
            f.write(png(64, 64, pixel))
        page.menu("#me-name", "my-picture")
        page.find('dialog[open] input[type="file"]').send_keys(path)
        page.fill({})
        page.closed_dialogs()

    def avatar(self, alice, bob):
        self.set_picture(alice, "alice", lambda x, y: (220, 40 + 2 * y, 60 + x))
        if SHOTS:
            self.set_picture(bob, "bob", lambda x, y: (30 + x, 120 + y, 200))
        # Bob's list draws the picture it fetched by the hash in alice's presence.
        canvas = '.contact[data-account="alice"] canvas'
        bob.wait(lambda: bob.find(canvas).get_attribute("data-painted") == "picture", message="no picture")
        red = bob.js(f"""const c = document.querySelector('{canvas}');
                         return c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data[0];""")
        self.assertGreater(red, 180)

    def groups(self, alice):
        alice.find('[data-action="add-group"]').click()
        alice.fill({"name": "Friends"})
        alice.closed_dialogs()
        alice.open_chat("bob")
        alice.menu("#peer-name", "peer-move")
        alice.fill({"group": "Friends"})
        alice.closed_dialogs()
        section = lambda: alice.find('.contact[data-account="bob"]').find_element(
            By.XPATH, "./ancestor::ul").get_attribute("aria-labelledby")
        alice.wait(lambda: alice.find(f"#{section()}").get_attribute("textContent") == "Friends", message="bob not under Friends")
        alice.find('.group-head button[aria-label="Rename group Friends"]').click()
        alice.fill({"name": "Pals"})
        alice.closed_dialogs()
        alice.wait(lambda: alice.find(f"#{section()}").get_attribute("textContent") == "Pals", message="the group kept its name")
        alice.shot("contacts")
        # A group with a contact in it cannot go; the refusal stays in the dialog.
        alice.find('.group-head button[aria-label="Remove group Pals"]').click()
        alice.fill({})
        alice.text_in("dialog[open] .message", "Only an empty group")
        alice.find("dialog[open]").send_keys(Keys.ESCAPE)
        alice.closed_dialogs()
        # Carol goes from the list; the conversation with her stays, listed
        # apart. The filter finds bob by his shown name.
        alice.open_chat("carol")
        alice.menu("#peer-name", "peer-remove")
        alice.fill({})
        alice.contact_text("carol", "Not in your contacts")
        alice.find("#filter").send_keys("bo")
        alice.wait(lambda: [e.get_attribute("data-account") for e in alice.finds("#contact-list .contact")] == ["bob"])
        alice.find("#filter").send_keys(Keys.BACKSPACE, Keys.BACKSPACE)
        alice.contact_text("carol", "Not in your contacts")

    def phone_width(self, alice):
        alice.size(390, 844)
        alice.wait(lambda: not alice.find("#sidebar").is_displayed(), message="the list covers the chat")
        alice.shot("conversation-phone")
        alice.find("#back").click()
        alice.shown("#contact-list")
        self.assertFalse(alice.find("#conversation").is_displayed())
        alice.shot("contacts-phone")
        alice.size(1280, 800)

    def password_and_staying_logged_in(self, bob):
        bob.menu("#me-name", "password")
        bob.fill({"current": "wrong", "next": "bobpw2", "again": "bobpw2"})
        bob.text_in("dialog[open] .message", "current password is wrong")
        bob.fill({"current": "bobpw1", "next": "bobpw2", "again": "bobpw2"})
        bob.closed_dialogs()
        bob.logout()
        bob.login("bob", "bobpw1", expect_ok=False)
        bob.text_in("#login-message", "Wrong password.")
        bob.login("bob", "bobpw2", stay=True)
        kept = json.loads(bob.js("return sessionStorage.getItem('korvel-login')"))
        self.assertEqual(base64.b64decode(kept["hash"]), password_hash("bob", "bobpw2"))
        self.assertNotIn("bobpw2", json.dumps(kept))
        bob.open_chat("alice")
        bob.say("Kept on this tab")
        # Written to the tab's history long before its acknowledgement is back.
        bob.wait(lambda: bob.bubbles()[-1][1] == "delivered")
        bob.d.refresh()
        bob.logged_in("bob")
        # The conversation came back from the tab's history.
        bob.open_chat("alice")
        bob.text_in("#messages .bubble.out", "Kept on this tab")
        bob.logout()
        self.assertIsNone(bob.js("return sessionStorage.getItem('korvel-login')"))
        databases = bob.d.execute_async_script(
            "const done = arguments[0]; indexedDB.databases().then((l) => done(l.map((d) => d.name)));")
        self.assertNotIn("korvel-history-bob", databases)
        bob.d.refresh()
        bob.shown("#login-form")
        bob.login("bob", "bobpw2")

    def hidden_tab(self, alice, bob):
        # The page's view of a hidden tab, as a browser reports it.
        alice.js("""Object.defineProperty(document, 'hidden', {configurable: true, get: () => true});
                    document.dispatchEvent(new Event('visibilitychange'));""")
        bob.open_chat("alice")
        bob.say("Are you there?")
        alice.wait(lambda: alice.d.title == "(1) Korvel – alice", message=lambda: f"title {alice.d.title!r}")
        alice.js("""Object.defineProperty(document, 'hidden', {configurable: true, get: () => false});
                    document.dispatchEvent(new Event('visibilitychange'));""")
        alice.wait(lambda: alice.d.title == "Korvel – alice")


if __name__ == "__main__":
    if not BIN_DIR:
        sys.exit("KORVEL_BIN_DIR must name the build's bin directory")
    unittest.main(verbosity=2)
