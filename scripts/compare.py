#!/usr/bin/env python3
"""Compares split techniques on one scenario.

    python3 scripts/compare.py                       # scenarios/hotspot.toml
    python3 scripts/compare.py --scenario scenarios/players-leave.toml --duration 40

runs the scenario once with Matrix, once with Tolvar and once with no
splitting at all (the coordinator's overloaded border set above any load
figure), each into its own run folder with its own report, and writes a
comparison into runs/compare-<time>/: compare.png (per technique the load
figure of the most loaded server against the overloaded border, the ticks
per second of the slowest server, the players of the most loaded server,
and the imbalance, over time), compare.md (the table, as
docs/results/splitting.md shows it), compare.html, compare.json, and the
region maps of the first Tolvar run (else the first run) as
<technique>-regions.gif (an animation) and <technique>-regions.png (every
map on one sheet).

Per run, from the servers' statistics files: the lowest ticks per second of
any server after the last split (from the later of the last split and the
start of play to the end of play) and the lowest server's 5th percentile
there; the UDP broadcasts dropped there in % of those meant to be sent;
splits and merges (map changes giving regions to more or to fewer servers);
the seconds from the first load figure above the scenario's overloaded
border to the moment every server was back under it (or, not cleared, to the
end of play); the imbalance, max / mean of the load figures and of the
players per running server over time. With the report's figures: players
lost, hand-overs, regions and the gaps at hand-overs.

With --repeat N it runs each technique N times (the players' random choices
the same each time: the scenario's seed) and gives each headline figure's
mean and spread over the runs (mean ± sample standard deviation, and the
lowest and highest), then every run in a row of its own.

With --runs it compares run folders that exist already instead; a technique
named more than once counts as repeated runs:

    python3 scripts/compare.py --runs matrix=runs/A tolvar=runs/B none=runs/C
"""

import argparse
import datetime
import html
import json
import os
import shutil
import statistics
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the clone for the shared helpers
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import provenance  # noqa: E402
import report  # noqa: E402
from report import plt  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLOURS = {"matrix": "tab:blue", "tolvar": "tab:orange", "none": "tab:gray"}


def run_technique(technique, run_dir, args):
    argv = [sys.executable, os.path.join(ROOT, "scripts", "experiment.py"), "--technique", technique,
            "--run-dir", run_dir, "--scenario", args.scenario, "--build-dir", args.build_dir]
    for option in ("duration", "players", "servers", "seed"):
        value = getattr(args, option)
        if value is not None:
            argv += ["--" + option, str(value)]
    print("compare: %s: %s" % (technique, " ".join(argv)), flush=True)
    log_path = run_dir + ".log"
    with open(log_path, "w") as log:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise SystemExit("compare: the %s run failed (exit %d); its output is in %s" % (
            technique, done.returncode, log_path))


def row_of(technique, summary):
    gap = summary["handover_gap_ms"]
    imbalance = summary["imbalance"]
    loaded = summary["most_loaded_server_players"]
    row = {
        "technique": technique,
        "seed": summary.get("seed"),
        "region_maps": summary["region_maps"],
        "regions_max": summary["regions_max"],
        "regions_at_end": summary["regions_at_end"],
        "hand_overs": summary["hand_overs"],
        "players": summary["players"],
        "players_lost": len(summary["players_lost"]),
        "handover_gap_median_ms": gap["median"],
        "handover_gap_max_ms": gap["max"],
        "players_handed_over": gap["players"],
        "imbalance_mean": imbalance["mean"],
        "imbalance_max": imbalance["max"],
        "most_loaded_mean": loaded["mean"],
        "most_loaded_final": loaded["final"],
    }
    # Figures of the servers' statistics files (absent in a summary written
    # before they were drawn: then unknown).
    servers = summary.get("server_figures", {})
    spell = servers.get("overload") or {}
    load_imbalance = servers.get("load_imbalance", {})
    row.update({
        "splits": servers.get("splits"),
        "merges": servers.get("merges"),
        "ticks_min": servers.get("ticks_min"),
        "ticks_p5": servers.get("ticks_p5"),
        "udp_dropped_pct": servers.get("udp_dropped_pct"),
        "overload_s": spell.get("seconds"),
        "overload_open_s": spell.get("open_s"),
        "load_imbalance_mean": load_imbalance.get("mean"),
        "load_imbalance_max": load_imbalance.get("max"),
    })
    return row


