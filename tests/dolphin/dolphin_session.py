#!/usr/bin/python3
"""Drives a real Dolphin showing a folder of repositories, inside the display and session bus
that dolphin-end-to-end.sh set up, and checks what a user sees: the badges drawn as overlay
icons, the repository menu in the context menu, the chosen action reaching the application,
and a status change re-badging the folder.

The badges are read from screenshots of the screen: each badge has a colour nothing else on
it has (the orange of "error", the green of "pinned"), so the number of pixels of that colour
follows the badges drawn. The context menu is driven with the keyboard as a user would (the
folder chosen by typing its name, the menu key, the arrows): Qt 5's accessibility bridge
announces Dolphin to the AT-SPI registry once at start and, under Xvfb, does not always make it,
which would make AT-SPI an unreliable reader here. Choosing the second item of the menu's
submenu dispatches "free" only when the submenu holds the extension's enabled items in order.

  dolphin_session.py --folder DIR --status FILE --actions ACTIONS_LOG --scratch DIR [--picture PNG]
"""
import argparse
import json
import os
import subprocess
import sys
import time

TIMEOUT = int(os.environ.get("VELMORA_E2E_TIMEOUT", "180"))  # seconds for anything the window should do; a loaded machine is slow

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


def xdotool(*arguments):
    return subprocess.run(["xdotool", *arguments], check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True, timeout=60).stdout


def dolphin_window(folder_name):
    """Dolphin's window, once it shows the folder (its title names it)."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", folder_name], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, timeout=60).stdout.split()
    return found[0] if found else None


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=True, stderr=subprocess.DEVNULL)


def colour_counts(path):
    """Pixels of the badge colours in a screenshot (of the screen itself when `path` is None):
    (orange, green)."""
    command = ["convert", path] if path else ["import", "-window", "root"]
    raw = subprocess.run(command + ["-depth", "8", "rgb:-"], check=True, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout
    orange = green = 0
    for i in range(0, len(raw) - 2, 3):
        r, g, b = raw[i], raw[i + 1], raw[i + 2]
        if r > 245 and 135 < g < 165 and b < 40:  # not the darker orange of Dolphin's own banners
            orange += 1
        elif r < 110 and g > 160 and b < 130:
            green += 1
    return orange, green


def write_status(path, root, states):
    repositories = []
    for name, state in states.items():
        repository = {"id": "acme/" + name, "state": state, "pinned": False}
        if state == "pinned":
            repository.update(state="ready", pinned=True)
        if state == "downloading":
            repository["state"] = "ready"
            repository["operation"] = {"action": "keep", "status": "running", "completedBlobs": 3, "totalBlobs": 12,
                                       "downloadedBytes": 1000000, "totalBytes": 4000000}
        repositories.append(repository)
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        json.dump({"mountRoot": root, "repositories": repositories}, out)
    os.rename(temporary, path)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--folder", "--status", "--actions", "--scratch"):
        parser.add_argument(option, required=True)
    parser.add_argument("--picture")
    arguments = parser.parse_args()
    root = os.path.dirname(arguments.folder)  # the mount root; the folder is an owner's
    shot = os.path.join(arguments.scratch, "screen.png")
    global failure_picture
    failure_picture = os.path.join(arguments.scratch, "failure.png")

    states = {"app": "available", "docs": "pinned", "site": "failed", "tools": "ready", "web": "downloading"}
    window = wait_for("Dolphin's window", lambda: dolphin_window(os.path.basename(arguments.folder)), interval=1)
    # The colours on screen before any badge, once the window stopped changing (its own icons
    # have some green).
    last = [None]

    def settled():
        now = colour_counts(None)
        steady = now == last[0]
        last[0] = now
        return now if steady else None
    before = wait_for("the window to settle", settled, interval=1)
    note("before the status: %s" % (before,))
    write_status(arguments.status, root, states)

    # One "error" and one "pinned" badge appear; the badges arrive after the first drawing.
    def badges_drawn():
        screenshot(shot)
        orange, green = colour_counts(shot)
        return (orange, green) if orange > before[0] + 20 and green > before[1] + 20 else None
    drawn = wait_for("the error and pinned badges in the screenshot", badges_drawn, interval=0.5)
    note("badges drawn: %s" % (drawn,))
    if arguments.picture:
        subprocess.run(["convert", shot, "-trim", "+repage", "-strip", arguments.picture], check=True)

    # The context menu of tools, as the keyboard reaches it: the folder chosen by typing its
    # name, the menu key; the repository's menu is the item above Properties, the last one; its
    # first enabled item is Keep Downloaded and the next Free Up Space.
    xdotool("windowfocus", "--sync", window)
    xdotool("type", "--delay", "100", "tools")
    time.sleep(1)
    xdotool("key", "--delay", "300", "Menu", "Up", "Up", "Right")
    time.sleep(1)
    screenshot(os.path.join(arguments.scratch, "menu.png"))
    xdotool("key", "--delay", "300", "Down", "Return")
    expected = "velmora://action?repo=acme/tools&action=free\n"
    wait_for("the action URL in the handler's log",
             lambda: os.path.exists(arguments.actions) and open(arguments.actions).read() == expected)
    note("action dispatched: " + expected.strip())

    # A status change re-badges tools on screen, with nothing done in the window: a second
    # "error" badge (once tools is no longer selected, which tints its icon).
    xdotool("key", "Escape")
    states["tools"] = "failed"
    started = time.monotonic()
    write_status(arguments.status, root, states)
    wait_for("the re-badge of tools after the status change",
             lambda: colour_counts(None)[0] > before[0] + 1.6 * (drawn[0] - before[0]), interval=0.1)
    note("re-badged in %.0f ms (screenshot polling included)" % ((time.monotonic() - started) * 1000))
    note("PASS")


if __name__ == "__main__":
    main()
