#!/usr/bin/env python3
"""A static web server on 127.0.0.1 whose status.xml goes away.

Serves the files of the directory given as its argument, on a free port that
it prints as "port N". After each request for index.html, status.xml is
served once and then answered with 503, as when the hub's host stops
serving it while a dashboard is open.
"""
import http.server

from page_server import serve


class Handler(http.server.SimpleHTTPRequestHandler):
    served = 0

    def do_GET(self):
        path = self.path.split("?")[0]
        if path.endswith("/index.html"):
            Handler.served = 0
        elif path.endswith("/status.xml"):
            Handler.served += 1
            if Handler.served > 1:
                self.send_error(503)
                return
        super().do_GET()


if __name__ == "__main__":
    serve(Handler)
