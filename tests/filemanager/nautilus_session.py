#!/usr/bin/python3
"""Drives a real Nautilus showing a folder of repositories, inside the display and session
bus that nautilus-end-to-end.sh set up, and checks what a user sees: the badges drawn as
emblems, the repository menu in the context menu, the chosen action reaching the
application, a status change re-badging the folder, and the list view's Lumatrove column
saying the badges in words (the run's settings make the column visible).

The window is read over AT-SPI (the grid's cells, the context menu's items, which are also
chosen through it) and from
screenshots: each badge has a colour no folder icon or label of the default theme has
(orange for "error", green for "pinned"), so a cell whose screenshot holds that colour shows
the emblem.

  nautilus_session.py --folder DIR --status FILE --log NAUTILUS_LOG --actions ACTIONS_LOG
                      --scratch DIR [--picture PNG] [--lumatrove]

--lumatrove: the folder is an owner's folder of lumatrove's mounted catalogue, holding the
repositories "widgets" and "gadgets", and the status file is the one lumatrove writes. "Keep
Downloaded" is chosen from widgets' context menu; lumatrove keeps it (ACTIONS_LOG is then
lumatrove's log, shown on failure): its emblem turns to "pinned" while gadgets' stays as it
was, the status file says pinned, and the list view's column says "Kept downloaded". The
picture is the window in the list view after it.

VELMORA_E2E_DEBUG=1 prints what AT-SPI shows while waiting.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import pyatspi

TIMEOUT = 180  # seconds for anything the window should do; a loaded machine is slow


failure_picture = None


def fail(message):
    print("FAIL: " + message, flush=True)
    if failure_picture:
        subprocess.run(["import", "-window", "root", failure_picture], stderr=subprocess.DEVNULL)
        print("the screen is in " + failure_picture, flush=True)
    sys.exit(1)


def note(message):
    print(message, flush=True)


def wait_for(what, probe, timeout=TIMEOUT, interval=0.1):
    """Calls probe() until it gives something true; fails with `what` after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(interval)


def walk(accessible, depth=0):
    if accessible is None or depth > 60:
        return
    yield accessible
    try:
        children = list(accessible)
    except Exception:
        return
    for child in children:
        yield from walk(child, depth + 1)


def nautilus():
    desktop = pyatspi.Registry.getDesktop(0)
    for application in desktop:
        if application is not None and "Nautilus" in (application.name or ""):
            return application
    return None


def extents(accessible):
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def cells(names):
    """The grid cells of the named files, once all are laid out: name -> extents."""
    application = nautilus()
    if application is None:
        return None
    found = {}
    seen = []
    for node in walk(application):
        try:
            if node.getRoleName() == "table cell":
                seen.append(node.name)
            if node.getRoleName() == "table cell" and node.name in names:
                box = extents(node)
                if box[2] > 0 and box[3] > 0:
                    found[node.name] = box
        except Exception:
            continue
    if len(found) != len(names) and os.environ.get("VELMORA_E2E_DEBUG"):
        note("cells seen: %s" % seen)
    return found if len(found) == len(names) else None


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=True, stderr=subprocess.DEVNULL)


def colour_counts(path, box):
    """Pixels of the badge colours in a box of the screenshot (of the screen itself when
    `path` is None, one program run only): (orange, green)."""
    x, y, w, h = box
    crop = ["-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8", "rgb:-"]
    command = ["convert", path] + crop if path else ["import", "-window", "root"] + crop
    raw = subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    orange = green = 0
    for i in range(0, len(raw) - 2, 3):
        r, g, b = raw[i], raw[i + 1], raw[i + 2]
        if r > 220 and 110 < g < 190 and b < 80:
            orange += 1
        elif r < 110 and g > 160 and b < 130:
            green += 1
    return orange, green


def menu_items():
    """The context menu's items on screen: name -> accessible."""
    items = {}
    for node in walk(nautilus()):
        try:
            if "menu" in node.getRoleName() and node.name and extents(node)[2] > 0:
                items[node.name] = node
        except Exception:
            continue
    if os.environ.get("VELMORA_E2E_DEBUG"):
        note("menu items: %s" % sorted((n, i.getRoleName()) for n, i in items.items()))
    return items


