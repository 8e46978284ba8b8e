#!/usr/bin/env python3
"""A second corpus for the board configuration's keyword sets, written apart from
tests/detect/corpus/ so that it does not share that corpus's way of seeing adverts.

    python3 tests/detect/corpus_check/make_corpus_check.py

writes, with fixed seeds, beside this script:

  tune/ads, tune/innocent    what the sets may be tuned on (seed 4101)
  held/ads, held/innocent    only for measuring (seed 9203); besides other boards it
                             holds ways of writing an address, boards and layouts
                             that tune/ never shows (HELD_ONLY below)
  held2/ads, held2/innocent  the same kinds (seed 31337), made after the sets were
                             tuned and never looked at file by file

Adverts are logoff screens of today's boards: ANSI art of 1 to 23 KB in many styles
(colour per letter, per word or per pair of letters, bright and blinking attributes,
256-colour and truecolour sequences, cursor positioning, boxes, shaded and block art,
board names written only in big block letters, SAUCE records with and without
comments, CR LF or LF or no line ends at all), naming the board, its telnet or ssh
address in one of many ways, often its networks, software, sysop and doors.
Innocent files speak of the same things and are no advert: telnet and ssh clients'
READMEs, MUD documentation, IRC MOTDs, mailing-list footers, network configuration
documents, art packs' NFOs and ANSI art that advertises nothing, a BBS software's
manual and changelog, FidoNet nodelists and tosser manuals, door games'
documentation, a retro computing blog post, release notes, copyright notices.

Every name, host and address is made up (example TLDs and documentation IP ranges
where it matters little; made-up hosts under real-looking TLDs elsewhere)."""
import os
import random
import re
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))

# ---------------------------------------------------------------------------------
# Material: the facts of a board, each of many spellings.

NAME_A = ["Dark", "Neon", "Rusty", "Silent", "Black", "Crystal", "Iron", "Hidden", "Lost",
          "Electric", "Frozen", "Velvet", "Static", "Cosmic", "Broken", "Digital", "Haunted",
          "Lunar", "Atomic", "Savage", "Quiet", "Burning", "Shadow", "Crimson", "Phantom",
          "Retro", "Wired", "Feral", "Hollow", "Amber"]
NAME_B = ["Realm", "Citadel", "Outpost", "Basement", "Harbor", "Vortex", "Lair", "Abyss",
          "Station", "Frontier", "Arcade", "Tavern", "Circuit", "Bunker", "Matrix", "Domain",
          "Palace", "Wasteland", "Haven", "Labyrinth", "Sanctum", "Junction", "Temple",
          "Graveyard", "Underground", "Asylum", "Kingdom", "Reactor", "Nexus", "Garden"]
BOARD_WORDS = ["BBS", "BBS", "BBS", "bbs", "Bbs", "B.B.S.", "BBS", "Board", "Online"]
SYSOPS = ["Nightfox", "Ratsnest", "Zeb", "Mr. Pixel", "Grimm", "Dr. Volt", "Avon",
          "Skunkworks", "Tinman", "Jet", "Vex", "Moondog", "Deadline", "Claw", "Hex",
          "Bluebird", "Crash", "Ozzie", "Warlock", "Nomad"]
SOFTWARE = ["Mystic BBS v1.12 A48", "Mystic A47", "Synchronet 3.19b", "Synchronet BBS",
            "ENiGMA\xab", "ENiGMA 1/2", "WWIV 5.8", "Renegade 1.25", "Telegard 3.09",
            "Iniquity 3", "Talisman BBS", "Magicka", "Maximus 3.01", "Wildcat! 5",
            "PCBoard 15.4", "Oblivion/2 XRM", "Citadel/UX", "EleBBS", "Spitfire 3.7"]
PLATFORMS = ["a Raspberry Pi 4", "a 486 DX2/66", "Debian on a NUC", "an old ThinkPad",
             "a VPS in Frankfurt", "an Amiga 4000", "FreeBSD", "a closet server",
             "OS/2 Warp 4", "a Pentium II under the stairs"]
NETWORKS = [("FidoNet", 1), ("fsxNet", 21), ("DoveNet", None), ("AgoraNet", 46),
            ("ArakNet", 10), ("Micronet", 618), ("SciNet", 77), ("tqwNet", 1337),
            ("HobbyNet", 432), ("WWIVnet", None), ("FsxNet", 21), ("VKRadio", 98),
            ("SurvNet", 1), ("RetroNet", 80), ("AmigaNet", 39), ("CFTNet", 302),
            ("LinuxNet", 44), ("StarNet", 56), ("Whispernet", 3), ("RaceNet", 1)]
DOORS = ["L.O.R.D.", "Legend of the Red Dragon", "TradeWars 2002", "BRE", "Usurper",
         "Global War", "Pimp Wars", "Darkness", "Exitilus", "Solar Realms Elite",
         "Operation: Overkill II", "Falcon's Eye", "Barren Realms", "Lemonade Stand"]
TLDS = ["net", "org", "com", "io", "us", "uk", "de", "nl", "fi", "se", "club", "xyz",
        "zone", "tech", "online", "space", "ninja", "gg", "ca", "au", "nz", "info"]
DYNDNS = ["ddns.net", "zapto.org", "mooo.com", "dyndns.org", "synchro.net", "no-ip.biz",
          "duckdns.org", "hopto.org", "servebbs.com", "servebbs.net", "bbs.io",
          "retrobbs.net", "myftp.org", "homeip.net", "thruhere.net"]
