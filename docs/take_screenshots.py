"""Takes the screenshots of docs/ in a private headless session: the open tray menu in a real
XEmbed tray (trayer), the tray icon at 16, 22 and 24 px on a light and on a dark panel, its
tooltip, and each dialog (About, error, automatic launch, stamped alert) in a window manager's
frame (jwm).

    /usr/bin/python3 docs/take_screenshots.py [--only=SHOTS] PATH/TO/kelvoran-timestamp [OUTPUT_DIR]

OUTPUT_DIR defaults to docs/. SHOTS, comma-separated, takes only some of menu, dialogs, panels,
error and tooltip (the tooltip over the icon after a refused stamp); "menu" is taken whenever
dialogs or panels are. Needs what the end-to-end tests need (scripts/setup), plus trayer,
jwm and xwd (x11-apps), which scripts/setup installs too. The agent runs on a session bus of its
own without a StatusNotifierWatcher, so that Qt's tray falls back to XEmbed and docks in trayer.
"""

import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "e2e"))

from private_session import (DBUS_CONFIG, PRODUCT_TITLE, PrivateSession, SessionError,  # noqa
                             wait_until)

WINDOW_CLASS = "kelvoran-timestamp"
# No tray of jwm's own: trayer is to own the system tray selection.
JWM_CONFIG = """<?xml version="1.0"?>
<JWM>
  <WindowStyle>
    <Font>DejaVu Sans Condensed-8</Font>
    <Width>4</Width>
    <Height>24</Height>
    <Corner>0</Corner>
    <Foreground>#FFFFFF</Foreground>
    <Background>#3C4A5C</Background>
    <Active><Foreground>#FFFFFF</Foreground><Background>#2F6FB0</Background></Active>
  </WindowStyle>
  <FocusModel>click</FocusModel>
  <Desktops width="1" height="1"><Background type="solid">#D8DEE6</Background></Desktops>
</JWM>
"""
PANELS = [("light", "0xF2F2F2"), ("dark", "0x1E1E1E")]
PANEL_SIZES = [16, 22, 24]


# --- images --------------------------------------------------------------------------------------

class Image:
    """RGB pixels, row by row."""

    def __init__(self, width, height, rows):
        self.width, self.height, self.rows = width, height, rows

    @classmethod
    def blank(cls, width, height, color):
        return cls(width, height, [bytearray(bytes(color) * width) for _ in range(height)])

    @classmethod
    def from_xwd(cls, data):
        """A ZPixmap dump of a TrueColor visual, as xwd writes it (big-endian header)."""
        fields = struct.unpack(">25I", data[:100])
        (header_size, _version, pixmap_format, _depth, width, height, _xoffset, byte_order,
         _unit, _bit_order, _pad, bits_per_pixel, bytes_per_line, _visual_class, red_mask,
         green_mask, blue_mask, _bits_per_rgb, _map_entries, ncolors) = fields[:20]
        if pixmap_format != 2 or bits_per_pixel not in (24, 32):
            raise SessionError("unexpected xwd format %d / %d bpp" % (pixmap_format,
                                                                       bits_per_pixel))
        offset = header_size + 12 * ncolors
        step = bits_per_pixel // 8
        order = "little" if byte_order == 0 else "big"

        def channel(value, mask):
            shift = (mask & -mask).bit_length() - 1
            top = mask >> shift
            return ((value & mask) >> shift) * 255 // top

        rows = []
        for y in range(height):
            line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * step]
            row = bytearray(width * 3)
            for x in range(width):
                value = int.from_bytes(line[x * step:(x + 1) * step], order)
                row[3 * x:3 * x + 3] = bytes((channel(value, red_mask), channel(value, green_mask),
                                              channel(value, blue_mask)))
            rows.append(row)
        return cls(width, height, rows)

    def crop(self, x, y, width, height):
        x, y = max(0, x), max(0, y)
        width, height = min(width, self.width - x), min(height, self.height - y)
        return Image(width, height, [bytearray(r[3 * x:3 * (x + width)])
                                     for r in self.rows[y:y + height]])

    def scaled(self, factor):
        rows = []
        for row in self.rows:
            wide = bytearray()
            for x in range(self.width):
                wide += row[3 * x:3 * x + 3] * factor
            rows.extend(bytearray(wide) for _ in range(factor))
        return Image(self.width * factor, self.height * factor, rows)

    def paste(self, other, x, y):
        for dy, row in enumerate(other.rows):
            self.rows[y + dy][3 * x:3 * (x + other.width)] = row

    def save_png(self, path):
        raw = b"".join(b"\x00" + bytes(row) for row in self.rows)

        def chunk(kind, payload):
            return (struct.pack(">I", len(payload)) + kind + payload +
                    struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))

        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n")
            out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0,
                                                 0)))
            out.write(chunk(b"IDAT", zlib.compress(raw, 9)))
            out.write(chunk(b"IEND", b""))
        print("screenshots: wrote %s (%dx%d)" % (path, self.width, self.height), flush=True)