COLUMNS = [
    ("technique", "technique", None),
    ("ticks_min", "ticks/s after the last split, lowest of any server", 1),
    ("ticks_p5", "(5th percentile, lowest server)", 1),
    ("udp_dropped_pct", "UDP dropped %", 2),
    ("players_lost", "players lost", None),
    ("splits", "splits", None),
    ("merges", "merges", None),
    ("overload_s", "first overload to every server under the border, s", 0),
    ("overload_open_s", "(not cleared: first overload to the end, s)", 0),
    ("load_imbalance_mean", "load imbalance max/mean (mean)", 2),
    ("load_imbalance_max", "load imbalance (max)", 2),
    ("region_maps", "region maps", None),
    ("regions_max", "regions (most)", None),
    ("regions_at_end", "regions (end)", None),
    ("hand_overs", "hand-overs", None),
    ("most_loaded_mean", "players on the most loaded server (mean)", 1),
    ("most_loaded_final", "(at the end)", 0),
    ("imbalance_mean", "players imbalance max/mean (mean)", 2),
    ("imbalance_max", "players imbalance (max)", 2),
    ("handover_gap_median_ms", "gap at hand-over, median ms", 0),
    ("handover_gap_max_ms", "gap at hand-over, max ms", 0),
]


def cell(value, digits):
    if value is None:
        return "–"
    if digits is not None:
        return "%.*f" % (digits, value)
    return str(value)


def spread_of(values):
    """Mean, sample standard deviation (0 for one value), lowest, highest and
    count of the values that are known (None: none is)."""
    known = [v for v in values if v is not None]
    if not known:
        return None
    return {"mean": statistics.mean(known), "sd": statistics.stdev(known) if len(known) > 1 else 0.0,
            "min": min(known), "max": max(known), "runs": len(known)}


def spreads(rows):
    """{technique: {figure: spread_of its values}} over repeated runs, in
    the order the techniques first come."""
    groups = {}
    for r in rows:
        groups.setdefault(r["technique"], []).append(r)
    return {t: dict({"runs": len(rs)}, **{k: spread_of([r[k] for r in rs]) for k, _, _ in COLUMNS[1:]})
            for t, rs in groups.items()}


def spread_cell(spread, digits):
    if spread is None:
        return "–"
    d = 1 if digits is None else digits + 1 if digits < 2 else digits
    text = "%.*f ± %.*f" % (d, spread["mean"], d, spread["sd"])
    if spread["runs"] > 1:
        text += " (%s–%s)" % (cell(spread["min"], digits), cell(spread["max"], digits))
    return text


def markdown(rows, made=None):
    """The table, headed by the line saying how its runs were made; with a
    technique run more than once, first each figure's mean and spread per
    technique, then every run."""
    lines = ["Runs: %s." % provenance.text(made), ""]
    repeated = spreads(rows)
    if any(g["runs"] > 1 for g in repeated.values()):
        lines += ["Mean ± standard deviation over the runs (lowest–highest):", "",
                  "| " + " | ".join(["technique (runs)"] + [title for _, title, _ in COLUMNS[1:]]) + " |",
                  "|" + "|".join("---" for _ in COLUMNS) + "|"]
        for technique, g in repeated.items():
            lines.append("| " + " | ".join(["%s (%d)" % (technique, g["runs"])] +
                                           [spread_cell(g[k], d) for k, _, d in COLUMNS[1:]]) + " |")
        lines += ["", "Each run:", ""]
    lines += ["| " + " | ".join(title for _, title, _ in COLUMNS) + " |",
              "|" + "|".join("---" for _ in COLUMNS) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(cell(r[k], d) for k, _, d in COLUMNS) + " |")
    return "\n".join(lines) + "\n"