SLOGANS = ["Open 24/7", "Call us!", "Est. 1994", "Running since 1991", "Back online since 2016",
           "New users welcome", "No ratios", "Free membership", "Est. 1989 - back from the dead",
           "The way it used to be", "Old school", "Since 1993", "Now with more nodes",
           "Ratios? Never heard of them", "Online since '92", "Reborn 2019"]
AREAS = ["ANSI art", "Amiga", "C64", "demoscene", "retro gaming", "ham radio", "MS-DOS",
         "shareware", "textfiles", "cyberpunk fiction", "Linux", "programming", "music"]
ART_GROUPS = ["Blocktronics", "Mistigris", "iCE", "Fuel", "Impure", "ACiD", "Sense",
              "Legion", "Dark", "ProwlERS"]

# Spellings that only the held-out part uses.
HELD_ONLY = {
    "address": {"host_first_protocols", "spaced_letters", "label_then_port", "ports_apart",
                "bracket_tag", "join_us_at"},
    "layout": {"columns_by_position"},
    "board_word": {"our system", "Bulletin Board System"},
}


class Board:
    def __init__(self, rnd, held):
        self.rnd = rnd
        self.held = held
        a, b = rnd.choice(NAME_A), rnd.choice(NAME_B)
        self.base = a + " " + b
        self.word = rnd.choice(BOARD_WORDS)
        if rnd.random() < 0.25:
            self.word = rnd.choice(["the board", "this system", "our little board"] +
                                   (["our system", "Bulletin Board System"] if held else []))
        self.says_bbs = self.word in ("BBS", "bbs", "Bbs", "B.B.S.", "Bulletin Board System")
        self.name = self.base + (" " + self.word if self.says_bbs and rnd.random() < 0.8 else "")
        slug = (a + b).lower() if rnd.random() < 0.5 else (a[0] + b).lower()
        r = rnd.random()
        if r < 0.3:
            self.host = "bbs.%s.%s" % (slug, rnd.choice(TLDS))
        elif r < 0.5:
            self.host = "%s.%s" % (slug, rnd.choice(DYNDNS))
        elif r < 0.65:
            self.host = "%sbbs.%s" % (slug, rnd.choice(TLDS))
        elif r < 0.8:
            self.host = "%s.%s" % (slug, rnd.choice(TLDS))
        elif r < 0.9:
            self.host = "%s-bbs.%s" % (slug, rnd.choice(TLDS))
        else:
            self.host = "%s.%s.%s" % (rnd.choice(["telnet", "bbs", "node1", "ssh"]), slug,
                                      rnd.choice(TLDS))
        if rnd.random() < 0.12:
            self.host = "%d.%d.%d.%d" % (rnd.choice([203, 198, 192, 71, 84]), rnd.randint(0, 255),
                                         rnd.randint(0, 255), rnd.randint(1, 254))
        self.telnet = rnd.choice([23, 23, 23, 2323, 2323, 6023, 8888, 1337, 2300, 24])
        self.ssh = rnd.choice([22, 2222, 2222, 22222, 8889, 2022, None, None])
        self.web = rnd.random() < 0.5
        self.sysop = rnd.choice(SYSOPS)
        self.software = rnd.choice(SOFTWARE)
        self.platform = rnd.choice(PLATFORMS)
        self.networks = rnd.sample(NETWORKS, rnd.choice([0, 0, 1, 2, 3, 4, 5]))
        self.doors = rnd.sample(DOORS, rnd.randint(0, 5))
        self.slogans = rnd.sample(SLOGANS, rnd.randint(0, 3))
        self.areas = rnd.sample(AREAS, rnd.randint(0, 4))
        self.nodes = rnd.choice([1, 2, 4, 8, 10, 16, 32])
        self.since = rnd.randint(1986, 2022)


def ftn(rnd, zone):
    return "%d:%d/%d" % (zone, rnd.randint(1, 999), rnd.randint(1, 300))


def address_styles(held):
    styles = ["url_port", "url", "host_port", "telnet_to", "ssh_p", "ssh_url", "point_client",
              "labels", "leader_dots", "arrow", "ssh_colon", "on_port", "telnet_host_port",
              "connect_colon", "slash_protocols", "ip_port", "rlogin_web"]
    if held:
        styles += sorted(HELD_ONLY["address"])
    return styles


def address_lines(b, style):
    """The lines that give the board's address, written one way (with a web address
    beside it sometimes)."""
    rnd, h, t, s = b.rnd, b.host, b.telnet, b.ssh or 22
    sx = "" if t == 23 else ":%d" % t
    lines = {
        "url_port": ["telnet://%s:%d" % (h, t)],
        "url": ["telnet://%s" % h],
        "host_port": ["%s:%d" % (h, t)],
        "telnet_to": [rnd.choice(["telnet to %s port %d", "Telnet to %s on port %d",
                                  "just telnet to %s %d"]) % (h, t)],
        "ssh_p": ["ssh -p %d %s@%s" % (s, rnd.choice(["bbs", "new", "guest"]), h)],
        "ssh_url": ["ssh://%s:%d" % (h, s), rnd.choice(["", "telnet://%s" % h])],
        "point_client": [rnd.choice(["Point your client at %s%s", "Point your favourite "
                                     "terminal at %s%s", "Aim SyncTERM at %s%s"]) % (h, sx)],
        "labels": ["Telnet: %s%s" % (h, sx), "SSH: %s:%d" % (h, s) if b.ssh else ""],
        "leader_dots": ["Telnet .......... %s" % h, "Port ............ %d" % t],
        "arrow": [rnd.choice(["TELNET \xaf %s", "telnet >> %s", "Telnet \x10 %s", "TELNET ::: %s"])
                  % (h + sx)],
        "ssh_colon": ["ssh: %s" % h, rnd.choice(["", "(port %d, user bbs)" % s])],
        "on_port": ["%s on port %d" % (h, t)],
        "telnet_host_port": ["telnet %s %d" % (h, t)],
        "connect_colon": [rnd.choice(["Connect: %s", "Address: %s", "Where: %s", "Host: %s"]) % h,
                          rnd.choice(["telnet & ssh", "(telnet)", "telnet port %d" % t, ""])],
        "slash_protocols": ["telnet/ssh/rlogin: %s" % h],
        "ip_port": ["IP %s  port %d" % (h, t)],
        "rlogin_web": ["rlogin: %s:513" % h, "HTML5 client at https://%s/" % h],
        # held only
        "host_first_protocols": ["%s  (telnet %d / ssh %d)" % (h, t, s)],
        "spaced_letters": [" ".join("telnet://" + h)],
        "label_then_port": ["TELNET: %s    PORT: %d" % (h, t)],
        "ports_apart": ["Telnet %d  |  SSH %d" % (t, s), h],
        "bracket_tag": ["[telnet] %s:%d" % (h, t)],
        "join_us_at": ["Join us at %s - telnet or ssh" % h],
    }[style]
    if b.web and rnd.random() < 0.6:
        lines.append(rnd.choice(["https://%s/", "Web: http://www.%s", "www: https://%s"]) %
                     h.replace("bbs.", "", 1))
    return [l for l in lines if l]


