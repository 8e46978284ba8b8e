#!/usr/bin/env python3
"""Builds the keyword corpus: BBS adverts of today's boards and of the 1990s, and innocent
files that are hard to tell from them, all of this project's own making. Each kind of
file is made from templates with a fixed seed, so the corpus is the same on every run.

  python3 tests/detect/corpus/make_corpus.py [DIR]     (default: beside this script)

writes DIR/tune/ads, DIR/tune/innocent, DIR/held/ads and DIR/held/innocent. The sets of
the board configuration are tuned on tune/; held/ is made with other seeds, and holds
boards of personalities and layouts that tune/ does not have (see HELD_ONLY), so that its
figures say how the sets do on adverts they were not tuned to.
"""
import os
import random
import sys

ESC = b"\x1b"

# Code page 437's box-drawing and block characters.
DOUBLE = dict(tl=0xC9, tr=0xBB, bl=0xC8, br=0xBC, h=0xCD, v=0xBA)
SINGLE = dict(tl=0xDA, tr=0xBF, bl=0xC0, br=0xD9, h=0xC4, v=0xB3)
BLOCKS = [0xDB, 0xDC, 0xDF, 0xDD, 0xDE, 0xB0, 0xB1, 0xB2]
SHADES = [0xB0, 0xB1, 0xB2, 0xDB]

ADJECTIVES = ["Dark", "Neon", "Rusty", "Black", "Shadow", "Electric", "Silver", "Crimson",
              "Lost", "Frozen", "Hidden", "Quantum", "Cosmic", "Iron", "Velvet", "Wired",
              "Broken", "Golden", "Midnight", "Static", "Retro", "Digital", "Savage", "Lunar"]
NOUNS = ["Realm", "Dreams", "Anchor", "Flag", "Gate", "Sheep", "Tavern", "Wormhole", "Abyss",
         "Outpost", "Harbor", "Fortress", "Garden", "Basement", "Lighthouse", "Circuit",
         "Dungeon", "Citadel", "Frontier", "Asylum", "Oasis", "Junction", "Vault", "Nexus"]
HANDLES = ["Grimlock", "Zed", "Acid Burn", "Mr. Pixel", "Nightowl", "Captain Crunch", "Vortex",
           "Deadline", "Rat King", "Sysgod", "Blue Wizard", "Fenris", "Kilroy", "Mother",
           "Phosphor", "Ghost", "Lord Vader", "Wintermute", "Cobalt", "Razor", "Dial Tone"]
SOFTWARE = ["Mystic BBS v1.12 A48", "Mystic BBS 1.12", "Synchronet 3.20", "Synchronet BBS v3.19",
            "ENiGMA 1/2 BBS", "Talisman BBS", "WWIV 5.9", "Renegade BBS", "Wildcat! 5",
            "Maximus/2", "Telegard 3.09", "Oblivion/2 XRM", "Searchlight BBS", "Citadel",
            "Magpie", "x84"]
NETWORKS = [("fsxNet", 21), ("FidoNet", 1), ("DoveNet", None), ("AgoraNet", 46),
            ("Micronet", 618), ("ArakNet", 10), ("WWIVnet", None), ("SurvivorNet", 111),
            ("HobbyNet", 432), ("tqwNet", 1337), ("CyberNet", 2001), ("AmigaNet", 39),
            ("RetroNet", 80), ("VKRadio", 44), ("FsxNet", 21), ("Fidonet", 2)]
DOORS = ["LORD", "Legend of the Red Dragon", "TradeWars 2002", "BRE", "Usurper", "Global War",
         "Barren Realms Elite", "Exitilus", "Operation Overkill II", "Land of Devastation",
         "Planets: TEOS", "Darkness", "Tele-Arena", "Pimp Wars", "Solar Realms Elite"]
TLDS = ["net", "org", "com", "ca", "co.uk", "de", "nz", "io", "us", "ddns.net", "zapto.org",
        "synchro.net", "mooo.com", "duckdns.org", "no-ip.org"]
ARTISTS = ["Zeus II", "cl!ck", "Whazzit", "Filth", "Luciano", "grymmjack", "Smooth", "Tainted X",
           "Mattmatthew", "Burps", "Avenger", "lordscarlet"]
GROUPS = ["Blocktronics", "Mistigris", "iCE", "ACiD", "Impure", "Fuel", "Dark Domains", "67/75",
          "Lazarus", "Superior Art Creations"]


