#!/usr/bin/env python3
"""A static web server on 127.0.0.1 whose status.xml can change between fetches.

Serves the files of the directory given as its argument, on a free port that
it prints as "port N". While the directory holds a file named "alternate",
requests for status.xml are answered in turn with status.xml and
status-next.xml, as when the hub's population moves between refreshes; if
that file names one of the two, every request has that one, so that the
page's own timer, refreshing between a test's refreshes, cannot change
which page the test's next refresh gets.
"""
import functools
import http.server
import os
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    turn = 0

    def translate_path(self, path):
        local = super().translate_path(path)
        if os.path.basename(local) != "status.xml":
            return local
        try:
            with open(os.path.join(self.directory, "alternate")) as f:
                chosen = f.read().strip()
        except FileNotFoundError:
            return local
        if chosen in ("status.xml", "status-next.xml"):
            return os.path.join(os.path.dirname(local), chosen)
        Handler.turn += 1
        if Handler.turn % 2 == 0:
            return os.path.join(os.path.dirname(local), "status-next.xml")
        return local

    def log_message(self, format, *args):
        pass


def serve(handler_class):
    """Serves the directory of the command line with handler_class until killed."""
    handler = functools.partial(handler_class, directory=sys.argv[1])
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as server:
        print("port %d" % server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    serve(Handler)