def board_word_line(b):
    rnd = b.rnd
    if b.says_bbs:
        return rnd.choice(["%s" % b.name, "Welcome to %s" % b.name, "-- %s --" % b.name,
                           "%s  %s" % (b.name, rnd.choice(b.slogans or ["Call now"]))])
    return rnd.choice(["%s - call %s" % (b.base, b.word), "Visit %s, %s" % (b.word, b.base),
                       "Come and see %s!" % b.word, "%s" % b.base])


def fact_lines(b, held):
    rnd = b.rnd
    out = []
    if rnd.random() < 0.8:
        out.append(rnd.choice(["SysOp: %s", "Sysop ... %s", "SYSOP: %s", "sYsOp: %s",
                               "Your host: %s", "System Operator: %s", "Run by %s",
                               "Co-SysOp: %s"]) % b.sysop)
    if rnd.random() < 0.7:
        out.append(rnd.choice(["Running %s", "Powered by %s", "Software: %s",
                               "%s on %s" % ("%s", b.platform)]) % b.software)
    if b.networks:
        names = [n for n, _ in b.networks]
        r = rnd.random()
        if r < 0.35:
            out.append("Networks: " + ", ".join(names))
        elif r < 0.7:
            out.append(" \xfa ".join(names))
        else:
            for n, z in b.networks:
                out.append("%s %s" % (n, ftn(rnd, z) if z else "") +
                           (("@" + n.lower()) if z and rnd.random() < 0.3 else ""))
    if b.doors:
        out.append(rnd.choice(["Doors: ", "Door games: ", "Play ", "Games: "]) +
                   ", ".join(b.doors))
    if b.areas:
        out.append(rnd.choice(["File areas: ", "Message bases on ", "Topics: "]) +
                   ", ".join(b.areas))
    if rnd.random() < 0.5:
        out.append(rnd.choice(["%d nodes", "%d lines", "Node 1-%d", "%d telnet nodes"]) % b.nodes)
    if rnd.random() < 0.4:
        out.append(rnd.choice(["est. %d", "Est. %d", "Established %d", "running since %d",
                               "online since %d"]) % b.since)
    out += b.slogans
    rnd.shuffle(out)
    return out


# ---------------------------------------------------------------------------------
# ANSI writing.

def sgr(*p):
    return "\x1b[" + ";".join(str(x) for x in p) + "m"


def colour(rnd, style):
    """One colour change in the style given."""
    if style == "256":
        return sgr(38, 5, rnd.randint(16, 231))
    if style == "truecolor":
        return sgr(38, 2, rnd.randint(0, 255), rnd.randint(0, 255), rnd.randint(0, 255))
    if style == "bright":
        return sgr(rnd.choice([0, 1]), 30 + rnd.randint(1, 7))
    if style == "blink":
        return sgr(5, 1, 30 + rnd.randint(1, 7)) if rnd.random() < 0.3 else sgr(0, 30 + rnd.randint(1, 7))
    if style == "bg":
        return sgr(1, 30 + rnd.randint(1, 7), 40 + rnd.randint(0, 7))
    return sgr(30 + rnd.randint(1, 7))


def paint(rnd, text, how, cstyle):
    """The text with colour codes in the manner given."""
    if how == "plain":
        return text
    if how == "line":
        return colour(rnd, cstyle) + text
    if how == "word":
        return " ".join(colour(rnd, cstyle) + w for w in text.split(" "))
    if how == "letter":
        return "".join((colour(rnd, cstyle) if c != " " else "") + c for c in text)
    if how == "pair":
        return "".join(colour(rnd, cstyle) + text[i:i + 2] for i in range(0, len(text), 2))
    if how == "gradient":
        # a bright first letter and a darker rest, every word (a common logoff style)
        return " ".join(sgr(1, 37) + w[:1] + sgr(0, 36) + w[1:2] + sgr(1, 30) + w[2:]
                        for w in text.split(" "))
    if how == "midword":
        # codes at random places, a word cut anywhere
        out = []
        for c in text:
            if rnd.random() < 0.3:
                out.append(colour(rnd, cstyle))
            out.append(c)
        return "".join(out)
    if how == "spaced":
        return " ".join(text)
    if how == "cursor":
        # blanks written as cursor moves forward, as ANSI editors save them
        return re.sub(r" +", lambda m: "\x1b[%dC" % len(m.group(0)), text)
    raise ValueError(how)