def cp(*codes):
    return bytes(codes)


def sgr(*params):
    return ESC + b"[" + b";".join(str(p).encode() for p in params) + b"m"


def text(s):
    return s.encode("cp437")


class Art:
    """One ANSI screen being written: colours, cursor moves and CP437 characters."""

    def __init__(self, rnd, style):
        self.rnd = rnd
        self.style = style  # crlf, wrap (80 columns, no line ends), position (ESC[r;cH)
        self.out = bytearray()
        self.row = 1

    def colour(self):
        r = self.rnd
        return sgr(*(r.choice([[0], [1], [0, 1], [1, 5], []]) + [30 + r.randrange(8)] +
                     ([40 + r.randrange(8)] if r.random() < 0.2 else [])))

    def letters(self, s, mode):
        """A text in one of the ways ANSI art colours words."""
        r = self.rnd
        b = bytearray()
        if mode == "per_letter":
            for ch in s:
                b += self.colour() + text(ch) if ch != " " else b" "
        elif mode == "pairs":
            for i in range(0, len(s), 2):
                b += self.colour() + text(s[i:i + 2])
        elif mode == "gradient":
            shades = [sgr(0, 34), sgr(1, 34), sgr(0, 36), sgr(1, 36), sgr(1, 37)]
            for i, ch in enumerate(s):
                b += shades[min(i * len(shades) // max(len(s), 1), len(shades) - 1)] + text(ch)
        elif mode == "spaced":
            words = s.split(" ")
            for i, w in enumerate(words):
                if i:
                    b += ESC + b"[%dC" % r.randint(1, 3)
                b += self.colour() + text(w)
        else:
            b += self.colour() + text(s)
        return bytes(b)

    def line(self, body, width=0):
        """Ends a screen line as the style says."""
        if self.style == "position":
            self.out += ESC + b"[%d;%dH" % (self.row, self.rnd.randint(1, 12)) + body
        elif self.style == "wrap":
            # A full line of 80 columns: the terminal wraps, the file has no line end.
            visible = width or 80
            self.out += body + b" " * max(0, 80 - visible)
        else:
            self.out += body + b"\r\n"
        self.row += 1

    def text_line(self, s, mode=None):
        r = self.rnd
        mode = mode or r.choice(["per_letter", "pairs", "gradient", "spaced", "plain", "plain"])
        indent = r.randint(0, 8)
        lead = ESC + b"[%dC" % indent if indent and r.random() < 0.5 else b" " * indent
        self.line(lead + self.letters(s, mode), indent + len(s))

    def rule(self, box, width):
        self.line(sgr(0, 30 + self.rnd.randrange(8)) + cp(box["h"]) * width, width)

    def boxed(self, lines, box):
        r = self.rnd
        width = max(len(s) for s in lines) + 4
        c = sgr(1, 30 + r.randrange(8))
        self.line(c + cp(box["tl"]) + cp(box["h"]) * (width - 2) + cp(box["tr"]), width)
        for s in lines:
            pad = width - 4 - len(s)
            self.line(c + cp(box["v"]) + b" " + self.letters(s, r.choice(["plain", "pairs"])) +
                      b" " * pad + c + b" " + cp(box["v"]), width)
        self.line(c + cp(box["bl"]) + cp(box["h"]) * (width - 2) + cp(box["br"]), width)

    def logo(self, rows, width):
        """Block-letter art: the board's name drawn, never written."""
        r = self.rnd
        for _ in range(rows):
            b = bytearray()
            for _ in range(width):
                if r.random() < 0.3:
                    b += self.colour()
                b += bytes([r.choice(BLOCKS + [0x20, 0x20])])
            self.line(bytes(b), width)

    def picture(self, rows, width):
        """Shaded art, heavy in colour codes, as the long adverts and art files have."""
        r = self.rnd
        for _ in range(rows):
            b = bytearray()
            x = 0
            while x < width:
                run = r.randint(1, 6)
                b += sgr(r.choice([0, 1]), 30 + r.randrange(8), 40 + r.randrange(8))
                b += bytes([r.choice(SHADES)]) * run
                x += run
            self.line(bytes(b), width)


def sauce(title, author, group, comments=()):
    def field(s, n):
        return text(s)[:n].ljust(n, b" ")
    record = b"SAUCE00" + field(title, 35) + field(author, 20) + field(group, 20) + b"20261224"
    record += b"\0\0\0\0" + b"\x01\x01" + b"\x50\x00\x19\x00" + b"\0\0\0\0"
    record += bytes([len(comments)]) + b"\x01" + b"IBM VGA".ljust(22, b"\0")
    assert len(record) == 128
    block = b""
    if comments:
        block = b"COMNT" + b"".join(field(c, 64) for c in comments)
    return b"\x1a" + block + record


class Board:
    def __init__(self, rnd):
        r = rnd
        self.name = r.choice(["", "The "]) + r.choice(ADJECTIVES) + " " + r.choice(NOUNS)
        self.suffix = r.choice(["BBS", "BBS", "BBS", "bbs", "Bbs", "B.B.S.", ""])
        slug = self.name.lower().replace("the ", "").replace(" ", r.choice(["", "-"]))
        self.host = r.choice(["", "bbs.", "bbs.", "telnet."]) + slug + "." + r.choice(TLDS)
        self.port = r.choice([23, 23, 2323, 2323, 6400, 1337, 8888, 2300, 6023, 10023])
        self.ssh_port = r.choice([22, 2222, 2022, 22222, 8022])
        self.sysop = r.choice(HANDLES)
        self.software = r.choice(SOFTWARE)
        self.networks = r.sample(NETWORKS, r.randint(0, 4))
        self.node = "%d/%d" % (r.randint(1, 999), r.randint(1, 999))
        self.doors = r.sample(DOORS, r.randint(2, 5))
        self.since = r.randint(1984, 2024)

    def title(self):
        return (self.name + " " + self.suffix).strip()

    def address_lines(self, r, held):
        h, p, s = self.host, self.port, self.ssh_port
        forms = [f"telnet://{h}:{p}", f"telnet {h} {p}", f"{h}:{p}", f"Telnet: {h} port {p}",
                 f"TELNET {h}:{p}", f"telnet://{h}", f"Telnet to {h} (port {p})",
                 f"{h} port {p}"]
        ssh = [f"ssh -p {s} {h}", f"SSH: {h}:{s}", f"ssh://{h}:{s}", f"SSH {h} port {s}",
               f"or ssh -p{s} new@{h}"]
        if held:
            # Ways of writing the address that the tuning corpus never shows.
            forms += [f"Point your telnet client at {h}:{p}", f"Telnet \xbb {h}",
                      f"IP: {h} - port {p}", f"Connect: telnet via {h}", f"{h}, port {p} (telnet)",
                      f"telnet/ssh: {h}"]
            ssh += [f"ssh new@{h} -p {s}", f"SSH \u2261 {h}:{s}"]
        lines = [r.choice(forms)]
        if r.random() < 0.5:
            lines.append(r.choice(ssh))
        if r.random() < 0.3:
            lines.append(r.choice([f"web: https://{h}", f"http://{h}/", f"www.{h.split('.', 1)[-1]}"]))
        return lines

    def network_lines(self, r):
        lines = []
        for net, zone in self.networks:
            if zone and r.random() < 0.7:
                addr = f"{zone}:{self.node}" + (r.choice(["", ".0", ".1"]) if r.random() < 0.3 else "")
                lines.append(r.choice([f"{net} {addr}", f"{net} ({addr})", f"{addr}@{net.lower()}",
                                       f"{net}: {addr}"]))
            else:
                lines.append(net)
        if not lines:
            return []
        joiner = r.choice([" * ", " - ", ", ", "  "])
        lead = r.choice(["Networks: ", "Echomail: ", "Member of ", "Message networks: ", ""])
        return [lead + joiner.join(lines)]

    def feature_lines(self, r):
        pool = [
            "Door games: " + ", ".join(self.doors),
            f"Running {self.software}",
            f"Powered by {self.software}",
            f"SysOp: {self.sysop}",
            f"Sysop {self.sysop}",
            f"your sysop {self.sysop}",
            f"Est. {self.since}",
            f"Online since {self.since}",
            "24/7 - " + r.choice(["2", "4", "8", "16", "32"]) + " nodes",
            "ANSI art galleries and artpacks",
            "Amiga & C64 file areas",
            "message bases - file bases - door games",
            "Inter-BBS leagues and tournaments",
            "multi-node chat and teleconference",
            "QWK and FTN mail",
            "New users welcome!",
            "No ratios, no fees",
            f"{r.randint(2, 90)} GB of files",
            "Retro computing, demoscene and ham radio",
            "Fast logins, no scripts needed",
        ]
        return r.sample(pool, r.randint(2, 7))


def slogan(r, board):
    return r.choice([f"Thanks for calling {board.title()}!", "Call today!", "Come visit!",
                     "See you next call!", "Join the fun!", "Now with SSH!",
                     f"Thank you for calling {board.title()} - please call again",
                     "Log on and stay a while", "The best board in the world"])


def modern_ad(r, style, short, held):
    """An advert of a board of today, in ANSI art."""
    b = Board(r)
    a = Art(r, style)
    a.out += sgr(0) + ESC + b"[2J" if r.random() < 0.7 else sgr(0)
    if not short:
        a.picture(r.randint(4, 40), r.randint(60, 79))
    if r.random() < 0.6:
        a.logo(r.randint(3, 6), r.randint(40, 78))
    if r.random() < 0.7 or not b.suffix:
        a.text_line(b.title(), r.choice(["per_letter", "gradient", "spaced", "pairs"]))
    elif b.suffix:
        a.text_line(b.suffix, "per_letter")
    body = b.address_lines(r, held)
    if not short or r.random() < 0.4:
        body += b.network_lines(r)
    body += b.feature_lines(r)[: (2 if short else 8)]
    r.shuffle(body)
    if r.random() < 0.4:
        a.boxed(body[:3], r.choice([DOUBLE, SINGLE]))
        body = body[3:]
    for s in body:
        a.text_line(s)
        if r.random() < 0.2:
            a.rule(r.choice([DOUBLE, SINGLE]), r.randint(20, 78))
    if not short:
        a.picture(r.randint(2, 45), r.randint(60, 79))
    a.text_line(slogan(r, b))
    a.out += sgr(0)
    if r.random() < 0.8:
        comments = [f"telnet {b.host} {b.port}"] if r.random() < 0.3 else []
        a.out += sauce(b.title() + r.choice([" ad", " advert", "", " logoff"]),
                       r.choice(ARTISTS + [b.sysop]), r.choice(GROUPS + [b.title()]), comments)
    return bytes(a.out)


def plain_ad_90s(r):
    """A plain-text advert as the 1990s uploaded them with every file."""
    b = Board(r)
    phone = f"({r.randint(201, 989)}) {r.randint(200, 999)}-{r.randint(1000, 9999)}"
    speed = r.choice(["14.4k", "28.8k", "33.6k", "USR 16.8k HST", "9600", "2400-28800 baud",
                      "V.34", "v.32bis"])
    lines = [
        "=" * r.randint(40, 70),
        r.choice(["Call ", "Downloaded from ", "This file was downloaded from ", ""]) +
        (b.name.upper() + " BBS"),
        f"{phone}  {speed}",
        r.choice([f"SysOp: {b.sysop}", f"Sysop {b.sysop}", f"Your SysOp: {b.sysop}"]),
        r.choice(["24 hours a day", "Online 24 hours", "24 hrs, 7 days"]),
        f"{r.randint(1, 9)} nodes  {r.randint(200, 9000)} megs online",
        r.choice(["FidoNet 1:%s" % b.node, "Member of FidoNet", "RIME, ILink, FidoNet",
                  "Over 2000 conferences", "Echomail from FidoNet and RelayNet"]),
        r.choice(["No ratios for new users!", "1:5 upload ratio", "Free access, no ratios",
                  "Doors: " + ", ".join(b.doors[:3])]),
        r.choice(["Call today!", "New users welcome", "The best files in the 201 area code"]),
        "=" * r.randint(40, 70),
    ]
    r.shuffle(lines[2:8])
    return ("\r\n".join(lines) + "\r\n").encode("cp437")


# Innocent files: documentation, notes and art that speak of the same things.

def shareware_doc(r):
    b = Board(r)
    prog = r.choice(["QuickSort Pro", "DiskMagic", "ZipView", "FastMenu", "Comm Wizard",
                     "TextMaster", "LabelPrint"])
    phone = f"({r.randint(201, 989)}) {r.randint(200, 999)}-{r.randint(1000, 9999)}"
    parts = [
        f"{prog} version {r.randint(1, 4)}.{r.randint(0, 9)}\r\nCopyright (c) 199{r.randint(0, 9)} "
        f"{r.choice(['Smith Software', 'Ace Utilities', 'Northwind Soft'])}. All rights reserved.\r\n",
        "\r\nTABLE OF CONTENTS\r\n 1. Introduction\r\n 2. Installation\r\n 3. Using the program\r\n"
        " 4. Registration\r\n 5. Support\r\n",
        "\r\n1. INTRODUCTION\r\n\r\n" + " ".join(r.choice([
            "This program is distributed as shareware.", "You may try it for 30 days.",
            "If you find it useful, please register.", "Registered users receive the latest version.",
            "The program runs under MS-DOS 3.3 or later and needs 256K of memory.",
            "It works with any Hayes compatible modem.", "All features are described below."])
            for _ in range(r.randint(20, 60))),
        "\r\n\r\n2. INSTALLATION\r\n\r\nCopy the files to a directory of your hard disk and type "
        "INSTALL. The program asks for the drive and the directory.\r\n",
        "\r\n4. REGISTRATION\r\n\r\nTo register, send $" + str(r.randint(10, 49)) +
        " to the address on the order form (ORDER.FRM). You will receive a registration key.\r\n",
        "\r\n5. SUPPORT\r\n\r\nTechnical support is available on our support BBS:\r\n\r\n"
        f"   {b.name} BBS   {phone}   {r.choice(['14400', '28800', '2400'])} baud, 24 hours\r\n"
        + (f"   SysOp: {b.sysop}\r\n" if r.random() < 0.5 else "")
        + (f"   FidoNet 1:{b.node}\r\n" if r.random() < 0.5 else "")
        + "\r\nor by mail at the address above. Please have your registration number ready.\r\n",
        "\r\nDISCLAIMER\r\n\r\nThis software is provided as is, without warranty of any kind.\r\n",
    ]
    return "".join(parts).encode("cp437")


def telnet_client_readme(r):
    prog = r.choice(["netterm", "ansiterm", "qterm", "retroterm", "bbsclient"])
    return (f"{prog} - a terminal for telnet and SSH\n{'=' * 40}\n\n"
            f"{prog} connects to telnet and SSH servers and shows ANSI and CP437 art as\n"
            "the old DOS terminals did: 80x25 screens, ANSI colours and music, the IBM\n"
            "font, Zmodem transfers. It is made for bulletin board systems (BBS) that are\n"
            "reached over the Internet today.\n\n"
            "Usage\n-----\n\n"
            f"    {prog} [options] telnet://HOST[:PORT]\n"
            f"    {prog} [options] ssh://USER@HOST[:PORT]\n"
            f"    {prog} -p PORT HOST\n\n"
            "Options\n-------\n\n"
            "  -p PORT      connect to PORT (default 23 for telnet, 22 for ssh)\n"
            "  -s           use SSH\n  -r           rlogin\n"
            "  -font NAME   the font (default: CP437 8x16)\n"
            "  -log FILE    write the session to FILE\n\n"
            "The dialing directory (~/.config/" + prog + "/bbslist) holds one entry a line:\n"
            "name, host, port and protocol. Example:\n\n"
            "    My board   bbs.example.org   2323   telnet\n\n"
            + (f"or on the command line: {prog} bbs.example.org:2323\n\n" if r.random() < 0.3 else "")
            +
            "Building\n--------\n\n    ./configure && make && make install\n\n"
            "Needs ncurses and libssh. Bug reports to the issue tracker.\n").encode()


def release_notes(r):
    v = f"{r.randint(1, 5)}.{r.randint(0, 30)}"
    items = [
        "Fixed a crash when the BBS list was empty.",
        "The telnet code now answers the terminal type option.",
        "SSH connections use the system's known_hosts file.",
        "New: ANSI music is off by default.",
        "Updated the Zmodem code from lrzsz.",
        "Door mode (for running as a BBS door) reads DOOR32.SYS.",
        "Fixed the port number shown in the status line.",
        "The node number is taken from the drop file.",
        "Translations: German, Finnish, Portuguese.",
        "Window size is sent with NAWS.",
    ]
    r.shuffle(items)
    out = f"Release notes for {v}\n\n" + "".join(f" * {i}\n" for i in items[: r.randint(4, 10)])
    out += f"\nPrevious release {r.randint(0, 4)}.{r.randint(0, 30)}: bug fixes only.\n"
    return out.encode()


def art_nfo(r, with_whq):
    g = r.choice(GROUPS)
    b = Board(r)
    a = Art(r, "crlf")
    a.logo(5, 70)
    for s in [f"{g} artpack {r.choice(['#12', '#33', 'summer 2026', 'winter 2025'])}",
              "released " + r.choice(["2026-07-01", "2025-12-24", "2026-03-03"]),
              "Artists: " + ", ".join(r.sample(ARTISTS, 5)),
              "Files in this pack: " + str(r.randint(12, 60)),
              "Greets to " + ", ".join(r.sample(GROUPS, 4)),
              "Viewing: use PabloDraw, Moebius or any ANSI viewer in 80x25",
              "Join us on IRC and on the web"]:
        a.text_line(s)
    if with_whq:
        a.text_line(f"WHQ: {b.title()}")
    a.picture(r.randint(5, 20), 76)
    return bytes(a.out) + sauce(f"{g} pack info", r.choice(ARTISTS), g)


def ansi_art(r):
    a = Art(r, r.choice(["crlf", "wrap"]))
    a.out += sgr(0) + ESC + b"[2J"
    a.picture(r.randint(20, 120), r.randint(70, 79))
    a.text_line(r.choice(["dragon", "skull", "city at night", "the old ship"]) + " by " +
                r.choice(ARTISTS), "pairs")
    g = r.choice(GROUPS)
    return bytes(a.out) + sauce(r.choice(["Dragon", "Skull", "City", "Ship"]), r.choice(ARTISTS), g,
                                [f"for the {g} pack"] if r.random() < 0.5 else [])


def bbs_software_doc(r):
    sw = r.choice(["Mystic", "Synchronet", "Talisman", "Magpie"])
    return (f"{sw} BBS - installation notes\n\n"
            "1. Unpack the archive into /bbs and run the setup program. It asks for the\n"
            "   system's name, the sysop's name and the number of nodes.\n"
            "2. The telnet server listens on port 23 by default; set another port in the\n"
            "   server configuration. SSH needs a host key: run the key tool once.\n"
            "3. Message bases are made in the message base editor. For echomail, set up\n"
            "   your network address (zone:net/node, such as 21:1/999) and the uplink's.\n"
            "4. Doors are started with a DOOR32.SYS or DOOR.SYS drop file; see doors.txt.\n"
            "5. File bases: one directory a base, with FILE_ID.DIZ imported on upload.\n\n"
            "Upgrading from an older version: back up the data directory first, then\n"
            "run the upgrade utility for each version in between.\n\n"
            "Questions go to the support forum; please include the log files.\n").encode()


def door_description(r):
    d = r.choice(DOORS)
    return (f"{d} v{r.randint(1, 4)}.{r.randint(0, 9)} - a door game for BBS systems\n\n"
            f"{d} is a multi-player game for up to {r.randint(4, 255)} players. It runs as a\n"
            "door from any BBS software that writes DOOR.SYS, DOOR32.SYS or DORINFO1.DEF,\n"
            "locally or over a FOSSIL driver; under Linux through DOSEMU or natively.\n"
            "Inter-BBS play links several boards into one game world.\n\n"
            "Sysop setup: run the configuration program, set the node directories and\n"
            "the daily maintenance. Registration removes the nag screen.\n").encode()


HELD_ONLY = ("wrap", "position")


def build(out, seed, held):
    r = random.Random(seed)
    ads, innocent = {}, {}
    styles = ["crlf", "crlf", "crlf"] + (list(HELD_ONLY) * 2 if held else [])
    for i in range(30):
        short = i % 3 == 0
        ads[f"AD{i + 1:03d}.ANS"] = modern_ad(r, r.choice(styles), short, held)
    for i in range(8):
        ads[f"OLD{i + 1:03d}.TXT"] = plain_ad_90s(r)
    makers = [shareware_doc, telnet_client_readme, release_notes, lambda r: art_nfo(r, False),
              lambda r: art_nfo(r, True), ansi_art, bbs_software_doc, door_description]
    for i in range(32):
        innocent[f"IN{i + 1:03d}.TXT"] = makers[i % len(makers)](r)
    for kind, files in (("ads", ads), ("innocent", innocent)):
        d = os.path.join(out, "held" if held else "tune", kind)
        os.makedirs(d, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    build(out, 29, False)
    build(out, 1029, True)


if __name__ == "__main__":
    main()
