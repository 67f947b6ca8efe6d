"""The programs' windows as a screen reader meets them, through the real AT-SPI bus.

Walks the accessibility trees of the main window (activation and error pages), both PIN prompt
front ends and the preview window: every control of TABLE is there with its role and name
(shown, or present but marked invisible when it belongs to another mode), no focusable object
lacks a name and no plain label is focusable. Then drives the activation page, the error page
and the prompts by keyboard alone (xdotool): where the focus starts, the Tab order, Return,
Escape, where the focus lands after an error and what a screen reader is told about it. The
PIN itself never reaches the bus: neither the field's text nor its change events carry it.

Run by accessibility-session.sh, inside a private session bus with DISPLAY set:
    python3 accessibility_check.py <build-dir>
"""
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

BUILD = sys.argv[1]
PROMPT = f"{BUILD}/pin-prompt/orvane-sign-pin-prompt"
APP = f"{BUILD}/app/orvane-sign-app"
PREVIEW = f"{BUILD}/preview-host/orvane-sign-preview-host"
STANDIN = f"{BUILD}/standin/orvane-sign-standin"
STANDIN_URL = "http://127.0.0.1:8000"
DEMO_CODE = "ORV-A11Y-0032"
# How long any one thing may take to happen: generous for a loaded machine and sanitizer builds;
# a passing run never waits for it.
PATIENCE = 90

SHOWN, HIDDEN = True, False
# (window, role, name, shown): each control a user meets there, and texts of other pages and
# modes, which must stay marked invisible.
TABLE = [
    ("activation", "text", "Aktyvacijos kodas", SHOWN),
    ("activation", "text", "Vietinis dokumentų aplankas", SHOWN),
    ("activation", "push button", "Pasirinkti", SHOWN),
    ("activation", "push button", "Aktyvuoti", SHOWN),
    ("activation", "push button", "Bandyti dar kartą", HIDDEN),
    ("activation", "push button", "Diagnostika", HIDDEN),
    ("error", "label", "Orvane Sign serverio klaida", SHOWN),
    ("error", "push button", "Bandyti dar kartą", SHOWN),
    ("error", "push button", "Diagnostika", SHOWN),
    ("error", "text", "Aktyvacijos kodas", HIDDEN),
    ("native PIN", "dialog", "Orvane Sign PIN", SHOWN),
    ("native PIN", "password text", "PIN", SHOWN),
    ("native PIN", "check box", "DIDELĖ RIZIKA. Išsaugoti PIN šiame kompiuteryje.", SHOWN),
    ("native PIN", "push button", "Pasirašyti", SHOWN),
    ("native PIN", "push button", "Atšaukti", SHOWN),
    ("QML PIN", "dialog", "Orvane Sign PIN", SHOWN),
    ("QML PIN", "password text", "PIN", SHOWN),
    ("QML PIN", "check box", "DIDELĖ RIZIKA. PIN išsaugomas Jūsų kompiuteryje.", SHOWN),
    ("QML PIN", "push button", "Pasirašyti", SHOWN),
    ("QML PIN", "push button", "Atšaukti", SHOWN),
    ("QML PIN", "label", "CAN – 6 skaitmenų kodas, atspausdintas kortelės priekyje.", HIDDEN),
    ("QML PIN", "label", "----", HIDDEN),
    ("QML code", "label", "482913", SHOWN),
    ("QML code", "push button", "Prisijungti", SHOWN),
    ("QML code", "push button", "Atšaukti", SHOWN),
    ("QML code", "password text", "PIN", HIDDEN),
    ("preview", "text", "pastabos.txt", SHOWN),
]
PLAIN_TEXT_ROLES = {"label", "static", "paragraph", "heading"}

ORIGIN = "https://sign.orvane.example"
SIGNER = "Vardenis Pavardenis"
SIGNING_REQUEST = {"schemaVersion": "0.1.0", "kind": "request", "id": "req-1", "type": "secret/pin-request",
                   "payload": {"purpose": "signing", "origin": ORIGIN, "displayName": SIGNER,
                               "highRiskAllowed": True, "fewTriesLeft": True}}
REMOTE_REQUEST = {"schemaVersion": "0.1.0", "kind": "request", "id": "req-2", "type": "secret/pin-request",
                  "payload": {"purpose": "remote_nfc_auth", "verificationCode": "482913"}}


class Failure(Exception):
    pass


