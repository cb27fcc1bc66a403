#!/usr/bin/env python3
"""Instruction counts of boardsim runs under valgrind --tool=callgrind.

Instruction counts do not move with the machine's load, so one run of each
board is enough and a second run gives the same figures (a few hundred
instructions apart at most).

For each benchmark board (made by psd_bench_boards) and the built-in default
board it reports the run's total and its parts, from the callgrind profile:

  driver     instructions executed in the driver image's own code (its self
             cost; the simulator's work it asks for is counted apart)
  decode     the picture decoders' protocol entry points (Decode, Blend)
  blt        the graphics output's Blt: framebuffer writes and read-backs
  pool       the simulated pool (Allocate, Free: bookkeeping and fill patterns)
  getimage   the logo provider's GetImage (a pool copy of the picture file)
  png        writing the screenshots
  show       ShowBootLogo, everything it causes included
  anim       the animation decoder's StepAnimation/DrawFrame (drawing included)

and the lower bounds measured in the same way: one write of a screen's raw
RGB bytes to a file, and the decoders' own count in the run.

With --vector-copies, glibc is told (GLIBC_TUNABLES) to copy and fill
large blocks with vector loops instead of "rep movsb"/"rep stosb": callgrind
counts one instruction per byte for those, which makes a 33 MB fill look as
dear as decoding a picture, though it takes a few milliseconds.

Usage: bench/callgrind.py [--build DIR] [--out DIR] [--json FILE] [--wall N] [--vector-copies]
"""
import argparse
import collections
import json
import os
import re
import statistics
import subprocess
import sys
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_profile(path):
    """Self and inclusive instruction counts per (object, function)."""
    names = {"ob": {}, "fn": {}}
    self_cost = collections.Counter()
    call_cost = collections.Counter()
    pair_cost = collections.Counter()  # (caller, callee) function names: the calls' inclusive cost
    total = 0
    ob = fn = callee = None
    in_call = False

    def name(kind, text):
        m = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), text)

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            head = line[:4]
            if line.startswith("ob="):
                ob = name("ob", line[3:])
            elif line.startswith("fn="):
                fn = name("fn", line[3:])
            elif line.startswith("cob="):
                name("ob", line[4:])
            elif line.startswith("cfn="):
                callee = name("fn", line[4:])
            elif line.startswith("calls="):
                in_call = True
            elif line.startswith(("summary:", "totals:")):
                total = max(total, int(line.split()[1]))
            elif line[0].isdigit() or line[0] in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if in_call:
                    call_cost[(ob, fn)] += cost
                    pair_cost[(fn, callee)] += cost
                    in_call = False
                else:
                    self_cost[(ob, fn)] += cost
            elif "=" in head:
                pass  # fl=, fi=, fe=, cfi=, positions:, events: ...
    inclusive = collections.Counter()
    for key in set(self_cost) | set(call_cost):
        inclusive[key] = self_cost[key] + call_cost[key]
    return total, self_cost, inclusive, pair_cost


def pick(counter, pattern):
    rx = re.compile(pattern)
    return sum(v for (ob, fn), v in counter.items() if fn and rx.search(fn))


PARTS = {
    "decode": r"(^| )sim::PictureDecoders::Impl::(DecodeStill<|DecodeJpeg\(|DecodeTga\(|DecodeAnimation\(|Blend\()",
    "blt": r"^sim::\(anonymous namespace\)::(GopBlt|UgaBlt)\(",
    "pool": r"^sim::Pool::(Allocate|Free)\(",
    "getimage": r"^sim::LogoProviderThunks::GetImage\(",
    "png": r"^sim::WritePng\(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&, unsigned int",
    "show": r"^ShowBootLogo\(void\*\)$",
    "anim": r"^sim::PictureDecoders::Impl::(StepAnimation|DrawFrame)\(",
    "entry": r"^_ModuleEntryPoint$",
    "steps": r"^boardsim::StepRunner::RunAll\(",
}


VECTOR_COPIES = "glibc.cpu.x86_rep_stosb_threshold=0xffffffffffff:glibc.cpu.x86_rep_movsb_threshold=0xffffffffffff"
ENV = dict(os.environ)


def profile(cmd, out_file):
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file] + cmd,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
    total, self_cost, inclusive, pairs = parse_profile(out_file)
    figures = {"total": total}
    for part, rx in PARTS.items():
        figures[part] = pick(inclusive, rx)
    # the pool's work that the decoders ask for (their bitmaps), inside "decode"
    figures["pool_in_decode"] = sum(v for (caller, callee), v in pairs.items()
                                    if caller and callee and "sim::PictureDecoders::Impl::" in caller
                                    and re.search(PARTS["pool"], callee))
    figures["driver"] = sum(v for (ob, fn), v in self_cost.items() if ob and re.search(r"psdriver[^/]*\.so$", ob))
    # the time-stamp calibration's one-millisecond wait (inlined into its constructor)
    figures["calibration_wait"] = pick(self_cost, r"^(MeasureTscFrequency|TscFrequencyInit)\(")
    return figures