# --- the session ---------------------------------------------------------------------------------

class Desk:
    """A private session with a window manager, a tray and a session bus without a
    StatusNotifierWatcher."""

    def __init__(self, session, scratch):
        self.session = session
        self.scratch = scratch
        config = os.path.join(scratch, "jwmrc")
        with open(config, "w", encoding="utf-8") as out:
            out.write(JWM_CONFIG)
        session.start_helper("jwm", ["jwm", "-f", config])
        time.sleep(1.0)
        bus = session.start_helper("tray session bus", [
            "dbus-daemon", "--config-file=" + DBUS_CONFIG, "--print-address=1", "--nofork"],
            stdout=subprocess.PIPE)
        self.bus_address = bus.stdout.readline().decode().strip()
        self.trayer = None

    def env(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.session.display
        return env

    def start_trayer(self, height, tint):
        if self.trayer is not None:
            os.killpg(self.trayer.pid, signal.SIGTERM)
            self.trayer.wait(30)
        self.trayer = self.session.start_helper("trayer-%d" % height, [
            "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
            "--height", str(height), "--heighttype", "pixel", "--transparent", "true",
            "--alpha", "0", "--tint", tint, "--padding", "4", "--SetDockType", "true"])
        wait_until(lambda: self.windows("--class", "^trayer$"), 30, "trayer's window")

    def windows(self, *query):
        output = self.session.xdotool("search", "--onlyvisible", *query, check=False)
        return [line for line in output.split() if line.strip()]

    def geometry(self, window):
        values = {}
        for line in self.session.xdotool("getwindowgeometry", "--shell", window).splitlines():
            key, _, value = line.partition("=")
            values[key] = int(value) if value.lstrip("-").isdigit() else value
        return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]

    def tray_icon(self, size=None):
        """The agent's icon window docked in the tray (the smallest window of its class)."""
        def found():
            candidates = []
            for window in self.windows("--class", "^%s$" % WINDOW_CLASS):
                x, y, width, height = self.geometry(window)
                if width <= 64 and height <= 64 and (size is None or height <= size + 8):
                    candidates.append((width * height, window, (x, y, width, height)))
            return min(candidates)[1:] if candidates else None

        return wait_until(found, 30, "the tray icon in trayer")

    def screen(self):
        data = subprocess.run(["xwd", "-root", "-silent"], env=self.env(), capture_output=True,
                              check=True, timeout=60).stdout
        return Image.from_xwd(data)

    def frame_of(self, window):
        """The window manager's frame around `window` (its parent), or the window itself when
        no window manager reparented it."""
        info = subprocess.run(["xwininfo", "-children", "-id", window], env=self.env(),
                              capture_output=True, text=True, check=True, timeout=60).stdout
        root = re.search(r"Root window id: (0x[0-9a-f]+)", info)[1]
        parent = re.search(r"Parent window id: (0x[0-9a-f]+)", info)[1]
        return window if parent == root else str(int(parent, 16))

    def window_image(self, window):
        """The window with its window manager frame: title bar, icon and all."""
        data = subprocess.run(["xwd", "-id", self.frame_of(window), "-silent"], env=self.env(),
                              capture_output=True, check=True, timeout=60).stdout
        return Image.from_xwd(data)

    def call(self, method):
        subprocess.run(["dbus-send", "--bus=" + self.bus_address, "--print-reply",
                        "--dest=org.kelvoran.Timestamp", "/org/kelvoran/Timestamp",
                        "org.kelvoran.Timestamp." + method], check=True, capture_output=True,
                       timeout=60)

    def dialog(self, name, output_dir):
        window = self.session.wait_for_window(PRODUCT_TITLE, timeout=60)
        time.sleep(1.0)  # let it be drawn and framed
        self.window_image(window).save_png(os.path.join(output_dir, "dialog-%s.png" % name))
        self.session.close_dialog(window)


def shoot_popup_beside_icon(desk, icon, icon_geometry, what, margin, path):
    """Waits for a window of the agent's other than the tray icon (the menu, the tooltip) and saves
    the screen around both to `path`, `margin` pixels to the left, above and right, 8 below.
    Returns the window."""
    x, y, width, height = icon_geometry
    popup = wait_until(lambda: [w for w in desk.windows("--class", "^%s$" % WINDOW_CLASS)
                                if w != icon and desk.geometry(w)[2] > 64], 30, what)[0]
    time.sleep(1.0)  # let it be drawn
    px, py, pwidth, pheight = desk.geometry(popup)
    left = min(px, x) - margin
    top = min(py, y) - margin
    right = max(px + pwidth, x + width) + margin
    bottom = max(py + pheight, y + height) + 8
    desk.screen().crop(left, top, right - left, bottom - top).save_png(path)
    return popup