def pump():
    """Delivers the accessibility events that have arrived."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def wait_for(what, probe, timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while True:
        pump()
        try:
            result = probe()
            if result:
                return result
        except GLib.Error:
            pass  # an object went away between two calls: ask again
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.05)


class Node:
    """One accessible object as read at one moment."""

    def __init__(self, accessible):
        self.accessible = accessible
        self.role = accessible.get_role_name()
        self.name = accessible.get_name() or ""
        self.description = accessible.get_description() or ""
        states = accessible.get_state_set()
        self.focusable = states.contains(Atspi.StateType.FOCUSABLE)
        self.focused = states.contains(Atspi.StateType.FOCUSED)
        self.shown = states.contains(Atspi.StateType.SHOWING)
        self.enabled = states.contains(Atspi.StateType.ENABLED)

    def __repr__(self):
        flags = [f for f in ("focusable", "focused", "shown", "enabled") if getattr(self, f)]
        return f"{self.role} {self.name!r} (description {self.description!r}; {', '.join(flags)})"


def reread(node):
    node.accessible.clear_cache()
    return Node(node.accessible)


def snapshot(application):
    """Every object of the application, read fresh. The embedded browser's page (the service's
    own web content, a document) is not walked."""
    application.clear_cache()
    nodes = []

    def walk(accessible):
        node = Node(accessible)
        nodes.append(node)
        if node.role == "document web":
            return
        for index in range(accessible.get_child_count()):
            child = accessible.get_child_at_index(index)
            if child is not None:
                walk(child)

    for index in range(application.get_child_count()):
        walk(application.get_child_at_index(index))
    return nodes


def application_of(process):
    def probe():
        desktop = Atspi.get_desktop(0)
        desktop.clear_cache()
        for index in range(desktop.get_child_count()):
            application = desktop.get_child_at_index(index)
            if application is not None and application.get_process_id() == process.pid:
                return application
        return None

    return wait_for(f"{process.args[0]} on the accessibility bus", probe)


def find(nodes, role, name):
    return [node for node in nodes if node.role == role and node.name == name]


def one(nodes, role, name):
    matches = find(nodes, role, name)
    if len(matches) != 1:
        raise Failure(f"{len(matches)} objects {role} {name!r}:\n" + "\n".join(map(repr, nodes)))
    return matches[0]


def focused(application, role, name):
    """Waits until the object with the keyboard focus is this one."""
    def probe():
        nodes = snapshot(application)
        # The embedded browser's page keeps its own focus mark while its page is hidden.
        holders = [node for node in nodes if node.focused and node.shown and node.role != "document web"]
        return holders[0] if len(holders) == 1 and holders[0].role == role and holders[0].name == name else None

    try:
        return wait_for(f"the focus on {role} {name!r}", probe)
    except Failure as failure:
        x_focus = subprocess.run(["xdotool", "getwindowfocus", "getwindowname"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True).stdout.strip()
        raise Failure(f"{failure}; the X focus is on {x_focus!r}; the tree:\n"
                      + "\n".join(map(repr, snapshot(application)))) from None


def check_window(window, nodes):
    """The table's rows for this window, then the rules that hold for every object."""
    for row_window, role, name, shown in TABLE:
        if row_window != window:
            continue
        matches = find(nodes, role, name)
        if not any(node.shown == shown for node in matches):
            raise Failure(f"{window}: no {'shown' if shown else 'hidden'} {role} named {name!r}; the tree:\n"
                          + "\n".join(map(repr, nodes)))
    for node in nodes:
        if node.focusable and not node.name.strip():
            raise Failure(f"{window}: a focusable object without a name: {node!r}")
        if node.focusable and node.role in PLAIN_TEXT_ROLES:
            raise Failure(f"{window}: a plain text that takes the focus: {node!r}")
    print(f"ok: {window}: {sum(1 for row in TABLE if row[0] == window)} rows, "
          f"{sum(1 for node in nodes if node.focusable)} focusable objects all named")


class EventLog:
    """What a screen reader hears about: description and text changes."""

    KINDS = ("object:property-change:accessible-description", "object:property-change:accessible-name",
             "object:text-changed:insert", "object:text-changed:delete")

    def __init__(self):
        self.events = []
        self.listener = Atspi.EventListener.new(self._record)
        for kind in self.KINDS:
            self.listener.register(kind)

    def _record(self, event):
        try:
            source = event.source
            self.events.append((event.type, source.get_role_name(), source.get_name() or "",
                                event.any_data if isinstance(event.any_data, str) else None))
        except GLib.Error:
            pass

    def clear(self):
        pump()
        self.events.clear()

    def texts_inserted(self):
        pump()
        return [data for kind, _, _, data in self.events if kind.startswith("object:text-changed") and data]

    def changed(self, kind, role, name):
        pump()
        return any(e[0] == kind and e[1] == role and e[2] == name for e in self.events)