def write_plot(path, summaries, made=None):
    fig, axes = plt.subplots(4, 1, figsize=(9, 11), sharex=True)
    counts = {}
    for technique, _ in summaries:
        counts[technique] = counts.get(technique, 0) + 1
    seen = set()
    for technique, summary in summaries:
        series = summary["imbalance"]["series"]
        loads = summary["highest_load_series"]
        colour = COLOURS.get(technique)
        # Repeated runs of a technique share its colour and one legend entry.
        label = None if technique in seen else (
            technique if counts[technique] == 1 else "%s (%d runs)" % (technique, counts[technique]))
        seen.add(technique)
        alpha = 1.0 if counts[technique] == 1 else 0.6
        ticks = summary.get("lowest_ticks_series", [])
        axes[0].plot([s["t"] for s in loads], [s["load"] for s in loads], label=label, color=colour,
                     drawstyle="steps-post", alpha=alpha)
        axes[1].plot([s["t"] for s in ticks], [s["tps"] for s in ticks], label=label, color=colour,
                     drawstyle="steps-post", alpha=alpha)
        axes[2].plot([s["t"] for s in series], [s["max_players"] for s in series], label=label,
                     color=colour, drawstyle="steps-post", alpha=alpha)
        axes[3].plot([s["t"] for s in series], [s["ratio"] for s in series], label=label, color=colour,
                     drawstyle="steps-post", alpha=alpha)
    borders = sorted({s.get("server_figures", {}).get("border") for _, s in summaries} - {None})
    for border in borders:
        axes[0].axhline(border, color="tab:red", linestyle="--", linewidth=0.8)
        axes[0].text(0.0, border, " overloaded above %g" % border, transform=axes[0].get_yaxis_transform(),
                     va="bottom", fontsize=7, color="tab:red")
    axes[1].axhline(29.0, color="0.4", linestyle=":", linewidth=0.8)
    axes[0].set_title("Load figure of the most loaded server (as it reports it)", fontsize=10, loc="left")
    axes[0].set_ylabel("load")
    axes[1].set_title("Ticks per second of the slowest server (dotted: 29)", fontsize=10, loc="left")
    axes[1].set_ylabel("ticks/s")
    axes[2].set_title("Players on the most loaded server", fontsize=10, loc="left")
    axes[2].set_ylabel("players")
    axes[3].set_title("Imbalance: max / mean players per running server", fontsize=10, loc="left")
    axes[3].set_ylabel("ratio")
    axes[3].set_xlabel("synced time (s since the coordinator started)")
    for ax in axes:
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout(rect=(0, 0.02, 1, 1))
    provenance.footer(fig, made)
    fig.savefig(path, dpi=90)
    plt.close(fig)


def copy_region_maps(runs, out):
    """The region maps of the first Tolvar run (else the first run), as its
    report drew them: an animation and a sheet of every map, copied into the
    comparison as <technique>-regions.gif and <technique>-regions.png.
    Returns the names copied."""
    chosen = next(((t, d) for t, d in runs if t == "tolvar"), runs[0] if runs else None)
    if chosen is None:
        return []
    technique, run_dir = chosen
    copied = []
    for name, target in (("regions.gif", "%s-regions.gif"), ("contact-sheet.png", "%s-regions.png")):
        source = os.path.join(run_dir, "report", name)
        if os.path.exists(source):
            shutil.copyfile(source, os.path.join(out, target % technique))
            copied.append(target % technique)
    return copied


