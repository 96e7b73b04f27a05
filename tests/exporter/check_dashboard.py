#!/usr/bin/env python3
"""The Grafana dashboard against the exporter: it is a dashboard Grafana can
import as it is, every panel has expressions, each expression is valid
PromQL (promtool checks it as a recording rule) and names only metrics that
the running exporter exports, and the views the operators need are there.

Usage: check_dashboard.py DASHBOARD EXPORTER PROMTOOL
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "bool", "and", "or", "unless",
            "offset", "inf", "nan"}


def metric_names(expr):
    """The metric names an expression reads: what is left after strings,
    Grafana variables, label matchers, ranges, grouping clauses, numbers,
    keywords and function names are taken out."""
    s = re.sub(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'', '""', expr)
    s = re.sub(r'\$\{[^}]*\}|\$\w+', ' ', s)
    s = re.sub(r'\{[^}]*\}', ' ', s)
    s = re.sub(r'\[[^\]]*\]', ' ', s)
    s = re.sub(r'\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)', ' ', s)
    names = []
    for m in re.finditer(r'(?<![\w.])([A-Za-z_:][\w:]*)', s):
        word = m.group(1)
        if word.lower() in KEYWORDS or re.match(r'\s*\(', s[m.end():]):
            continue
        names.append(word)
    return names


def exported_metrics(exporter):
    """The metric families the exporter serves for a page with every kind of
    entry, from its # TYPE lines."""
    with tempfile.TemporaryDirectory(prefix="solvantrix-dashboard-") as d:
        page = os.path.join(d, "status.xml")
        with open(page, "w") as f:
            f.write('<solvantrix usercount="3"><game name="Star Rally" usercount="2">'
                    '<group name="G1" usercount="1"><user>a</user></group>'
                    '<group name="Groupless" usercount="1" /></game></solvantrix>')
        log = open(os.path.join(d, "exporter.log"), "w+")
        p = subprocess.Popen([exporter, "--listen", "127.0.0.1:0", "--status", page], stdout=log, stderr=log)
        try:
            port = None
            deadline = time.monotonic() + 5
            while port is None and time.monotonic() < deadline:
                log.seek(0)
                m = re.search(r'serving http://127\.0\.0\.1:(\d+)/metrics', log.read())
                port = int(m.group(1)) if m else None
                time.sleep(0.02)
            if port is None:
                sys.exit("FAIL: the exporter did not start")
            body = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5).read().decode()
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=10)
    return {line.split()[2] for line in body.splitlines() if line.startswith("# TYPE ")}


def expressions(dashboard):
    """(where, expression) for every panel target, rows' panels included,
    and every query variable."""
    found = []
    def walk(panels):
        for p in panels:
            if p.get("type") != "row":
                targets = p.get("targets") or []
                if not targets:
                    found.append(("panel %r" % p.get("title"), ""))
                for t in targets:
                    found.append(("panel %r" % p.get("title"), t.get("expr", "")))
            walk(p.get("panels", []))
    walk(dashboard["panels"])
    for v in dashboard.get("templating", {}).get("list", []):
        if v.get("type") == "query":
            q = v["query"]["query"] if isinstance(v["query"], dict) else v["query"]
            m = re.fullmatch(r'label_values\((.*),\s*\w+\)', q)
            found.append(("variable %r" % v["name"], m.group(1) if m else q))
    return found


def promql_problems(promtool, exprs):
    """promtool's verdict on the expressions, as recording rules."""
    with tempfile.NamedTemporaryFile("w", suffix=".yml", delete=False) as f:
        f.write("groups:\n- name: dashboard\n  rules:\n")
        for i, (_, e) in enumerate(exprs):
            plain = e.replace("$instance", ".*")
            f.write("  - record: dashboard:expr%d\n    expr: %s\n" % (i, json.dumps(plain)))
    r = subprocess.run([promtool, "check", "rules", f.name], capture_output=True, text=True)
    os.unlink(f.name)
    return "" if r.returncode == 0 else r.stdout + r.stderr


def main():
    path, exporter, promtool = sys.argv[1:4]
    dashboard = json.load(open(path))
    failures = []
    # The checker itself must catch a name the exporter does not have.
    assert metric_names('sum by (game) (rate(solvantrix_hub_players_total{game=~"$g"}[5m]))') == \
        ["solvantrix_hub_players_total"], "the expression reader is broken"
    assert promql_problems(promtool, [("x", "sum(")]) != "", "promtool accepts broken PromQL"

    for key in ("uid", "title", "panels", "schemaVersion"):
        if key not in dashboard:
            failures.append("no %r at the top" % key)
    ids = [p["id"] for p in dashboard["panels"]]
    if len(ids) != len(set(ids)):
        failures.append("panel ids repeat: %s" % ids)
    for p in dashboard["panels"]:
        if "gridPos" not in p:
            failures.append("panel %r has no gridPos" % p.get("title"))

    exported = exported_metrics(exporter)
    if "solvantrix_hub_group_players" not in exported:
        failures.append("the exporter's output is incomplete: %s" % sorted(exported))
    exprs = expressions(dashboard)
    used = set()
    for where, e in exprs:
        names = metric_names(e)
        if not names:
            failures.append("%s: no metric in %r" % (where, e))
        for n in names:
            used.add(n)
            if n not in exported:
                failures.append("%s: %s is not exported" % (where, n))
    problems = promql_problems(promtool, exprs)
    if problems:
        failures.append("promtool check rules:\n" + problems)
    # The views the dashboard is for.
    for needed in ("solvantrix_hub_game_players", "solvantrix_hub_users", "solvantrix_hub_waiting_users",
                   "solvantrix_hub_game_groups", "solvantrix_hub_status_page_age_seconds", "solvantrix_hub_up"):
        if needed not in used:
            failures.append("no panel shows %s" % needed)

    for f in failures:
        print("FAIL:", f)
    print("%d expressions checked against %d exported metrics; %d failed" % (len(exprs), len(exported), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