def wall(cmd, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(top, "build"))
    ap.add_argument("--out", default="/tmp/psd-bench")
    ap.add_argument("--json", help="also write the figures here")
    ap.add_argument("--wall", type=int, default=5, help="wall-clock runs of each board (median)")
    ap.add_argument("--vector-copies", action="store_true", help="large copies and fills without rep movsb/stosb")
    args = ap.parse_args()
    if args.vector_copies:
        ENV["GLIBC_TUNABLES"] = VECTOR_COPIES
    boardsim = os.path.join(args.build, "tools/boardsim/boardsim")
    maker = os.path.join(args.build, "bench/psd_bench_boards")
    boards = os.path.join(args.out, "boards")
    os.makedirs(boards, exist_ok=True)
    subprocess.run([maker, boards], check=True)

    runs = [
        ("default board", [], (1024, 768)),
        ("entry only", [os.path.join(boards, "entry-only.toml")], None),
        ("1080p BMP", [os.path.join(boards, "logo-1080-bmp.toml")], (1920, 1080)),
        ("4K BMP", [os.path.join(boards, "logo-2160-bmp.toml")], (3840, 2160)),
        ("1080p PNG", [os.path.join(boards, "logo-1080-png.toml")], (1920, 1080)),
        ("4K PNG", [os.path.join(boards, "logo-2160-png.toml")], (3840, 2160)),
        ("4K TGA, transparent", [os.path.join(boards, "logo-2160-tga.toml")], (3840, 2160)),
        ("4K BMP + 30-frame animation, per-step screenshots",
         ["--screenshot-every-step", os.path.join(boards, "logo-2160-anim.toml")], (3840, 2160)),
        ("SetConsoleModeForDisplay, 100 graphics and 100 text modes",
         [os.path.join(boards, "modes-100.toml")], None),
        ("hook dispatch, 1,000 hooks", [os.path.join(boards, "hooks-1000.toml")], None),
        ("composite of 1 logo", [os.path.join(boards, "composite-1.toml")], None),
        ("composite of 8 logos", [os.path.join(boards, "composite-8.toml")], None),
        ("composite of 64 logos", [os.path.join(boards, "composite-64.toml")], None),
    ]
    raw_cost = {}
    results = []
    for label, board_args, screen in runs:
        out = os.path.join(args.out, re.sub(r"[^a-z0-9]+", "-", label.lower()).strip("-"))
        cmd = [boardsim, "-q", "-o", out] + board_args
        figures = profile(cmd, out + ".callgrind")
        figures["label"] = label
        figures["wall_ms"] = wall(cmd, args.wall) * 1000 if args.wall else None
        if screen and screen not in raw_cost:
            raw_file = os.path.join(args.out, "raw-%dx%d.rgb" % screen)
            prof = os.path.join(args.out, "raw-%dx%d.callgrind" % screen)
            subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + prof,
                            maker, "--write-raw", str(screen[0]), str(screen[1]), raw_file],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
            _, _, inclusive, _ = parse_profile(prof)
            raw_cost[screen] = pick(inclusive, r"WriteRawPixels\(")
            os.remove(raw_file)
        figures["raw_write"] = raw_cost.get(screen, 0) if screen else 0
        results.append(figures)
        print(json.dumps(figures), file=sys.stderr)

    def g(n):
        return f"{n / 1e6:,.2f} M"

    print("| Run | Total | ShowBootLogo | decode | Blt | pool | GetImage | driver's own | PNG | raw write | wall |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in results:
        print(f"| {r['label']} | {g(r['total'])} | {g(r['show'])} | {g(r['decode'])} | {g(r['blt'])} | "
              f"{g(r['pool'])} | {g(r['getimage'])} | {g(r['driver'])} | {g(r['png'])} | {g(r['raw_write'])} | "
              + (f"{r['wall_ms']:.1f} ms |" if r["wall_ms"] is not None else "|"))
    print()
    for r in results:
        if r["show"]:
            # both sides without the pool's work
            bound = r["decode"] - r["pool_in_decode"] + r["blt"] if "animation" not in r["label"] else None
            shown = r["show"] - r["pool"]
            line = f"{r['label']}: ShowBootLogo less pool {g(shown)}"
            if bound:
                line += f" = {shown / bound:.3f} x (decode + Blt, less pool = {g(bound)})"
            line += f"; driver's own {100.0 * r['driver'] / r['total']:.4f} % of the run"
            line += f"; PNG {100.0 * r['png'] / r['total']:.1f} % of the run"
            run_bound = r["decode"] + r["raw_write"]
            line += f"; run {r['total'] / run_bound:.3f} x (decode + raw write = {g(run_bound)})"
            print(line)
        if r["entry"]:
            print(f"{r['label']}: _ModuleEntryPoint {g(r['entry'])} with the simulator's work; driver's own "
                  f"{r['driver']:,} instructions, of which the calibration wait {r['calibration_wait']:,}, "
                  f"so {r['driver'] - r['calibration_wait']:,} without it")
    entry_driver = next(r["driver"] for r in results if r["label"] == "entry only")
    for r in results:
        if r["label"].startswith("SetConsoleModeForDisplay"):
            own = r["driver"] - entry_driver
            print(f"{r['label']}: the step {g(r['steps'])} with the simulated consoles' work; driver's own beyond "
                  f"entry {own:,} instructions")
        if r["label"].startswith("hook dispatch"):
            own = r["driver"] - entry_driver
            print(f"{r['label']}: the step {g(r['steps'])} with the hooks' own recording; driver's own beyond entry "
                  f"{own:,} instructions, {own / 1000:.1f} a hook")
        m = re.match(r"composite of (\d+) logo", r["label"])
        if m:
            moved = int(m.group(1)) * 64 * 64 * 4
            own = r["driver"] - entry_driver
            print(f"{r['label']}: the step {g(r['steps'])}, decode {g(r['decode'])}, Blt {g(r['blt'])}; "
                  f"driver's own beyond entry {own:,} instructions, {own / moved:.2f} a byte of the "
                  f"{moved:,} bytes of logo pixels it places")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
