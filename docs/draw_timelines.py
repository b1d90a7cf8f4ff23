#!/usr/bin/env python3
"""Draws the record-mode timelines of the host guide as SVG files in docs/img/.

Each picture runs along stream time: what the camera delivers, the host's
calls, what the ring buffer holds at a trigger, and what each output file
keeps. The stretches match what zfw record --fast keeps for the same calls
(the guide gives the command beside each picture). Run it again after a
change: python3 docs/draw_timelines.py
"""
import os

WIDTH, LEFT, RIGHT = 900, 150, 30
ROW = 34
COLOURS = {"stream": "#d9d9d9", "ring": "#9ecae1", "kept": "#31a354", "kept2": "#2c7fb8",
           "kept3": "#e6550d", "pause": "#fdae6b", "held": "#bdbdbd", "carry": "#756bb1"}


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class Picture:
    def __init__(self, title, seconds):
        self.title, self.seconds, self.rows, self.marks = title, seconds, [], []

    def x(self, t):
        return LEFT + t / self.seconds * (WIDTH - LEFT - RIGHT)

    def row(self, label, bars):
        """bars: (from, to, colour key, text)."""
        self.rows.append((label, bars))

    def mark(self, t, text):
        self.marks.append((t, text))

    def svg(self):
        height = 60 + ROW * len(self.rows) + 50
        out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
               f'font-family="sans-serif" font-size="12">',
               f'<rect width="{WIDTH}" height="{height}" fill="white"/>',
               f'<text x="10" y="22" font-size="15" font-weight="bold">{esc(self.title)}</text>']
        top = 40
        for i, (label, bars) in enumerate(self.rows):
            y = top + i * ROW
            out.append(f'<text x="10" y="{y + 20}">{esc(label)}</text>')
            for start, end, colour, text in bars:
                x0, x1 = self.x(start), self.x(end)
                out.append(f'<rect x="{x0:.1f}" y="{y + 6}" width="{max(x1 - x0, 2):.1f}" height="20" '
                           f'fill="{COLOURS[colour]}" stroke="#555" stroke-width="0.5"/>')
                if text:
                    out.append(f'<text x="{x0 + 4:.1f}" y="{y + 20}" fill="black">{esc(text)}</text>')
        bottom = top + ROW * len(self.rows)
        for t, text in self.marks:
            x = self.x(t)
            out.append(f'<line x1="{x:.1f}" y1="{top}" x2="{x:.1f}" y2="{bottom}" stroke="#c00" '
                       f'stroke-dasharray="4,3"/>')
            out.append(f'<text x="{x + 3:.1f}" y="{top - 4}" fill="#c00">{esc(text)}</text>')
        out.append(f'<line x1="{LEFT}" y1="{bottom + 8}" x2="{WIDTH - RIGHT}" y2="{bottom + 8}" stroke="black"/>')
        for t in range(0, int(self.seconds) + 1, 5):
            x = self.x(t)
            out.append(f'<line x1="{x:.1f}" y1="{bottom + 4}" x2="{x:.1f}" y2="{bottom + 12}" stroke="black"/>')
            out.append(f'<text x="{x - 8:.1f}" y="{bottom + 26}">{t} s</text>')
        out.append(f'<text x="{WIDTH - RIGHT - 70}" y="{bottom + 42}">stream time</text>')
        out.append("</svg>")
        return "\n".join(out) + "\n"


def pictures():
    end = 25
    p = Picture("Record mode 0: continuous; a pause leaves a gap, a trigger only closes a part", end)
    p.row("camera", [(0, end, "stream", "")])
    p.row("host", [(15, 17, "pause", "Pause..Resume")])
    p.row("out.avi", [(0, 15, "kept", "part 1"), (17, end, "kept", "part 2")])
    p.mark(9, "Trigger(3000, 3000)")
    yield "mode0.svg", p

    p = Picture("Record mode 2: a 5 s ring buffer, two triggers into one file", end)
    p.row("camera", [(0, end, "stream", "")])
    p.row("ring buffer", [(3, 9, "ring", "last 5 s + 1 s"), (14, 20, "ring", "last 5 s + 1 s")])
    p.row("out.avi", [(6, 12, "kept", "3 s before, 3 s after"), (17, 22, "kept", "3 s + 2 s")])
    p.mark(9, "Trigger(3000, 3000)")
    p.mark(20, "Trigger(3000, 2000)")
    yield "mode2.svg", p

    p = Picture("Record mode 1: each post-trigger period ends its file; the next prepared file goes on", end)
    p.row("camera", [(0, end, "stream", "")])
    p.row("ring buffer", [(3, 9, "ring", "out1"), (14, 20, "ring", "out2")])
    p.row("out1.avi", [(6, 12, "kept", "kept, endedByTrigger")])
    p.row("split buffer", [(11.6, 12, "carry", "")])
    p.row("out2.avi", [(17, 22, "kept2", "kept, endedByTrigger")])
    p.row("out3.avi", [(22, end, "held", "no trigger: nothing kept (placeholder)")])
    p.mark(9, "Trigger(3000, 3000)")
    p.mark(20, "Trigger(3000, 2000)")
    yield "mode1.svg", p

    p = Picture("Direct recording (mode 2, ring 0, direct 1): held until a trigger, paused after its period", end)
    p.row("camera", [(0, end, "stream", "")])
    p.row("recorder", [(0, 9, "held", "held"), (12, 20, "held", "paused (held)"), (22, end, "held", "held")])
    p.row("out.avi", [(9, 12, "kept", "from the trigger"), (20, 22, "kept", "")])
    p.mark(9, "Trigger(0, 3000)")
    p.mark(20, "Trigger(0, 2000)")
    yield "direct.svg", p

    p = Picture("triggerWhileSaving 1: overlapping triggers; the period starts when the last one ends", end)
    p.row("camera", [(0, end, "stream", "")])
    p.row("trigger A", [(9, 11, "pause", "start A .. end A")])
    p.row("trigger B", [(10, 13, "pause", "start B .. end B")])
    p.row("out.avi", [(6, 16, "kept", "PRE before the first start .. POST after the last end")])
    p.mark(9, "A: FIRST_TRIGGER")
    p.mark(11, "A end: RELEASED")
    p.mark(13, "B end: POSTTRIGGER_STARTED")
    p.mark(16, "POSTTRIGGER_ELAPSED")
    yield "trigger-while-saving.svg", p


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "img")
    os.makedirs(folder, exist_ok=True)
    for name, picture in pictures():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as out:
            out.write(picture.svg())


if __name__ == "__main__":
    main()