def tray_menu(desk, output_dir):
    desk.start_trayer(24, PANELS[0][1])
    desk.session.start_agent({"DBUS_SESSION_BUS_ADDRESS": desk.bus_address})
    desk.session.wait_for_stdout_line(
        "https://127.0.0.1:%d/api/osx/v1/" % desk.session.service_port, timeout=60)
    icon, (x, y, width, height) = desk.tray_icon()
    time.sleep(1.0)
    # Qt opens the menu at the pointer, and above and left of it near the screen's corner: a
    # click on the icon's top left corner leaves the icon in sight.
    desk.session.xdotool("mousemove", "--sync", str(x + 1), str(y + 1))
    desk.session.xdotool("click", "1")
    menu = shoot_popup_beside_icon(desk, icon, (x, y, width, height), "the tray menu to open", 24,
                                   os.path.join(output_dir, "tray-menu.png"))
    desk.session.xdotool("key", "Escape")
    wait_until(lambda: menu not in desk.windows("--class", "^%s$" % WINDOW_CLASS), 30,
               "the tray menu to close")


def tray_panels(desk, output_dir):
    """Each panel's right end, icon and all, three times enlarged so that pixels show; light
    panels in the first row, dark in the second, 16, 22 and 24 px from left to right."""
    scale, gap = 3, 12
    tiles = []
    for name, tint in PANELS:
        row = []
        for size in PANEL_SIZES:
            # trayer docks icons two pixels smaller than its own height.
            desk.start_trayer(size + 2, tint)
            _icon, (x, y, width, height) = desk.tray_icon(size)
            print("screenshots: %s panel, icon docked at %dx%d px" % (name, width, height))
            time.sleep(1.5)
            trayer = desk.windows("--class", "^trayer$")[0]
            tx, ty, twidth, theight = desk.geometry(trayer)
            row.append(desk.screen().crop(tx, ty, twidth, theight).scaled(scale))
        tiles.append(row)
    width = gap + sum(max(r[i].width for r in tiles) + gap for i in range(len(PANEL_SIZES)))
    height = gap + sum(max(t.height for t in r) + gap for r in tiles)
    sheet = Image.blank(width, height, (0x80, 0x80, 0x80))
    y = gap
    for row in tiles:
        x = gap
        for i, tile in enumerate(row):
            sheet.paste(tile, x, y + (max(t.height for t in row) - tile.height) // 2)
            x += max(r[i].width for r in tiles) + gap
        y += max(t.height for t in row) + gap
    sheet.save_png(os.path.join(output_dir, "tray-icon-panels.png"))


def tray_tooltip(desk, output_dir):
    """The tooltip over the tray icon after a refused start-of-work stamp: the product name, the
    last stamp with its outcome and the number of unsent entries."""
    desk.session.script_service({"path": "/api/osx/v1/stamp/arrival", "status": 500, "times": 1})
    desk.start_trayer(24, PANELS[0][1])
    desk.session.start_agent({"DBUS_SESSION_BUS_ADDRESS": desk.bus_address})
    desk.session.wait_for_log_prefix("開始時の打刻に失敗しました:")
    icon, (x, y, width, height) = desk.tray_icon()
    time.sleep(1.0)  # the tooltip text follows the answer through the loop
    desk.session.xdotool("mousemove", "--sync", str(x + width // 2), str(y + height // 2))
    shoot_popup_beside_icon(desk, icon, (x, y, width, height), "the tooltip to show", 16,
                            os.path.join(output_dir, "tray-tooltip.png"))


SHOTS = ("menu", "dialogs", "panels", "error", "tooltip")


def main():
    arguments = sys.argv[1:]
    only = set(SHOTS)
    if arguments and arguments[0].startswith("--only="):
        only = set(arguments.pop(0)[len("--only="):].split(","))
    if len(arguments) not in (1, 2) or not only <= set(SHOTS):
        print(__doc__)
        return 2
    executable = os.path.abspath(arguments[0])
    output_dir = os.path.abspath(arguments[1] if len(arguments) == 2 else HERE)
    with tempfile.TemporaryDirectory(prefix="kelvoran-screenshots-") as scratch:
        if only & {"menu", "dialogs", "panels"}:
            with PrivateSession(serial="DOCS-SERIAL-0001", executable=executable) as session:
                desk = Desk(session, scratch)
                tray_menu(desk, output_dir)
                if "dialogs" in only:
                    desk.call("About")
                    desk.dialog("about", output_dir)
                    desk.call("AutomaticLaunchManual")
                    desk.dialog("automatic-launch", output_dir)
                    desk.call("ArriveNow")
                    desk.dialog("stamped", output_dir)
                if "panels" in only:
                    tray_panels(desk, output_dir)
        if "tooltip" in only:
            with PrivateSession(serial="DOCS-SERIAL-0001", executable=executable) as session:
                tray_tooltip(Desk(session, scratch), output_dir)
        if "error" in only:
            with PrivateSession(serial=None, executable=executable) as session:
                desk = Desk(session, scratch)
                session.start_agent({"DBUS_SESSION_BUS_ADDRESS": desk.bus_address})
                desk.dialog("error", output_dir)
                session.wait_for_exit(60)
    return 0


if __name__ == "__main__":
    sys.exit(main())
