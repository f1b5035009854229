#!/usr/bin/env python3
"""Projects several Korvel nodes from measured per-node costs.

    bench/cluster/model.py [--results DIR] [--registered N] [--online N] ...

Inputs are what bench/cluster/measure.sh wrote for 1, 2 and 3 nodes
(DIR/costs-N.txt and the load tool's logs beside them); without --results
the run documented in bench/README.md (bench/cluster/results/). The model:

  node CPU per session (login and log-off)  = L0 + r * Lr
  node CPU per message                      = M0 + r * Mr
  broker messages per message               = r * B
where r = (n - 1) / n is the share of accounts homed on another node than
the one a client (or a message's recipient) comes to. L0, M0 come from the
one-node run (r = 0), Lr, Mr, B from the two-node run (r = 1/2); the
three-node run (r = 2/3) is not used to fit, only to check: the model's
prediction for it must be within 25 % of what was measured.

The projection for a service of R registered and U online accounts takes
an activity (messages and logins per online user per hour, registrations
and offline messages), a CPU target per node and a memory budget per node,
and prints the nodes needed, the broker rate and the database rate.
Standard library only.
"""

import argparse
import math
import os
import re
import sys

# The run documented in bench/README.md: measure.sh's costs and logs, kept
# beside this file.
DOCUMENTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")

PHASE_HOLD_S = {"login_first": 5.0, "idle": 20.0}


def read_run(directory, nodes):
    """The costs of one run as a flat dict, with the counts from its logs."""
    path = os.path.join(directory, "costs-%d.txt" % nodes)
    if not os.path.exists(path):
        return None
    run = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key:
                run[key] = float(value)

    def grep(phase, pattern):
        log = os.path.join(directory, "%s-%d.log" % (phase, nodes))
        if not os.path.exists(log):
            return None
        with open(log) as f:
            m = re.search(pattern, f.read())
        return float(m.group(1)) if m else None

    run["msg_max.received"] = grep("msg_max", r"received (\d+) \(")
    run["msg_low.received"] = grep("msg_low", r"received (\d+) \(")
    run["msg_low.p99_ms"] = grep("msg_low", r"p99 ([\d.]+) ms")
    run["msg_max.rate"] = grep("msg_max", r"\((\d+)/s routed\)")
    run["login_first.rate"] = grep("login_first", r"([\d.]+) logins per second")
    run["session_bytes"] = grep("login_first", r"(\d+) bytes per connection")
    run["offline.stored"] = grep("offline", r"store: (\d+) messages")
    run["offline.logins"] = grep("offline", r"login: (\d+) ok")
    return run


def derived(run):
    """Per-operation costs of one run."""
    n = run["nodes"]
    logins = run["login_first.count"]
    d = {"nodes": n, "r": (n - 1) / n}
    # A login phase holds its sessions, then the tool leaves: the CPU and the
    # statements are those of a whole session (login, hold, log-off).
    d["cpu_session_us"] = run["login_first.nodes_cpu_s"] / logins * 1e6
    d["cpu_msg_us"] = run["msg_max.nodes_cpu_s"] / run["msg_max.received"] * 1e6
    # Idle: the same cached logins held 20 s longer than none.
    extra = run["idle.nodes_cpu_s"] - run["login_cached.nodes_cpu_s"]
    d["cpu_idle_us_per_s"] = max(0.0, extra) / (run["idle.count"] * PHASE_HOLD_S["idle"]) * 1e6
    d["broker_per_msg_max"] = run["msg_max.nats_in_msgs"] / run["msg_max.received"]
    d["broker_per_msg_low"] = run["msg_low.nats_in_msgs"] / run["msg_low.received"]
    d["broker_per_session"] = run["login_first.nats_in_msgs"] / logins
    d["sql_per_session"] = (run["login_first.pg_statements"] - run["login_first.pg_lease_statements"]) / logins
    d["cpu_registration_us"] = run["register.nodes_cpu_s"] / run["register.count"] * 1e6
    d["sql_per_registration"] = (run["register.pg_statements"] - run["register.pg_lease_statements"]) / run[
        "register.count"]
    # Offline: the sessions of its logins (two per account) are taken out.
    off_sql = run["offline.pg_statements"] - run["offline.pg_lease_statements"]
    off_sessions = (run.get("offline.logins") or 0) * 2
    d["sql_per_offline_msg"] = max(0.0, off_sql - off_sessions * d["sql_per_session"]) / run["offline.stored"]
    d["session_bytes"] = run["session_bytes"]
    # PostgreSQL's CPU (all its processes) per statement, the sessions' mix.
    d["pg_us_per_statement"] = run["login_first.pg_cpu_s"] / run["login_first.pg_statements"] * 1e6
    d["account_kib_per_node"] = None
    d["start_rss_kib_per_node"] = run["start.nodes_rss_kib"] / n
    d["accounts"] = run["accounts"]
    d["msg_rate"] = run["msg_max.rate"]
    d["login_rate"] = run["login_first.rate"]
    d["low_p99_ms"] = run["msg_low.p99_ms"]
    d["msg_low_rate"] = run["msg_low.received"] / run["msg_low.wall_s"]
    return d


