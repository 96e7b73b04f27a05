#!/usr/bin/env python3
"""Prints what a status view shows, from a DOM that the browser dumped.

Output: "summary: <text>", "state: <text>" (when there is such an element),
then one line per table row, its cells joined by " | ". The members of a
cell are joined by ", " and the host is marked " [host]". Text is shown as
the browser holds it; an element that is not part of the view, such as
markup smuggled in through a nickname, shows as {<b>}...{</b>}, so it can
never pass for text.
"""
import sys
from html.parser import HTMLParser


class StatusView(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.lines = []
        self.capture = None      # "summary", "state" or None
        self.text = ""
        self.in_table = False
        self.row = None
        self.cell = None
        self.items = None
        self.item = None
        self.item_host = False
        self.open_tags = []       # inside a cell: tags that are not ours

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        classes = (a.get("class") or "").split()
        if tag == "p" and a.get("id") in ("summary", "state"):
            self.capture, self.text = a["id"], ""
        elif tag == "table" and "status" in classes:
            self.in_table = True
        elif not self.in_table:
            return
        elif tag == "tr":
            self.row = []
        elif tag in ("td", "th") and self.row is not None:
            self.cell, self.items = "", None
        elif tag == "ul" and self.cell is not None:
            self.items = []
        elif tag == "li" and self.items is not None:
            self.item, self.item_host = "", "host" in classes
        elif self.cell is not None:
            self.open_tags.append(tag)
            self.add("{<%s>}" % tag)

    def handle_endtag(self, tag):
        if tag == "p" and self.capture:
            self.lines.append("%s: %s" % (self.capture, self.text))
            self.capture = None
        elif not self.in_table:
            return
        elif tag == "table":
            self.in_table = False
        elif tag == "li" and self.item is not None:
            self.items.append(self.item + (" [host]" if self.item_host else ""))
            self.item = None
        elif tag == "ul" and self.items is not None:
            self.cell += ", ".join(self.items)
            self.items = None
        elif tag in ("td", "th") and self.cell is not None:
            self.row.append(self.cell)
            self.cell = None
        elif tag == "tr" and self.row is not None:
            self.lines.append(" | ".join(self.row))
            self.row = None
        elif self.open_tags and self.open_tags[-1] == tag:
            self.open_tags.pop()
            self.add("{</%s>}" % tag)

    def add(self, text):
        if self.item is not None:
            self.item += text
        elif self.cell is not None:
            self.cell += text

    def handle_data(self, data):
        if self.capture:
            self.text += data
        elif self.in_table:
            self.add(data)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        view = StatusView()
        view.feed(f.read())
    sys.stdout.write("".join(line + "\n" for line in view.lines))


if __name__ == "__main__":
    main()