def choose(item):
    """Activates a menu item through its AT-SPI action: GTK 4 reports the positions of a
    popover's items relative to the popover, not the screen, so they cannot be clicked."""
    action = item.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == "click":
            action.doAction(i)
            return
    fail("the menu item %s has no click action" % item.name)


def write_status(path, root, states):
    repositories = []
    for name, state in states.items():
        repository = {"id": "acme/" + name, "state": state, "pinned": state == "pinned"}
        if state == "pinned":
            repository["state"] = "ready"
        if state == "downloading":
            repository["state"] = "ready"
            repository["operation"] = {"action": "keep", "status": "running", "completedBlobs": 3, "totalBlobs": 12,
                                       "downloadedBytes": 1000000, "totalBytes": 4000000}
        repositories.append(repository)
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        json.dump({"mountRoot": root, "repositories": repositories}, out)
    os.rename(temporary, path)


def all_texts():
    texts = set()
    for node in walk(nautilus()):
        try:
            if node.name:
                texts.add(node.name)
        except Exception:
            continue
    if os.environ.get("VELMORA_E2E_DEBUG"):
        note("texts: %s" % sorted(texts))
    return texts


def read_status(path):
    try:
        with open(path) as source:
            return {r["id"]: r for r in json.load(source)["repositories"]}
    except (OSError, ValueError, KeyError):
        return {}


def window_picture(path):
    """The Nautilus window alone, from its frame's place on the screen."""
    for node in walk(nautilus(), 59):
        if node.getRoleName() == "frame":
            x, y, w, h = extents(node)
            shot = path + ".screen.png"
            screenshot(shot)
            subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, max(x, 0), max(y, 0)), "+repage",
                            "-strip", path], check=True)
            os.remove(shot)
            return
    fail("no Nautilus window to take a picture of")