def fit(one, two):
    """The model's coefficients from the one- and two-node runs."""
    def split(key):
        base = one[key]
        per_r = (two[key] - base) / two["r"]
        return base, per_r
    m = {}
    m["L0"], m["Lr"] = split("cpu_session_us")
    m["M0"], m["Mr"] = split("cpu_msg_us")
    # The broker carries nothing for one node: per unit of r from two nodes.
    m["B_low"] = two["broker_per_msg_low"] / two["r"]
    m["B_max"] = two["broker_per_msg_max"] / two["r"]
    m["Bs"] = two["broker_per_session"] / two["r"]
    m["reg_us"] = two["cpu_registration_us"]
    m["sql_session"] = two["sql_per_session"]
    m["sql_registration"] = two["sql_per_registration"]
    m["sql_offline"] = two["sql_per_offline_msg"]
    m["idle_us_per_s"] = (one["cpu_idle_us_per_s"] + two["cpu_idle_us_per_s"]) / 2
    m["session_bytes"] = (one["session_bytes"] + two["session_bytes"]) / 2
    m["pg_us"] = (one["pg_us_per_statement"] + two["pg_us_per_statement"]) / 2
    return m


def predict(m, n):
    r = (n - 1) / n
    return {
        "cpu_session_us": m["L0"] + r * m["Lr"],
        "cpu_msg_us": m["M0"] + r * m["Mr"],
        "broker_per_msg_low": r * m["B_low"],
        "broker_per_msg_max": r * m["B_max"],
        "broker_per_session": r * m["Bs"],
        "sql_per_session": m["sql_session"],
        "session_bytes": m["session_bytes"],
    }


def check(m, three):
    """The model's three-node figures against the measured ones."""
    p = predict(m, three["nodes"])
    rows = []
    ok = True
    labels = {
        "cpu_session_us": "node CPU per session, us",
        "cpu_msg_us": "node CPU per routed message, us",
        "broker_per_msg_low": "broker messages per message (2,000/s)",
        "broker_per_session": "broker messages per session",
        "sql_per_session": "statements per session",
        "session_bytes": "bytes per idle session",
    }
    for key, label in labels.items():
        measured = three[key]
        err = (p[key] - measured) / measured if measured else float("inf")
        good = abs(err) <= 0.25
        ok = ok and good
        rows.append((label, p[key], measured, err, good))
    # The message rate at full speed on this machine: the CPU the nodes had
    # in the three-node run, spent at the predicted cost per message.
    cpu_share = three["cpu_msg_us"] * three["msg_rate"] / 1e6
    rate = cpu_share / (p["cpu_msg_us"] / 1e6)
    err = (rate - three["msg_rate"]) / three["msg_rate"]
    rows.append(("messages/s at the nodes' measured CPU", rate, three["msg_rate"], err, abs(err) <= 0.25))
    ok = ok and abs(err) <= 0.25
    return rows, ok