class Programs:
    """Starts the programs under test, each in a process group of its own, and ends them."""

    def __init__(self, folder):
        self.folder = folder
        self.started = []

    def start(self, label, argv, env=None, stdin=subprocess.DEVNULL):
        out = open(os.path.join(self.folder, f"{label}.out"), "wb")
        err = open(os.path.join(self.folder, f"{label}.err"), "wb")
        process = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=err, start_new_session=True,
                                   env=dict(os.environ, **(env or {})))
        process.label = label
        self.started.append(process)
        return process

    def output(self, process, stream="out"):
        path = os.path.join(self.folder, f"{process.label}.{stream}")
        if not os.path.exists(path):
            return b""
        with open(path, "rb") as file:
            return file.read()

    def finished(self, process, timeout=PATIENCE):
        try:
            return process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"{process.label} did not end") from None

    def stop_all(self):
        for process in self.started:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
        for process in self.started:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()

    def dump(self):
        for process in self.started:
            text = self.output(process, "err").decode(errors="replace").strip()
            if text:
                print(f"--- {process.label} standard error (last lines):", file=sys.stderr)
                print("\n".join(text.splitlines()[-15:]), file=sys.stderr)


def xdotool(*arguments):
    subprocess.run(["xdotool", *arguments], check=True, timeout=PATIENCE, stdout=subprocess.PIPE)


def focus_window(title_pattern):
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", title_pattern], check=True,
                           timeout=PATIENCE, stdout=subprocess.PIPE, text=True).stdout.split()
    xdotool("windowfocus", "--sync", found[0])


def press(*keys):
    xdotool("key", "--delay", "80", *keys)


def type_text(text):
    xdotool("type", "--delay", "80", text)


def frames_of(data):
    frames, at = [], 0
    while at + 4 <= len(data):
        (length,) = struct.unpack_from("<I", data, at)
        frames.append(data[at + 4:at + 4 + length])
        at += 4 + length
    if at != len(data):
        raise Failure("trailing bytes after the prompt's frames")
    return frames


def check_description(window, node, lines):
    for line in lines:
        if line not in node.description.split("\n"):
            raise Failure(f"{window}: {line!r} is not part of the description of {node!r}")


# --- PIN prompt ------------------------------------------------------------------------------

def start_prompt(programs, label, backend, request):
    body = json.dumps(request).encode()
    process = programs.start(label, [PROMPT, "--stdio"], env={"ORVANE_PIN_PROMPT_BACKEND": backend},
                             stdin=subprocess.PIPE)
    process.stdin.write(struct.pack("<I", len(body)) + body)
    # Kept open: the prompt takes a hang-up as its caller having gone.
    process.stdin.flush()
    application = application_of(process)
    wait_for(f"{label}: its window", lambda: find(snapshot(application), "push button", "Atšaukti"))
    focus_window("^Orvane Sign PIN$")
    return process, application


def prompt_events(programs, process):
    if programs.finished(process) != 0:
        raise Failure(f"{process.label}: exit code {process.returncode}")
    return frames_of(programs.output(process))


def pin_field_text(application):
    """What the PIN field tells the bus about its text: the character count and the text."""
    field = one(snapshot(application), "password text", "PIN").accessible
    count = Atspi.Text.get_character_count(field)
    return count, Atspi.Text.get_text(field, 0, count)


def check_prompt_signs(programs, events, window, backend, tab_order):
    """Named controls, the message as the dialog's description, a masked PIN, the Tab order;
    Return signs."""
    process, application = start_prompt(programs, f"{window} signs", backend, SIGNING_REQUEST)
    focused(application, "password text", "PIN")
    nodes = snapshot(application)
    check_window(window, nodes)
    check_description(window, one(nodes, "dialog", "Orvane Sign PIN"),
                      ["Įveskite PIN pasirašymui.", SIGNER, "Liko nedaug bandymų. Suklydus PIN gali būti užblokuotas."])
    if not any(ORIGIN in line for line in one(nodes, "dialog", "Orvane Sign PIN").description.split("\n")):
        raise Failure(f"{window}: the requesting site is not in the dialog's description")

    events.clear()
    type_text("1234")
    wait_for(f"{window}: four characters in the PIN field", lambda: pin_field_text(application)[0] == 4)
    if any(digit in pin_field_text(application)[1] for digit in "1234"):
        raise Failure(f"{window}: the PIN field gives its text to the accessibility bus")
    if any(any(c.isdigit() for c in text) for text in events.texts_inserted()):
        raise Failure(f"{window}: typed PIN digits were sent on the accessibility bus: {events.texts_inserted()}")

    for role, name in tab_order:
        press("Tab")
        focused(application, role, name)
    press("Return")
    frames = prompt_events(programs, process)
    if len(frames) != 2 or b'"id":"pin-prompt-result"' not in frames[0] or b'"pinLength":4' not in frames[0] \
            or frames[1] != b"1234":
        raise Failure(f"{window}: Return did not sign with the typed PIN: {frames}")
    print(f"ok: {window}: PIN masked on the bus, Tab order {[name for _, name in tab_order]}, Return signs")