SHADES = "\xb0\xb1\xb2\xdb"
HALF = "\xdc\xdf\xdd\xde"
BOX1 = dict(tl="\xda", tr="\xbf", bl="\xc0", br="\xd9", h="\xc4", v="\xb3")
BOX2 = dict(tl="\xc9", tr="\xbb", bl="\xc8", br="\xbc", h="\xcd", v="\xba")

# A 5-row font of block letters (each '#' one full block).
FONT = {
    "A": [" ### ", "#   #", "#####", "#   #", "#   #"], "B": ["#### ", "#   #", "#### ", "#   #", "#### "],
    "C": [" ####", "#    ", "#    ", "#    ", " ####"], "D": ["#### ", "#   #", "#   #", "#   #", "#### "],
    "E": ["#####", "#    ", "#### ", "#    ", "#####"], "F": ["#####", "#    ", "#### ", "#    ", "#    "],
    "G": [" ####", "#    ", "#  ##", "#   #", " ####"], "H": ["#   #", "#   #", "#####", "#   #", "#   #"],
    "I": ["#####", "  #  ", "  #  ", "  #  ", "#####"], "J": ["    #", "    #", "    #", "#   #", " ### "],
    "K": ["#   #", "#  # ", "###  ", "#  # ", "#   #"], "L": ["#    ", "#    ", "#    ", "#    ", "#####"],
    "M": ["#   #", "## ##", "# # #", "#   #", "#   #"], "N": ["#   #", "##  #", "# # #", "#  ##", "#   #"],
    "O": [" ### ", "#   #", "#   #", "#   #", " ### "], "P": ["#### ", "#   #", "#### ", "#    ", "#    "],
    "Q": [" ### ", "#   #", "# # #", "#  # ", " ## #"], "R": ["#### ", "#   #", "#### ", "#  # ", "#   #"],
    "S": [" ####", "#    ", " ### ", "    #", "#### "], "T": ["#####", "  #  ", "  #  ", "  #  ", "  #  "],
    "U": ["#   #", "#   #", "#   #", "#   #", " ### "], "V": ["#   #", "#   #", "#   #", " # # ", "  #  "],
    "W": ["#   #", "#   #", "# # #", "## ##", "#   #"], "X": ["#   #", " # # ", "  #  ", " # # ", "#   #"],
    "Y": ["#   #", " # # ", "  #  ", "  #  ", "  #  "], "Z": ["#####", "   # ", "  #  ", " #   ", "#####"],
    " ": ["   ", "   ", "   ", "   ", "   "], ".": ["  ", "  ", "  ", "  ", "# "],
}


def block_letters(rnd, word, cstyle):
    """The word in big letters of blocks, in one of three manners: full blocks with a
    shade for a shadow, half blocks (two rows of the font in one line), or shades."""
    rows = ["".join(FONT.get(c, FONT[" "])[r] + " " for c in word.upper()) for r in range(5)]
    manner = rnd.choice(["full", "half", "shade"])
    out = []
    if manner == "half":
        rows.append(" " * len(rows[0]))
        for r in range(0, 6, 2):
            line = ""
            for x in range(len(rows[0])):
                top, bot = rows[r][x] == "#", rows[r + 1][x] == "#"
                line += "\xdb" if top and bot else "\xdf" if top else "\xdc" if bot else " "
            out.append(line)
    else:
        fill = "\xdb" if manner == "full" else rnd.choice("\xb1\xb2")
        for r in rows:
            line = r.replace("#", fill)
            if manner == "full":
                line = line.replace(" ", "\xb0") if rnd.random() < 0.15 else line
            out.append(line)
    return [colour(rnd, cstyle) + l[:79] for l in out]


