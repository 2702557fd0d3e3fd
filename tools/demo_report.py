#!/usr/bin/python3
"""Turns one run of scripts/demo into its per-action summary, a CSV trace and
a plot.

    demo_report.py --sim-trace SIM.csv --controller-log LOG --action-table YAML
                   --min-height M --out DIR

The simulated robot's trace (tools/sim_robot --trace: wall-clock time, base
height, command batches received so far, commanded and measured joint
positions) is split into the actions the controller entered, read from its
log ("[ActionManager] Transitioning to: ..." names the target, and the runner
that then becomes current marks the entry; a released runner leaves the robot
without one). Writes DIR/trace.csv (time, action, base height, the joints) and
DIR/trace.png (base height and joints over time, the actions shaded), prints
for every action of the table whether it was entered, how long it ran, the
command rate the robot saw meanwhile and its base height range, and exits 0
only when every action was entered and the base stayed above M metres.
Needs Debian's python3-matplotlib and python3-yaml.
"""
import argparse
import csv
import datetime
import os
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import yaml  # noqa: E402

NO_RUNNER = "(no runner)"
STAMP = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] \[\w+\] (.*)$")
TARGET = re.compile(r"^\[ActionManager\] Transitioning to: (\S*) \(from: ")


def table_actions(path):
    with open(path, encoding="utf-8") as f:
        table = yaml.safe_load(f) or {}
    names = []
    for section in ("resident_actions", "transition_actions"):
        for name in (table.get(section) or {}):
            if str(name) not in names:
                names.append(str(name))
    return names


def entries(log_path):
    """(wall time, action) at every change of the runner that drives the robot."""
    out = []
    target = None
    creating = False
    with open(log_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = STAMP.match(line.rstrip("\n"))
            if not m:
                continue
            # Local time, as the controller's logger writes it.
            when = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
            text = m.group(2)
            t = TARGET.match(text)
            if text.startswith("[ActionManager] Releasing current runner"):
                out.append((when, NO_RUNNER))
            elif t:
                target, creating = t.group(1), False
            elif target is None:
                continue
            elif text.startswith("[ActionManager] Using preloaded runner: ") or (
                    creating and text.startswith("[ActionManager] Runner created: ")) or text.startswith(
                        "[ActionManager] Creating damping stop runner"):
                out.append((when, target))
                target, creating = None, False
            elif "not preloaded, creating on-demand" in text:
                creating = True
            elif text.startswith("[ActionManager] Failed to create runner"):
                target, creating = None, False
    return out


def read_trace(path):
    with open(path, newline="", encoding="ascii") as f:
        reader = csv.reader(f)
        header = next(reader)
        rows = [[float(v) for v in row] for row in reader if row]
    return header, rows


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sim-trace", required=True)
    p.add_argument("--controller-log", required=True)
    p.add_argument("--action-table", required=True)
    p.add_argument("--min-height", type=float, required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args()

    header, rows = read_trace(a.sim_trace)
    if len(rows) < 2:
        print("report: the robot's trace has no rows")
        return 1
    joints = [h[: -len("_commanded")] for h in header if h.endswith("_commanded")]
    changes = entries(a.controller_log)

    # The action of every trace row: the last change at or before its time.
    t0 = rows[0][0]
    labels = []
    k = 0
    current = "(start-up)"
    for row in rows:
        while k < len(changes) and changes[k][0] <= row[0]:
            current = changes[k][1]
            k += 1
        labels.append(current)

    stats = {}
    for i in range(1, len(rows)):
        s = stats.setdefault(labels[i], {"seconds": 0.0, "batches": 0.0, "low": 1e9, "high": -1e9})
        s["seconds"] += rows[i][0] - rows[i - 1][0]
        s["batches"] += rows[i][3] - rows[i - 1][3]
        s["low"] = min(s["low"], rows[i][2])
        s["high"] = max(s["high"], rows[i][2])
    entered = {}
    for _, action in changes:
        entered[action] = entered.get(action, 0) + 1

    os.makedirs(a.out, exist_ok=True)
    trace_csv = os.path.join(a.out, "trace.csv")
    with open(trace_csv, "w", newline="", encoding="ascii") as f:
        w = csv.writer(f)
        w.writerow(["time_s", "action", "base_height_m"] +
                   [n for j in joints for n in (j + "_commanded", j + "_measured")])
        for row, label in zip(rows, labels):
            w.writerow(["%.3f" % (row[0] - t0), label, "%.4f" % row[2]] + ["%.4f" % v for v in row[4:]])

    plot_png = os.path.join(a.out, "trace.png")
    plot(rows, labels, joints, t0, a.min_height, plot_png)

    print("%-16s %-8s %9s %14s   %s" % ("action", "entered", "ran", "command rate", "base height"))
    ok = True
    for action in table_actions(a.action_table):
        s = stats.get(action)
        n = entered.get(action, 0)
        if n == 0 or s is None:
            print("%-16s %-8s" % (action, "no"))
            ok = False
            continue
        rate = s["batches"] / s["seconds"] if s["seconds"] > 0 else 0.0
        print("%-16s %-8s %7.2f s %11.1f Hz   %.3f - %.3f m" %
              (action, "yes x%d" % n, s["seconds"], rate, s["low"], s["high"]))
    lowest = min(r[2] for r in rows)
    print("base height over the run: min %.3f m (bound %.3f m)" % (lowest, a.min_height))
    print("trace: %s" % trace_csv)
    print("plot:  %s" % plot_png)
    if not ok:
        print("FAIL: not every action was entered")
    if lowest <= a.min_height:
        print("FAIL: the base went down to %.3f m" % lowest)
        ok = False
    return 0 if ok else 1


def plot(rows, labels, joints, t0, min_height, path):
    t = [r[0] - t0 for r in rows]
    fig, axes = plt.subplots(1 + len(joints), 1, sharex=True, figsize=(13, 2.0 + 1.6 * (1 + len(joints))))
    names = sorted(set(labels), key=labels.index)
    colours = {n: plt.cm.tab10(i % 10) for i, n in enumerate(names)}
    # Shade each run of rows with the same action, and name it on the top axis.
    start = 0
    for i in range(1, len(rows) + 1):
        if i == len(rows) or labels[i] != labels[start]:
            for ax in axes:
                ax.axvspan(t[start], t[i - 1], color=colours[labels[start]], alpha=0.15, lw=0)
            if t[i - 1] - t[start] > 0.3:
                axes[0].text((t[start] + t[i - 1]) / 2, 1.02, labels[start], transform=axes[0].get_xaxis_transform(),
                             ha="center", va="bottom", fontsize=8, rotation=20)
            start = i
    axes[0].plot(t, [r[2] for r in rows], color="black", lw=1)
    axes[0].axhline(min_height, color="red", ls="--", lw=0.8, label="bound %.2f m" % min_height)
    axes[0].set_ylabel("base height (m)")
    axes[0].legend(loc="lower left", fontsize=8)
    for k, (ax, joint) in enumerate(zip(axes[1:], joints)):
        ax.plot(t, [r[4 + 2 * k] for r in rows], lw=1, ls="--", label="commanded")
        ax.plot(t, [r[5 + 2 * k] for r in rows], lw=1, label="measured")
        ax.set_ylabel("%s\n(rad)" % joint, fontsize=8)
        ax.legend(loc="lower left", fontsize=7)
    axes[-1].set_xlabel("time (s)")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


if __name__ == "__main__":
    sys.exit(main())