def check_prompt_cancels(programs, window, backend, tabs_to_submit=0, tabs_to_cancel=0):
    """Confirming an empty field brings the focus back to it (after `tabs_to_submit` Tabs to the
    sign button); Escape cancels, or Return on "Atšaukti" after `tabs_to_cancel` Tabs."""
    process, application = start_prompt(programs, f"{window} cancels", backend, SIGNING_REQUEST)
    focused(application, "password text", "PIN")
    if tabs_to_submit:
        press(*(["Tab"] * tabs_to_submit))
        focused(application, "push button", "Pasirašyti")
        press("Return")
        focused(application, "password text", "PIN")
    type_text("12")
    if tabs_to_cancel:
        press(*(["Tab"] * tabs_to_cancel))
        focused(application, "push button", "Atšaukti")
        press("Return")
    else:
        press("Escape")
    frames = prompt_events(programs, process)
    how = "Return on Atšaukti" if tabs_to_cancel else "Escape"
    if len(frames) != 1 or b'"id":"pin-prompt-cancel"' not in frames[0]:
        raise Failure(f"{window}: {how} did not cancel: {frames}")
    print(f"ok: {window}: {how} cancels" + (", an empty PIN sends the focus back" if tabs_to_submit else ""))


def check_prompt_shows_code(programs):
    """Only a code to compare: the focus starts on "Atšaukti", the code is in the description,
    Escape cancels."""
    process, application = start_prompt(programs, "QML code", "qml", REMOTE_REQUEST)
    focused(application, "push button", "Atšaukti")
    nodes = snapshot(application)
    check_window("QML code", nodes)
    check_description("QML code", one(nodes, "dialog", "Orvane Sign PIN"), ["482913"])
    press("Escape")
    frames = prompt_events(programs, process)
    if len(frames) != 1 or b'"id":"pin-prompt-cancel"' not in frames[0]:
        raise Failure(f"QML code: Escape did not cancel: {frames}")
    print("ok: QML code: focus on Atšaukti, code in the description, Escape cancels")


# --- main window -----------------------------------------------------------------------------