def lumatrove_main(arguments):
    shot = os.path.join(arguments.scratch, "screen.png")
    names = {"widgets", "gadgets"}
    before = read_status(arguments.status)
    if set(before) != {"acme/widgets", "acme/gadgets"} or any(r.get("pinned") for r in before.values()):
        fail("lumatrove's status file does not hold the two repositories, neither kept: %s" % before)
    boxes = wait_for("the catalogue's repository folders over AT-SPI", lambda: cells(names), interval=2)
    note("cells: %s" % boxes)

    # Neither is kept yet: no green in either cell once the view has drawn its emblems.
    def greens():
        screenshot(shot)
        return {name: colour_counts(shot, boxes[name])[1] for name in names}
    time.sleep(2)
    if any(greens().values()):
        fail("a repository that is not kept shows green before the action: %s" % greens())

    subprocess.run(["xdotool", "mousemove", str(boxes["widgets"][0] + boxes["widgets"][2] // 2),
                    str(boxes["widgets"][1] + 40), "click", "3"], check=True)
    choose(wait_for("the Lumatrove item in the context menu", lambda: menu_items().get("Lumatrove"), interval=2))
    item = wait_for("Keep Downloaded in the Lumatrove menu", lambda: menu_items().get("Keep Downloaded"), interval=2)
    if not item.getState().contains(pyatspi.STATE_SENSITIVE):
        fail("Keep Downloaded is shown disabled for a repository that is not kept")
    started = time.monotonic()
    choose(item)

    def kept():
        status = read_status(arguments.status)
        widgets = status.get("acme/widgets", {})
        operation = widgets.get("operation", {})
        return widgets.get("pinned") is True and operation.get("action") == "keep" and \
            operation.get("status") == "done" and status
    status = wait_for("lumatrove's status file saying acme/widgets is kept", kept)
    note("kept in %.1f s: %s" % (time.monotonic() - started, status["acme/widgets"]))
    if status["acme/gadgets"].get("pinned"):
        fail("acme/gadgets was kept too: %s" % status["acme/gadgets"])

    def pinned_drawn():
        counts = greens()
        return counts if counts["widgets"] > 20 and counts["gadgets"] == 0 else None
    note("green pixels: %s" % wait_for("the pinned emblem on widgets only", pinned_drawn, interval=0.5))

    # The list view's Lumatrove column says it in words, for both folders.
    subprocess.run(["xdotool", "key", "ctrl+1"], check=True)
    words = {"Kept downloaded", "Available on demand"}
    wait_for("'Kept downloaded' and 'Available on demand' in the list view's Lumatrove column",
             lambda: words <= all_texts(), timeout=60, interval=2)
    note("list view column: %s" % sorted(words))
    if arguments.picture:
        time.sleep(1)  # the row's emblem drawn in the list view too
        window_picture(arguments.picture)

    log = open(arguments.log, errors="replace").read()
    if "Failed to add emblem" in log:
        fail("Nautilus could not resolve an emblem:\n" + log)
    note("PASS")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--folder", "--status", "--log", "--actions", "--scratch"):
        parser.add_argument(option, required=True)
    parser.add_argument("--picture")
    parser.add_argument("--lumatrove", action="store_true")
    arguments = parser.parse_args()
    global failure_picture
    failure_picture = os.path.join(arguments.scratch, "failure.png")
    if arguments.lumatrove:
        return lumatrove_main(arguments)
    root = os.path.dirname(arguments.folder)  # the mount root; the folder is an owner's
    shot = os.path.join(arguments.scratch, "screen.png")

    states = {"app": "available", "docs": "pinned", "site": "failed", "tools": "ready", "web": "downloading"}
    write_status(arguments.status, root, states)

    # The view lays out its cells; the badges arrive after the first drawing.
    # Each AT-SPI call runs on Nautilus's main thread: the window is polled gently, so
    # that the directory can load meanwhile.
    boxes = wait_for("the folder's cells over AT-SPI", lambda: cells(set(states)), interval=2)
    note("cells: %s" % boxes)

    def badges_drawn():
        screenshot(shot)
        site = colour_counts(shot, boxes["site"])
        docs = colour_counts(shot, boxes["docs"])
        tools = colour_counts(shot, boxes["tools"])
        return site[0] > 20 and docs[1] > 20 and tools == (0, 0)
    wait_for("the error and pinned emblems in the screenshot", badges_drawn, interval=0.3)
    note("emblems drawn")
    if arguments.picture:
        x = min(b[0] for b in boxes.values())
        y = min(b[1] for b in boxes.values())
        subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (4 * 152 + 8, 2 * 136 + 8, x - 4, y - 4), "+repage",
                        "-strip", arguments.picture], check=True)

    # The context menu of a repository folder holds the three actions under the menu's title.
    subprocess.run(["xdotool", "mousemove", str(boxes["tools"][0] + boxes["tools"][2] // 2),
                    str(boxes["tools"][1] + 40), "click", "3"], check=True)
    top = wait_for("the Lumatrove item in the context menu", lambda: menu_items().get("Lumatrove"),
                   interval=2)
    choose(top)
    actions = ("Keep Downloaded", "Free Up Space", "Refresh Repository")
    items = wait_for("the three actions in the Lumatrove menu",
                     lambda: (lambda found: found if all(a in found for a in actions) else None)(menu_items()),
                     interval=2)
    note("menu: %s" % sorted(items))
    if not all(items[a].getState().contains(pyatspi.STATE_SENSITIVE) for a in actions):
        fail("an action of a ready repository is shown disabled")
    choose(items["Free Up Space"])
    expected = "velmora://action?repo=acme/tools&action=free\n"
    wait_for("the action URL in the handler's log",
             lambda: os.path.exists(arguments.actions) and open(arguments.actions).read() == expected)
    note("action dispatched: " + expected.strip())

    # A status change re-badges the folder on screen, with nothing done in the window.
    states["tools"] = "failed"
    started = time.monotonic()
    write_status(arguments.status, root, states)

    def rebadged():
        return colour_counts(None, boxes["tools"])[0] > 20
    wait_for("the re-badge of tools after the status change", rebadged, interval=0.05)
    note("re-badged in %.0f ms (screenshot polling included)" % ((time.monotonic() - started) * 1000))

    # The list view's Lumatrove column says each badge in words.
    subprocess.run(["xdotool", "key", "ctrl+1"], check=True)
    words = {"site": "Lumatrove needs attention", "docs": "Kept downloaded", "web": "Downloading: 20%",
             "tools": "Lumatrove needs attention"}

    def column_texts():
        texts = all_texts()
        return texts if set(words.values()) <= texts else None
    wait_for("the badges' words in the list view's Lumatrove column", column_texts, timeout=60, interval=2)
    note("list view column: %s" % sorted(set(words.values())))

    log = open(arguments.log, errors="replace").read()
    if "Failed to add emblem" in log:
        fail("Nautilus could not resolve an emblem:\n" + log)
    note("PASS")


if __name__ == "__main__":
    main()