def shade_art(rnd, lines, width=79):
    """Rows of a shaded picture: blocks, shades and half blocks in colours."""
    out = []
    for _ in range(lines):
        row = []
        for _ in range(width // rnd.randint(3, 8)):
            run = rnd.randint(1, 8)
            row.append(colour(rnd, rnd.choice(["", "bg", "bright", "256"])) +
                       rnd.choice(SHADES + HALF + " ") * run)
        out.append("".join(row)[:600])
    return out


def ascii_art(rnd, lines):
    """Rows of line art of signs, as ANSI artists draw a logo without blocks: a few
    motifs repeated along a row."""
    motifs = ["_____", "/ /", "\\ \\", "|__|", ".:", ":.", "`---'", "__/", "\\__", "|  |",
              "._", "_.", "-=-", "/\\", "\\/", "  "]
    out = []
    for _ in range(lines):
        row = rnd.sample(motifs, 6)
        out.append("".join(rnd.choice(row) + " " * rnd.randint(0, 3) for _ in range(14))[:79])
    return out


def boxed(rnd, lines, cstyle, box):
    w = max(len(_visible(l)) for l in lines) + 4
    top = colour(rnd, cstyle) + box["tl"] + box["h"] * (w - 2) + box["tr"]
    out = [top]
    for l in lines:
        pad = w - 4 - len(_visible(l))
        out.append(colour(rnd, cstyle) + box["v"] + " " + l + sgr(0) + " " * pad + " " +
                   colour(rnd, cstyle) + box["v"])
    out.append(colour(rnd, cstyle) + box["bl"] + box["h"] * (w - 2) + box["br"])
    return out


def _visible(s):
    """The characters of a painted line that take a column."""
    s = re.sub(r"\x1b\[(\d+)C", lambda m: " " * int(m.group(1)), s)
    return re.sub(r"\x1b\[[0-9;?]*[@-~]", "", s)


def sauce(rnd, title, author, group, size, comments):
    def field(s, n):
        return s.encode("latin-1", "replace")[:n].ljust(n, b" ")

    rec = (b"SAUCE00" + field(title, 35) + field(author, 20) + field(group, 20) +
           ("%04d%02d%02d" % (rnd.randint(1995, 2024), rnd.randint(1, 12),
                              rnd.randint(1, 28))).encode() +
           size.to_bytes(4, "little") + bytes([1, 1]) + (80).to_bytes(2, "little") +
           rnd.randint(20, 200).to_bytes(2, "little") + bytes(4) +
           bytes([len(comments), rnd.choice([0, 1, 17])]) + b"IBM VGA".ljust(22, b"\0"))
    assert len(rec) == 128
    block = b""
    if comments:
        block = b"COMNT" + b"".join(field(c, 64) for c in comments)
    return b"\x1a" + block + rec


# ---------------------------------------------------------------------------------
# Adverts.

LAYOUTS = ["stacked", "boxed", "logo_top", "art_sides", "positioned", "wrapped80",
           "text_only", "minimal"]
PAINTS = ["plain", "line", "word", "letter", "pair", "gradient", "midword", "cursor", "spaced"]
CSTYLES = ["16", "bright", "blink", "256", "truecolor", "bg"]


def advert(rnd, held, index):
    b = Board(rnd, held)
    layouts = LAYOUTS + (sorted(HELD_ONLY["layout"]) if held else [])
    layout = rnd.choice(layouts)
    cstyle = rnd.choice(CSTYLES)
    how = rnd.choice(PAINTS)
    style = rnd.choice(address_styles(held))
    text = []
    name_in_blocks_only = rnd.random() < 0.25
    if not name_in_blocks_only:
        text.append(board_word_line(b))
    elif b.says_bbs and rnd.random() < 0.5:
        text.append(rnd.choice(["the %s" % b.word, "a %s" % b.word, "%s" % b.word]))
    body = fact_lines(b, held)
    addr = address_lines(b, style)
    cut = rnd.randint(0, len(body))
    text += body[:cut] + addr + body[cut:]
    if layout == "minimal":
        text = text[:1] + addr[:2] + body[:1]
    painted = [paint(rnd, t, how if rnd.random() < 0.85 else "plain", cstyle) for t in text]
    logo = block_letters(rnd, b.base if len(b.base) <= 13 else b.base.split()[1], cstyle)
    lines = []
    if rnd.random() < 0.3:
        lines.append("\x1b[0m\x1b[2J\x1b[1;1H" if rnd.random() < 0.7 else "\x1b[?7h\x1b[40m\x1b[2J")
    target = rnd.choice([900, 1500, 2500, 4000, 6000, 9000, 13000, 18000, 22500])
    if layout == "text_only":
        lines += painted
    elif layout == "minimal":
        lines += logo[:3] + painted
    elif layout == "stacked":
        lines += logo + [""] + ["  " + p for p in painted]
    elif layout == "boxed":
        lines += logo + boxed(rnd, painted, cstyle, rnd.choice([BOX1, BOX2]))
    elif layout == "logo_top":
        lines += shade_art(rnd, 3) + logo + shade_art(rnd, 2) + painted
    elif layout == "art_sides":
        for i, p in enumerate(painted):
            side = "".join(rnd.choice(SHADES + HALF) for _ in range(rnd.randint(2, 12)))
            lines.append(colour(rnd, cstyle) + side + sgr(0) + "  " + p + "  " +
                         colour(rnd, cstyle) + side[::-1])
        lines = logo + lines
    elif layout == "positioned":
        row = rnd.randint(2, 6)
        lines += logo
        for p in painted:
            lines.append("\x1b[%d;%dH" % (row, rnd.randint(5, 30)) + p)
            row += rnd.randint(1, 2)
    elif layout == "wrapped80":
        # 80 columns a line and no line ends, as an ANSI editor saves a full screen
        flat = []
        for p in logo + painted:
            vis = len(_visible(p))
            flat.append(p + " " * max(0, 80 - vis) if vis <= 80 else p)
        lines = ["".join(flat)]
    elif layout == "columns_by_position":
        # two columns, the right one placed by cursor position on the same rows
        half = (len(painted) + 1) // 2
        lines += logo
        for i in range(half):
            l = "\x1b[%d;3H" % (10 + i) + painted[i]
            if half + i < len(painted):
                l += "\x1b[%d;42H" % (10 + i) + painted[half + i]
            lines.append(l)
    # art to the size wanted, above and below the text
    eol = rnd.choice(["\r\n", "\r\n", "\n"])
    body = eol.join(lines)
    while len(body) < target:
        filler = rnd.choice([shade_art, ascii_art])(rnd, rnd.randint(2, 8))
        if rnd.random() < 0.5:
            body = eol.join(filler) + eol + body
        else:
            body = body + eol + eol.join(filler)
    body += sgr(0) + eol
    data = body.encode("latin-1", "replace")
    if rnd.random() < 0.2:
        data = body.replace("\xdb", "\u2588").replace("\xb0", "\u2591").replace(
            "\xb1", "\u2592").replace("\xb2", "\u2593").replace("\xdc", "\u2584").replace(
            "\xdf", "\u2580").encode("utf-8", "replace")
    if rnd.random() < 0.65:
        title = rnd.choice(["%s ad" % b.name, "%s" % b.base, "logoff", "%s advert" % b.base[:20],
                            "bbs ad", "ad for %s" % b.base])
        comments = []
        if rnd.random() < 0.5:
            comments = rnd.sample(["ansi by " + b.sysop, "for %s" % b.name,
                                   "call %s" % b.host, "thanks for calling", "greets to all"],
                                  rnd.randint(1, 3))
        data += sauce(rnd, title, rnd.choice(SYSOPS), rnd.choice(ART_GROUPS + [""]), len(data),
                      comments)
    return data[:23500], "%s %s %s %s" % (layout, how, cstyle, style)


# ---------------------------------------------------------------------------------
# Innocent files.

LOREM = ("the quick brown fox jumps over the lazy dog while the program reads its "
         "configuration and writes a log of what it did so that an operator may see "
         "later on which files changed and why nothing else was touched").split()


def prose(rnd, n):
    words = [rnd.choice(LOREM) for _ in range(n)]
    out, line = [], ""
    for w in words:
        if len(line) + len(w) > 72:
            out.append(line.rstrip())
            line = ""
        line += w + " "
    out.append(line.rstrip() + ".")
    return out


def host(rnd, kind="any"):
    w = rnd.choice(["alpha", "mercury", "kestrel", "orchid", "zephyr", "granite", "badger",
                    "lantern", "quill", "marble", "harbour", "tundra"])
    if kind == "mud":
        return "%s.%s" % (rnd.choice(["mud", "play", "game"]), w + rnd.choice([".org", ".net", "mud.com"]))
    return "%s.%s.%s" % (rnd.choice(["www", "mail", "irc", "ftp", "git", "ssh", "shell", "node1"]),
                         w, rnd.choice(["org", "net", "com", "example", "io"]))


def telnet_client_readme(rnd):
    h = host(rnd)
    return ["%s %d.%d - a terminal for telnet, ssh and serial lines" % (
                rnd.choice(["QTerm", "NetTerm", "Kermit95", "Termulator", "PuTTy-ng"]),
                rnd.randint(0, 9), rnd.randint(0, 20)), "",
            "This client speaks telnet (RFC 854) and ssh 2, emulates ANSI-BBS, VT100 and",
            "VT220 terminals and shows code page 437 art as DOS did, so it is well suited",
            "to BBSes, MUDs and talkers.", "", "USAGE", "",
            "  qterm [-p port] host", "  qterm telnet://%s:%d" % (h, rnd.choice([23, 2323, 4000])),
            "  qterm ssh://user@%s:%d" % (h, rnd.choice([22, 2222])), "",
            "A telnet: URL opens a telnet session, an ssh: URL an ssh session; with no port",
            "the default one is used (23 for telnet, 22 for ssh).", ""] + prose(rnd, 120) + [
            "", "Reporting bugs: see https://%s/issues" % h]


def ssh_docs(rnd):
    h = host(rnd)
    return ["Connecting to a server on another port", "",
            "  ssh -p 2222 admin@%s" % h, "  ssh -p2222 %s" % h, "  scp -P 2222 file %s:/tmp/" % h, "",
            "Or write it in ~/.ssh/config:", "", "  Host %s" % h.split(".")[1],
            "      HostName %s" % h, "      Port 2222", "      User admin", "",
            "The URL form ssh://admin@%s:2222 is understood by git and many clients." % h,
            ""] + prose(rnd, 200)


def mud_doc(rnd):
    h = host(rnd, "mud")
    port = rnd.choice([4000, 5000, 6666, 7777, 23])
    return ["%s - a fantasy MUD" % rnd.choice(["Dragonfire", "Aardwolf-like", "Shattered Isles",
                                                "Mythos", "Ironforge"]), "",
            "Connect with any telnet or MUD client:", "",
            "    telnet %s %d" % (h, port), "    telnet://%s:%d" % (h, port), "",
            "Our web client is at https://%s/play and ssh users may try ssh play@%s." % (h, h),
            "", "The immortals (wizards) of the game answer questions on channel 'newbie'.",
            "Player killing is allowed above level 10. There are 120 areas, 4 classes and",
            "a remort system. The MUD has run since 1996 on %s port %d." % (h, port), ""] + \
        prose(rnd, 250) + ["", "Help files: HELP NEWBIE, HELP AREAS, HELP RULES"]


def mush_doc(rnd):
    h = host(rnd, "mud")
    return ["Welcome to the %s MUSH" % rnd.choice(["Starlight", "Amber", "Elendor"]), "",
            "Address: %s:%d" % (h, rnd.choice([4201, 2860, 7777])),
            "Theme: a role-playing MUSH set in a city of canals.", "",
            "To connect: connect <name> <password>. Guests: connect guest guest.",
            "Staff (wizards) can be paged with +staff.", ""] + prose(rnd, 180)


def irc_motd(rnd):
    h = host(rnd).replace("www.", "irc.")
    return ["- %s Message of the Day -" % h,
            "- Welcome to %s, an IRC network for retro computing fans." % h,
            "- Servers: %s:6667 (plain), %s:6697 (TLS)" % (h, h),
            "- Also irc.%s.net port 7000. Channels: #bbs #ansi #retro #c64" % rnd.choice(["kestrel", "zephyr"]),
            "- Rules: no flooding, no bots without permission, be nice.",
            "- Our sysops and opers are on #help.",
            "- End of /MOTD command."] + prose(rnd, 60)


def list_footer(rnd):
    h = host(rnd).replace("www.", "lists.")
    return prose(rnd, 150) + ["", "-- ", "%s mailing list" % rnd.choice(["fido-dev", "bbs-users",
                                                                        "retro-talk"]),
                              "%s@%s" % ("bbs-users", h),
                              "https://%s/mailman/listinfo/bbs-users" % h,
                              "To unsubscribe, send mail to bbs-users-leave@%s" % h]


def net_config(rnd):
    lines = ["Network configuration", "=====================", ""]
    for _ in range(rnd.randint(10, 25)):
        h = host(rnd)
        lines.append(rnd.choice([
            "listen %s:%d;" % (h, rnd.choice([80, 443, 8080, 2323])),
            "proxy_pass http://%s:%d;" % (h, rnd.choice([3000, 8000, 9090])),
            "server %s port %d" % (h, rnd.choice([53, 123, 389, 636])),
            "  Forward telnet port 23 to %s:2323 when the firewall allows it." % h,
            "  ssh -p 2222 root@%s  # the jump host" % h,
            "upstream backend { server %s:%d; }" % (h, rnd.randint(1024, 65000)),
            "remote %s 1194 udp" % h]))
    return lines + [""] + prose(rnd, 100)


def art_nfo(rnd):
    g = rnd.choice(ART_GROUPS)
    return ["\xdc\xdc\xdc\xdb\xdb\xdb\xdf\xdf   %s   \xdf\xdf\xdb\xdb\xdb\xdc\xdc\xdc" % g.upper(),
            "", "  %s art pack #%d   -   %s %d" % (g, rnd.randint(1, 90),
                                                  rnd.choice(["January", "July", "October"]),
                                                  rnd.randint(1995, 2024)), "",
            "  MEMBERS", ""] + ["    %-16s ansi / ascii" % s for s in rnd.sample(SYSOPS, 6)] + [
            "", "  FILES", ""] + ["    %s-%s.ANS   %s" % (g[:2].upper(), s[:4].upper(), "a logo for " + s)
                                  for s in rnd.sample(SYSOPS, 5)] + [
            "", "  Join us in #%s on irc.%s.net, or see https://%s.example/" % (
                g.lower(), rnd.choice(["efnet", "libera"]), g.lower()),
            "  Our art is free to spread; please keep the SAUCE records.", "",
            "  Greets to every group and to all the sysops who still run boards."]


def ansi_art_not_ad(rnd):
    lines = shade_art(rnd, rnd.randint(10, 40))
    lines.append(sgr(1, 30) + "  a dragon for the " + rnd.choice(ART_GROUPS) + " pack   by " +
                 rnd.choice(SYSOPS))
    return lines


def bbs_software_manual(rnd):
    sw = rnd.choice(["Mystic", "Synchronet", "ENiGMA", "WWIV", "Renegade", "Telegard"])
    return ["%s BBS - SysOp's manual" % sw, "", "1. INSTALLATION", "",
            "Unpack the archive into the BBS directory and run the configuration program.",
            "As the SysOp you then set the board's name, the number of nodes and the",
            "telnet server. By default the telnet server listens on port 23 and the ssh",
            "server on port 2222; callers reach the board with telnet yourbbs.example.com.",
            "", "To test, telnet to 127.0.0.1 from the same machine; a caller from outside",
            "needs the port forwarded in your router.", "",
            "2. MESSAGE NETWORKS", "",
            "Your FidoNet-style address is set in the Networks menu, e.g. 21:1/100 for",
            "fsxNet or 1:234/5 for FidoNet; the hub gives you yours. DoveNet and AgoraNet",
            "are joined the same way.", ""] + prose(rnd, 300) + [
            "", "3. DOORS", "", "Doors get a DOOR.SYS or DOOR32.SYS drop file for each node."]


def bbs_changelog(rnd):
    sw = rnd.choice(["Mystic", "Synchronet", "ENiGMA", "WWIV"])
    out = ["%s BBS history of changes" % sw, ""]
    for v in range(rnd.randint(8, 20)):
        out.append("v1.%d.%d" % (rnd.randint(0, 12), v))
        for _ in range(rnd.randint(2, 6)):
            out.append("  - " + rnd.choice([
                "Fixed the telnet server dropping callers after 10 minutes",
                "SSH server now listens on port 2222 by default",
                "The sysop can now edit users from the WFC screen",
                "New ACS for message bases",
                "Fixed FidoNet address parsing of 21:1/100.1@fsxnet",
                "Nodelist compiler reads compressed nodelists",
                "Added rlogin support (port 513)",
                "BBS list door shows telnet://host:port entries",
                "Doors: DOOR32.SYS now carries the socket handle",
                "Fixed a crash when the BBS name held a % sign"]))
    return out


def nodelist(rnd):
    zone = rnd.choice([1, 2, 21, 46])
    out = [";A %s Nodelist for Friday, %d %s %d -- Day number %d : %05d" % (
        rnd.choice(["FidoNet", "fsxNet", "AgoraNet"]), rnd.randint(1, 28), "March",
        rnd.randint(2019, 2024), rnd.randint(1, 365), rnd.randint(0, 65535)), ";A",
        "Zone,%d,%s_Zone_Hub,Earth,Hub_Admin,-Unpublished-,300,CM,IBN,INA:zc.example.net" % (
            zone, rnd.choice(["North", "Main"]))]
    for net in range(rnd.randint(2, 5)):
        n = rnd.randint(100, 400)
        out.append("Host,%d,%s_Net,City,Coordinator,-Unpublished-,300,CM,IBN,INA:hub%d.example.org" % (
            n, rnd.choice(NAME_A), n))
        for node in range(rnd.randint(5, 20)):
            name = "%s_%s%s" % (rnd.choice(NAME_A), rnd.choice(NAME_B),
                                rnd.choice(["_BBS", "_BBS", "", "_Online"]))
            slug = name.split("_")[1].lower()
            h = rnd.choice(["bbs.%s.net" % slug, "%s.ddns.net" % slug, "%sbbs.org" % slug])
            flags = rnd.choice(["CM,IBN,INA:%s,ITN" % h, "CM,IBN:%s:24555,ITN:2323" % h,
                                "CM,INA:%s,IBN,ITN:%d,IVM" % (h, rnd.choice([23, 2323])),
                                "MO,IBN:%s" % h])
            out.append(",%d,%s,%s,%s,-Unpublished-,300,%s" % (
                node + 1, name, rnd.choice(["Oslo", "Perth", "Austin", "Leeds"]),
                rnd.choice(SYSOPS).replace(" ", "_").replace(".", ""), flags))
    return out


def tosser_doc(rnd):
    return ["binkp mailer and tosser - configuration", "",
            "address 21:1/%d@fsxnet 2:250/%d@fidonet" % (rnd.randint(1, 300), rnd.randint(1, 99)),
            "sysop \"Your Name\"", "", "# the uplinks: node address, host[:port], password",
            "node 21:1/100@fsxnet hub.example.net:24554 secret",
            "node 1:229/426@fidonet bbs.example.org secret", "",
            "Inbound mail is tossed into the BBS message bases; echomail of fsxNet, FidoNet",
            "and AgoraNet areas goes to its area. A point address is zone:net/node.point.",
            ""] + prose(rnd, 220)


def door_doc(rnd):
    d = rnd.choice(DOORS)
    return ["%s - a door game for BBS systems" % d, "",
            "SysOp installation: point the BBS at the game's batch file and pass the node",
            "number; the game reads DOOR.SYS, DORINFO1.DEF or DOOR32.SYS. It runs under",
            "Mystic, Synchronet, WWIV, Renegade and Telegard, and over telnet with a",
            "socket handle (DOOR32.SYS). Players get 20 turns a day; the sysop may change",
            "that in the editor. InterBBS play is set up in IBBS.CFG with the other boards'",
            "node numbers.", ""] + prose(rnd, 260) + ["", "Registration is $15, see ORDER.FRM."]


def retro_blog(rnd):
    return ["Dialling in again: a weekend with BBSes", "",
            "I spent the weekend in SyncTERM, telnetting into the bulletin board systems",
            "that are still up. Most of them run Mystic or Synchronet on small machines, and",
            "the sysops are as friendly as ever. The telnet BBS guide lists hundreds; most",
            "give a hostname and port 23 or 2323, some ssh too.", "",
            "The ANSI art is what got me: logoff screens, oneliners, door games like LORD",
            "and TradeWars. Message networks such as FidoNet and fsxNet still carry mail.",
            ""] + prose(rnd, 300)


def release_notes(rnd):
    return ["Release notes for %s %d.%d" % (rnd.choice(["libserial", "minicom-ng", "lrzsz-plus",
                                                         "ansilove-tools", "qodem-like"]),
                                            rnd.randint(1, 5), rnd.randint(0, 30)), "",
            " * ZMODEM transfers to and from BBS systems no longer stall at 99%.",
            " * The dialing directory can hold telnet entries (host and port).",
            " * ANSI music and the BBS-style ANSI emulation are fixed.",
            " * A new option keeps the SAUCE record when saving a capture.", ""] + prose(rnd, 120)


def copyright_notice(rnd):
    return ["Copyright (c) %d-%d %s <%s@%s>" % (rnd.randint(1990, 2010), rnd.randint(2011, 2024),
                                                rnd.choice(SYSOPS), "dev", host(rnd)),
            "", "Permission is hereby granted, free of charge, to any person obtaining a copy",
            "of this software, to deal in the Software without restriction, including the",
            "rights to use, copy, modify, merge, publish and distribute it, subject to the",
            "following conditions: the above copyright notice shall be included.", "",
            "Portions were first published on the author's BBS in 1993 and on",
            "ftp://%s/pub/ thereafter." % host(rnd)]


INNOCENT = [telnet_client_readme, ssh_docs, mud_doc, mush_doc, irc_motd, list_footer,
            net_config, art_nfo, ansi_art_not_ad, bbs_software_manual, bbs_changelog,
            nodelist, tosser_doc, door_doc, retro_blog, release_notes, copyright_notice]


def innocent(rnd, kind):
    lines = kind(rnd)
    eol = rnd.choice(["\r\n", "\n"])
    data = eol.join(lines).encode("latin-1", "replace") + eol.encode()
    if kind in (ansi_art_not_ad, art_nfo) and rnd.random() < 0.7:
        data += sauce(rnd, rnd.choice(["dragon", "pack info", "skull", "sunset"]),
                      rnd.choice(SYSOPS), rnd.choice(ART_GROUPS), len(data),
                      ["released in the pack"] if rnd.random() < 0.5 else [])
    return data[:32768]


# ---------------------------------------------------------------------------------

def make(part, seed, ads, rounds):
    rnd = random.Random(seed)
    held = part.startswith("held")
    for sub in ("ads", "innocent"):
        d = os.path.join(HERE, part, sub)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    kinds = []
    for i in range(ads):
        data, what = advert(rnd, held, i)
        with open(os.path.join(HERE, part, "ads", "AD%03d.ANS" % i), "wb") as f:
            f.write(data)
        kinds.append("AD%03d.ANS %6d  %s" % (i, len(data), what))
    n = 0
    for _ in range(rounds):
        for kind in INNOCENT:
            name = "%s%02d.TXT" % (kind.__name__[:6].upper(), n)
            with open(os.path.join(HERE, part, "innocent", name), "wb") as f:
                f.write(innocent(rnd, kind))
            n += 1
    with open(os.path.join(HERE, part, "KINDS"), "w") as f:
        f.write("\n".join(kinds) + "\n")


if __name__ == "__main__":
    make("tune", 4101, 80, 3)
    make("held", 9203, 80, 3)
    make("held2", 31337, 80, 3)