def compare(runs, out):
    """Comparison of [(technique, run folder)] written into `out`; returns the rows."""
    os.makedirs(out, exist_ok=True)
    summaries = []
    for technique, run_dir in runs:
        report.make_report(run_dir)
        with open(os.path.join(run_dir, "report", "summary.json")) as f:
            summaries.append((technique, json.load(f)))
    rows = [row_of(t, s) for t, s in summaries]
    made = provenance.combine([s.get("provenance") for _, s in summaries])
    write_plot(os.path.join(out, "compare.png"), summaries, made)
    maps = copy_region_maps(runs, out)
    table = markdown(rows, made)
    with open(os.path.join(out, "compare.md"), "w") as f:
        f.write(table)
    repeated = spreads(rows)
    with open(os.path.join(out, "compare.json"), "w") as f:
        json.dump({"runs": [{"technique": t, "folder": os.path.abspath(d), "provenance": s.get("provenance")}
                            for (t, d), (_, s) in zip(runs, summaries)],
                   "provenance": made, "rows": rows, "spread": repeated}, f, indent=1)
    e = html.escape
    page = ["<!DOCTYPE html><html><head><meta charset='utf-8'><title>Comparison</title><style>"
            "body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}"
            "td,th{border:1px solid #bbb;padding:3px 8px}img{max-width:100%}caption{caption-side:top;"
            "text-align:left;font-size:12px;color:#555;padding:2px 0}</style></head><body>",
            "<h1>Split techniques compared</h1>"]
    if any(g["runs"] > 1 for g in repeated.values()):
        page.append("<h2>Mean ± standard deviation over the runs (lowest–highest)</h2><table><caption>%s</caption>"
                    "<tr>" % e(provenance.text(made)) + "".join(
                        "<th>%s</th>" % e(title) for title in ["technique (runs)"] +
                        [title for _, title, _ in COLUMNS[1:]]) + "</tr>")
        for technique, g in repeated.items():
            page.append("<tr>" + "".join("<td>%s</td>" % e(text) for text in ["%s (%d)" % (technique, g["runs"])] +
                                         [spread_cell(g[k], d) for k, _, d in COLUMNS[1:]]) + "</tr>")
        page.append("</table><h2>Each run</h2>")
    page.append("<table><caption>%s</caption><tr>" % e(provenance.text(made)) +
                "".join("<th>%s</th>" % e(title) for _, title, _ in COLUMNS) + "</tr>")
    for r in rows:
        page.append("<tr>" + "".join("<td>%s</td>" % e(cell(r[k], d)) for k, _, d in COLUMNS) + "</tr>")
    page.append("</table><p><img src='compare.png' alt='comparison over time'></p>")
    page += ["<p><img src='%s' alt='region maps'></p>" % e(name) for name in maps]
    page.append("<ul>")
    for technique, run_dir in runs:
        page.append("<li><a href='%s'>%s: report of %s</a></li>" % (
            e(os.path.relpath(os.path.join(run_dir, "report", "report.html"), out)), e(technique), e(run_dir)))
    page.append("</ul></body></html>\n")
    with open(os.path.join(out, "compare.html"), "w") as f:
        f.write("\n".join(page))
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description="Runs a scenario with Matrix, Tolvar and no splitting, and "
                                                 "compares them.")
    parser.add_argument("--scenario", default=os.path.join(ROOT, "scenarios", "hotspot.toml"))
    parser.add_argument("--techniques", default="matrix,tolvar,none",
                        help="comma-separated, of matrix, tolvar, none (default all three)")
    parser.add_argument("--duration", type=float)
    parser.add_argument("--players", type=int)
    parser.add_argument("--servers", type=int)
    parser.add_argument("--seed", type=int, help="the players' seed (default: the scenario's)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of each technique (default 1); more give each figure's mean and spread")
    parser.add_argument("--build-dir", default=os.environ.get("VELTRA_BUILD_DIR", os.path.join(ROOT, "build")))
    parser.add_argument("--out", help="folder of the comparison (default runs/compare-<time>)")
    parser.add_argument("--runs", nargs="+", metavar="TECHNIQUE=FOLDER",
                        help="compare these run folders instead of running")
    args = parser.parse_args(argv)
    out = os.path.abspath(args.out or os.path.join(ROOT, "runs", "compare-" +
                                                   datetime.datetime.now().strftime("%Y%m%d-%H%M%S")))
    if args.runs:
        runs = []
        for item in args.runs:
            if "=" not in item:
                parser.error("--runs takes TECHNIQUE=FOLDER, not %r" % item)
            technique, folder = item.split("=", 1)
            runs.append((technique, os.path.abspath(folder)))
    else:
        techniques = [t.strip() for t in args.techniques.split(",") if t.strip()]
        for t in techniques:
            if t not in ("matrix", "tolvar", "none"):
                parser.error("unknown technique %r" % t)
        if args.repeat < 1:
            parser.error("--repeat needs at least 1 run")
        # Repeats take turns (matrix, tolvar, none, matrix, ...) so that a
        # change in the machine's load spreads over every technique alike.
        runs = [(t, os.path.join(out, t if args.repeat == 1 else "%s-%d" % (t, k + 1)))
                for k in range(args.repeat) for t in techniques]
        os.makedirs(out, exist_ok=True)
        for technique, run_dir in runs:
            run_technique(technique, run_dir, args)
    try:
        compare(runs, out)
    except report.ReportError as e:
        print("compare: %s" % e, file=sys.stderr)
        return 1
    with open(os.path.join(out, "compare.md")) as f:
        sys.stdout.write(f.read())
    print("compare: %s" % os.path.join(out, "compare.html"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