def project(m, a):
    """Nodes, broker and database for the service described by a."""
    online = a.online
    msg_rate = online * a.messages_per_hour / 3600 * a.peak
    login_rate = online * a.logins_per_hour / 3600 * a.peak
    reg_rate = a.registrations_per_day / 86400 * a.peak
    offline_rate = msg_rate * a.offline_share
    out = {"messages/s": msg_rate, "logins/s": login_rate, "registrations/s": reg_rate,
           "offline messages/s": offline_rate}

    # Memory: every node loads every account (the PostgreSQL user base reads
    # its tables at start), so the base does not shrink with more nodes.
    base_gib = a.registered * a.account_kib / 2**20 + a.node_base_mib / 1024
    out["user base per node, GiB"] = base_gib
    sessions_gib_total = online * m["session_bytes"] / 2**30

    n = a.spare + 1
    for n in range(a.spare + 1, 10001):
        p = predict(m, n)
        cpu = (msg_rate * p["cpu_msg_us"] + login_rate * p["cpu_session_us"] +
               online * m["idle_us_per_s"] + reg_rate * m["reg_us"] + offline_rate * p["cpu_msg_us"]) / 1e6
        # One node may fail: the others carry everything within the target.
        live = n - a.spare
        per_node_cpu = cpu / live
        per_node_mem = base_gib + sessions_gib_total / live
        if per_node_cpu <= a.cpu_target and per_node_mem <= a.node_memory_gib:
            break
    p = predict(m, n)
    out["nodes"] = n
    out["CPU cores in all (nodes)"] = cpu
    out["CPU per live node"] = per_node_cpu
    out["memory per node, GiB"] = per_node_mem
    out["memory fits"] = per_node_mem <= a.node_memory_gib
    broker = msg_rate * p["broker_per_msg_low"] + login_rate * p["broker_per_session"]
    out["broker messages/s in"] = broker
    out["broker messages/s out"] = broker  # one subscriber per node subject
    sql = (login_rate * m["sql_session"] + reg_rate * m["sql_registration"] +
           offline_rate * m["sql_offline"] + 2 * n)  # lease renewal and membership read per node and second
    out["database statements/s"] = sql
    out["database CPU cores"] = sql * m["pg_us"] / 1e6
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--results", help="measure.sh's output directory (default: the documented run)")
    ap.add_argument("--registered", type=float, default=10e6)
    ap.add_argument("--online", type=float, default=1e6)
    ap.add_argument("--messages-per-hour", type=float, default=20, help="per online user")
    ap.add_argument("--logins-per-hour", type=float, default=2, help="per online user (reconnects included)")
    ap.add_argument("--registrations-per-day", type=float, default=20000)
    ap.add_argument("--offline-share", type=float, default=0.1, help="messages stored for offline users")
    ap.add_argument("--peak", type=float, default=3, help="peak over the hour's average")
    ap.add_argument("--cpu-target", type=float, default=0.5, help="busy share of a node's core at peak")
    ap.add_argument("--spare", type=int, default=1, help="nodes that may be down at peak")
    ap.add_argument("--node-memory-gib", type=float, default=16)
    ap.add_argument("--idle-us", type=float, default=None,
                    help="node CPU per idle session and second, us (default: measured)")
    ap.add_argument("--account-kib", type=float, default=None,
                    help="memory per registered account in each node (default: measured)")
    ap.add_argument("--node-base-mib", type=float, default=None,
                    help="a node's memory without accounts (default: measured)")
    a = ap.parse_args()

    runs = {}
    for n in (1, 2, 3):
        run = read_run(a.results or DOCUMENTED, n)
        if not run:
            sys.exit("model.py: no %d-node run (measure.sh BIN %d ... first)" % (n, n))
        runs[n] = derived(run)
    m = fit(runs[1], runs[2])
    if a.idle_us is not None:
        m["idle_us_per_s"] = a.idle_us

    # Memory per registered account: the nodes' memory at start, before any
    # login, for the run's account count, against a node's base (the
    # smallest start-up memory seen, per node, less its accounts).
    if a.account_kib is None or a.node_base_mib is None:
        small = ACCOUNT_PROBE
        per_account = (runs[3]["start_rss_kib_per_node"] - small["rss_kib_per_node"]) / (
            runs[3]["accounts"] - small["accounts"])
        base = small["rss_kib_per_node"] - small["accounts"] * per_account
        a.account_kib = a.account_kib if a.account_kib is not None else per_account
        a.node_base_mib = a.node_base_mib if a.node_base_mib is not None else base / 1024

    print("== inputs (per-node costs; r = share of accounts homed elsewhere)")
    for n in (1, 2, 3):
        d = runs[n]
        print("%d node%s: session %.0f us, message %.2f us, idle %.3f us/s per session, %.0f bytes per session; "
              "broker %.3f per message at 2,000/s (%.4f at full speed), %.2f per session; "
              "statements %.2f per session, %.2f per registration, %.2f per offline message; "
              "%.0f logins/s, %.0f messages/s, p99 %.3f ms at %.0f/s"
              % (n, "" if n == 1 else "s", d["cpu_session_us"], d["cpu_msg_us"], d["cpu_idle_us_per_s"],
                 d["session_bytes"], d["broker_per_msg_low"], d["broker_per_msg_max"], d["broker_per_session"],
                 d["sql_per_session"], d["sql_per_registration"], d["sql_per_offline_msg"], d["login_rate"],
                 d["msg_rate"], d["low_p99_ms"], d["msg_low_rate"]))
    print("fit (1 and 2 nodes): session %.0f + r * %.0f us, message %.2f + r * %.2f us, "
          "broker r * %.3f per message and r * %.2f per session"
          % (m["L0"], m["Lr"], m["M0"], m["Mr"], m["B_low"], m["Bs"]))
    print("memory: %.3f KiB per registered account in every node, %.0f MiB per node without accounts"
          % (a.account_kib, a.node_base_mib))
    print("idle: %.3f us of node CPU per idle session and second" % m["idle_us_per_s"])

    print("\n== check: the model for 3 nodes against the 3-node run")
    rows, ok = check(m, runs[3])
    for label, pred, meas, err, good in rows:
        print("%-42s predicted %10.3f  measured %10.3f  %+6.1f %%  %s"
              % (label, pred, meas, 100 * err, "ok" if good else "OUTSIDE 25 %"))
    print("check: %s" % ("every figure within 25 %" if ok else "some figure outside 25 %"))

    print("\n== projection: %.0f registered, %.0f online" % (a.registered, a.online))
    print("activity: %.0f messages and %.1f logins per online user per hour, %.0f registrations a day, "
          "%.0f %% of messages stored offline, peak %.1f x the average; a node is one core busy at most "
          "%.0f %% at peak with %d node%s down, %.0f GiB of memory"
          % (a.messages_per_hour, a.logins_per_hour, a.registrations_per_day, 100 * a.offline_share, a.peak,
             100 * a.cpu_target, a.spare, "" if a.spare == 1 else "s", a.node_memory_gib))
    out = project(m, a)
    for key, value in out.items():
        if isinstance(value, bool):
            print("%-34s %s" % (key, "yes" if value else "NO"))
        elif isinstance(value, int):
            print("%-34s %d" % (key, value))
        else:
            print("%-34s %.2f" % (key, value))
    return 0 if ok else 1


# The nodes' memory at start with few accounts (the 10,000-account run of
# measure.sh), to tell a node's own memory from its accounts'.
ACCOUNT_PROBE = {"accounts": 10000, "rss_kib_per_node": 83656 / 3}

if __name__ == "__main__":
    sys.exit(main())