def queue_fault(fault):
    request = urllib.request.Request(f"{STANDIN_URL}/__standin/faults", data=json.dumps(fault).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
    urllib.request.urlopen(request, timeout=10).read()


def start_standin(programs):
    """The stand-in on port 8000, the one local origin the program trusts. CTest keeps the
    suite's other users of the port away; another run on the same machine may still hold it
    for a while, so a busy port is tried again."""
    deadline = time.monotonic() + PATIENCE
    while True:
        process = subprocess.Popen([STANDIN, "--port", "8000", "--code", DEMO_CODE], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True, text=True)
        first = process.stdout.readline()
        if first.startswith("listening"):
            # Its later lines are not read: they are few and never fill the pipe.
            process.label = "stand-in"
            programs.started.append(process)
            return
        process.wait()
        if time.monotonic() > deadline:
            raise Failure(f"the stand-in did not start on port 8000: {process.stderr.read().strip()}")
        time.sleep(1)


def status_shown(application, text):
    nodes = snapshot(application)
    field = one(nodes, "text", "Aktyvacijos kodas")
    return field.description == text and any(node.shown for node in find(nodes, "label", text)) and field.focused


def check_main_window(programs, events):
    start_standin(programs)
    app = programs.start("main window", [APP], env={
        "ORVANE_SIGN_ALLOW_LOCAL_API_BASE": "1", "ORVANE_SIGN_BASE_URL": STANDIN_URL,
        "QTWEBENGINE_DISABLE_SANDBOX": "1", "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu"})
    application = application_of(app)
    wait_for("the activation page", lambda: find(snapshot(application), "push button", "Aktyvuoti"))
    focus_window("^Orvane Sign$")
    focused(application, "text", "Aktyvacijos kodas")
    check_window("activation", snapshot(application))

    # Return with no code: the status line says so, the field keeps the focus and describes it.
    press("Return")
    wait_for("the missing code announced", lambda: status_shown(application, "Įveskite aktyvacijos kodą."))

    # A refused code sent from the button: announced on the code field, which takes the focus
    # back with the code selected, ready to be typed again.
    events.clear()
    type_text("ORV-WRONG-0000")
    for role, name in [("text", "Vietinis dokumentų aplankas"), ("push button", "Pasirinkti"),
                       ("push button", "Aktyvuoti")]:
        press("Tab")
        focused(application, role, name)
    press("Return")
    refusal = "Aktyvacijos kodas neteisingas arba nebegalioja."
    wait_for("the refusal announced", lambda: status_shown(application, refusal))
    if not events.changed("object:property-change:accessible-description", "text", "Aktyvacijos kodas"):
        raise Failure("no description change of the code field reached the accessibility bus")
    print("ok: activation: Tab order, Return on the button; a missing and a refused code are announced on "
          "the code field, which has the focus")

    # The right code, typed over the selected wrong one; the answer comes slowly, so the running
    # activation can be seen, and the workspace then meets a server error.
    queue_fault({"fault": "slow_drip", "path_prefix": "/sign/api/v1/installs/activate", "count": 1, "drip_ms": 6})
    queue_fault({"fault": "html_500", "path_prefix": "/sign/app/", "count": 1})
    nodes = snapshot(application)
    field, button = one(nodes, "text", "Aktyvacijos kodas"), one(nodes, "push button", "Aktyvuoti")
    type_text(DEMO_CODE)
    press("Return")

    def running():
        # Only the two objects, read afresh: the answer takes a few seconds, a whole tree is slower.
        return (reread(field).description == "Aktyvuojama Orvane Sign..." and not reread(button).enabled)

    wait_for("the running activation announced", running)
    print("ok: activation: the running activation is announced")

    wait_for("the server-error page",
             lambda: any(node.shown for node in find(snapshot(application), "label", "Orvane Sign serverio klaida")))
    # Without a window manager the X focus goes nowhere when the browser's helper windows come
    # and go; a window manager would give it back, as this does.
    focus_window("^Orvane Sign$")
    retry = focused(application, "push button", "Bandyti dar kartą")
    nodes = snapshot(application)
    check_window("error", nodes)
    check_description("error", retry, ["Orvane Sign serverio klaida",
                                       "Serveris grąžino klaidą. Bandykite dar kartą arba atidarykite diagnostiką."])
    press("Return")
    wait_for("the workspace after the retry",
             lambda: not any(node.shown for node in find(snapshot(application), "push button", "Bandyti dar kartą")))
    print("ok: error page: announced on its focused retry button, Return retries")


# --- preview window --------------------------------------------------------------------------

def check_preview(programs, folder):
    document = os.path.join(folder, "pastabos.txt")
    with open(document, "w", encoding="utf-8") as file:
        file.write("Sutarties pastabos\n")
    process = programs.start("preview", [PREVIEW, "--file", document, "--title", "pastabos.txt"],
                             stdin=subprocess.PIPE)
    application = application_of(process)
    wait_for("the preview window", lambda: find(snapshot(application), "text", "pastabos.txt"))
    check_window("preview", snapshot(application))
    process.stdin.close()  # the preview ends with its input
    programs.finished(process)


def main():
    folder = tempfile.mkdtemp(prefix="accessibility-")
    # Starts the accessibility bus and its registry before any program looks for them.
    Atspi.get_desktop(0).get_child_count()
    programs = Programs(folder)
    events = EventLog()
    try:
        check_prompt_signs(programs, events, "native PIN", "native",
                           [("check box", "DIDELĖ RIZIKA. Išsaugoti PIN šiame kompiuteryje."),
                            ("push button", "Pasirašyti"), ("push button", "Atšaukti"), ("password text", "PIN")])
        check_prompt_signs(programs, events, "QML PIN", "qml",
                           [("check box", "DIDELĖ RIZIKA. PIN išsaugomas Jūsų kompiuteryje."),
                            ("push button", "Atšaukti"), ("push button", "Pasirašyti"), ("password text", "PIN")])
        check_prompt_cancels(programs, "native PIN", "native", tabs_to_submit=2)
        check_prompt_cancels(programs, "QML PIN", "qml", tabs_to_cancel=2)
        check_prompt_shows_code(programs)
        check_preview(programs, folder)
        check_main_window(programs, events)
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        programs.dump()
        return 1
    finally:
        programs.stop_all()
        subprocess.run(["rm", "-rf", folder], check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
