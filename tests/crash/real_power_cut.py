"""The power-loss harness on a real kernel: user-mode Linux (linux.uml) boots with the host's root
through hostfs and a fresh file-system image as its disk, runs the power-loss harness's writer
(power_test.run_writer) on that disk, and the host kills the whole machine at a random instant or
just after the n-th returned flush. What the guest's kernel had sent to its disk is in the image,
its page cache is gone. A copy of the image then boots again (a new boot identifier, checked),
the file system replays its journal, and power_test.check_disk checks the store against the
writer's log, read-only first in some runs (a reader that starts before any writer), then
writable.

The writer's log lives on hostfs, whose writes reach the host's file at once, so it holds every
line up to the cut; the host counts the returned flushes in it to aim. The guest's PID 1 is
uml_init.sh; uml_fp_state.c is preloaded into linux.uml so that it runs on hosts whose XSAVE area
is larger than the kernel's buffer.

    python tests/crash/real_power_cut.py [--fs ext4|xfs|btrfs] [--runs N] [--seed S] [--dir D] [--keep]
    python tests/crash/real_power_cut.py --replay RUN_DIR [--read-only-first]

Without --fs the runs take ext4, xfs and btrfs in turn. A run's failures are counted by kind:
check_disk's categories (unopenable: the store, a dataset or a group does not open; lost: a
flushed record is gone; wrong: a read never written or already replaced; disagree: the journal
and the journalled dataset; skipped; failed: a call raised), prefixed "read-only" for the
read-only check, and the machine's own: the check saw the writer's boot, the file system does
not mount, a checker died or hung. A failing run's directory is kept: the image as the cut left
it, the log and a note of how to replay it (--replay boots a copy of that image with the checker
again). Exit status 0 when every run passed.
"""

import argparse
import collections
import ctypes
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import power_test  # noqa: E402

INIT = os.path.join(HERE, "uml_init.sh")
FP_STATE_SOURCE = os.path.join(HERE, "uml_fp_state.c")
FP_STATE_LIBRARY = os.path.join(ROOT, "build", "crash-uml", "uml_fp_state.so")
MKFS = {
    "ext4": ["mkfs.ext4", "-q", "-F"],
    "xfs": ["mkfs.xfs", "-q", "-f"],
    "btrfs": ["mkfs.btrfs", "-q", "-f"],
}
IMAGE_SIZE = 1 << 30  # sparse; xfs wants 300 MB at least
GUEST_MEMORY = "384M"
START_TIMEOUT = 120  # seconds from the boot to the writer's first line
LONGEST_WRITE = 20  # seconds of workload before a cut aimed at a flush that never came
CHECK_TIMEOUT = 900
FLUSH_AIM = 0.5  # of the runs: cut just after the n-th returned flush
RANDOM_CUT = (0.1, 8.0)  # seconds into the workload, for the others
READ_ONLY_FIRST = 0.5  # of the runs
PR_SET_CHILD_SUBREAPER = 36


# --- the guest ---------------------------------------------------------------------------------


def run_paths(run_dir):
    return os.path.join(run_dir, "mnt"), os.path.join(run_dir, "log")


def boot_ids(run_dir):
    """role -> the boot identifiers its boots wrote, in order."""
    ids = collections.defaultdict(list)
    path = os.path.join(run_dir, "events")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[0] == "boot":
                    ids[parts[1]].append(parts[2])
    return ids


def guest_write(run_dir):
    with open(os.path.join(run_dir, "params.json")) as f:
        params = json.load(f)
    mnt, log_path = run_paths(run_dir)
    power_test.run_writer(os.path.join(mnt, "data"), log_path, params["seed"], params["run"])


def guest_check(run_dir, mode):
    mnt, log_path = run_paths(run_dir)
    writer_boot = boot_ids(run_dir)["write"][-1]
    found = power_test.check_disk(mnt, log_path, writer_boot, read_only=mode == "read-only")
    with open(os.path.join(run_dir, f"check-{mode}.json"), "w") as f:
        json.dump({"counts": found.counts, "first": found.first, "records": found.records,
                   "journal": found.journal}, f)


# --- the host: one machine ---------------------------------------------------------------------


def fp_state_library():
    """The preloaded fix of linux.uml's register writes, built when missing or older than its source."""
    if (os.path.exists(FP_STATE_LIBRARY)
            and os.path.getmtime(FP_STATE_LIBRARY) >= os.path.getmtime(FP_STATE_SOURCE)):
        return FP_STATE_LIBRARY
    os.makedirs(os.path.dirname(FP_STATE_LIBRARY), exist_ok=True)
    partial = f"{FP_STATE_LIBRARY}.{os.getpid()}"
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-Wall", "-Wextra", "-Werror", "-o", partial,
                    FP_STATE_SOURCE, "-ldl"], check=True)
    os.replace(partial, FP_STATE_LIBRARY)
    return FP_STATE_LIBRARY


def process_table():
    """pid -> (state, parent, process group) of every process on the host."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue  # gone meanwhile
        table[int(name)] = (fields[0], int(fields[1]), int(fields[2]))
    return table


def machine_processes(leader):
    """Every live process of the machine: its process group and every descendant of the leader."""
    table = process_table()
    found = {pid for pid, (_, _, group) in table.items() if group == leader}
    if leader in table:
        found.add(leader)
    grew = True
    while grew:
        children = {pid for pid, (_, parent, _) in table.items() if parent in found} - found
        found |= children
        grew = bool(children)
    return {pid for pid in found if table.get(pid, ("Z",))[0] not in ("Z", "X")}


class Machine:
    """One boot of the user-mode kernel, in a process group of its own."""

    def __init__(self, run_dir, image, fs, role, console, **words):
        uml_dir = os.path.join(run_dir, "uml")
        os.makedirs(uml_dir, exist_ok=True)
        words = dict(QV_DIR=run_dir, QV_FS=fs, QV_ROLE=role, QV_PYTHON=sys.executable,
                     QV_HARNESS=os.path.abspath(__file__), **words)
        if os.environ.get("QUELVANE_HOOKS_DIR"):
            words["QUELVANE_HOOKS_DIR"] = os.environ["QUELVANE_HOOKS_DIR"]
        command = ["linux.uml", f"mem={GUEST_MEMORY}", f"ubd0={image}", "root=/dev/root", "rootfstype=hostfs",
                   "rootflags=/", "rw", f"init={INIT}", f"uml_dir={uml_dir}", "con=null", "con0=null,fd:1"]
        command += [f"{k}={v}" for k, v in words.items()]
        self.console = open(console, "wb")
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.console,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     env=dict(os.environ, LD_PRELOAD=fp_state_library()))

    def running(self):
        return self.proc.poll() is None

    def cut(self):
        """SIGKILL to every process of the machine, then a wait until none runs: no write to the
        image can follow."""
        deadline = time.monotonic() + 60
        seen = set()
        while True:
            victims = machine_processes(self.proc.pid)
            if not victims:
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"machine processes {sorted(victims)} outlive SIGKILL")
            seen |= victims
            for pid in victims:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.001)
        self.proc.wait()
        for pid in seen - {self.proc.pid}:
            try:
                os.waitpid(pid, os.WNOHANG)  # ours when the kernel's death handed it to us
            except ChildProcessError:
                pass
        self.close()

    def wait(self, timeout):
        """True when the machine powered off by itself within timeout; cut otherwise."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.cut()
            return False
        self.cut()  # its helpers, if any outlived it
        return True

    def close(self):
        if not self.console.closed:
            self.console.close()


class LogWatch:
    """The writer's log as it grows: its whole lines and the flushes that returned."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.lines = 0
        self.flushes = 0
        self.last = ""

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        self.offset += len(data)
        *whole, self.partial = (self.partial + data).split(b"\n")
        for line in whole:
            self.lines += 1
            self.last = line.decode(errors="replace")
            if line[:2] in (b"f ", b"F "):
                self.flushes += 1


def tail(path, n=2000):
    try:
        with open(path, "rb") as f:
            return f.read()[-n:].decode(errors="replace")
    except OSError:
        return "(none)"


def check_boot(run_dir, image, fs, read_only_first, timings):
    """Boots a copy of the image with the checker; the findings by kind and a few details."""
    kinds, details = collections.Counter(), []
    check_image = os.path.join(run_dir, "check.img")
    start = time.monotonic()
    subprocess.run(["cp", "--sparse=always", image, check_image], check=True)
    timings["copy"] = time.monotonic() - start
    start = time.monotonic()
    machine = Machine(run_dir, check_image, fs, "check", os.path.join(run_dir, "console-check.txt"),
                      QV_READ_ONLY_FIRST=int(read_only_first))
    if not machine.wait(CHECK_TIMEOUT):
        kinds["check hung"] += 1
        details.append(f"the checking machine ran {CHECK_TIMEOUT} s; events: {tail(os.path.join(run_dir, 'events'))}")
    timings["check"] = time.monotonic() - start
    os.remove(check_image)
    with open(os.path.join(run_dir, "events")) as f:
        events = f.read()
    if "mount failed check" in events:
        kinds["file system does not mount"] += 1
        details.append(f"mount: {tail(os.path.join(run_dir, 'mount-check.err'))}")
        return kinds, details
    ids = boot_ids(run_dir)
    if not ids["check"] or not ids["write"] or ids["check"][-1] in ids["write"]:
        kinds["no new boot identifier"] += 1
        details.append(f"boots: {dict(ids)}")
    for mode in (["read-only"] if read_only_first else []) + ["writable"]:
        try:
            with open(os.path.join(run_dir, f"check-{mode}.json")) as f:
                result = json.load(f)
        except (OSError, ValueError):
            kinds[f"{mode} checker died"] += 1
            details.append(f"{mode} checker: {tail(os.path.join(run_dir, f'guest-{mode}.out'))}")
            continue
        prefix = "read-only " if mode == "read-only" else ""
        for category, n in result["counts"].items():
            if n:
                kinds[prefix + category] += n
        details += [prefix + line for line in result["first"]]
        timings[f"{mode} records"] = result["records"]
    return kinds, details


# --- the host: one run -------------------------------------------------------------------------


def one_run(work, fs, seed, run, keep):
    """mkfs, the writer's boot, the cut, the checking boot; the run's summary."""
    rng = random.Random(f"real-{seed}-{run}")
    run_dir = os.path.join(work, f"{fs}-{run:04d}")
    os.makedirs(os.path.join(run_dir, "mnt"))
    image = os.path.join(run_dir, "disk.img")
    read_only_first = rng.random() < READ_ONLY_FIRST
    aim = {"flush": rng.randrange(1, 30), "after": rng.uniform(0, 0.003)} if rng.random() < FLUSH_AIM \
        else {"at": rng.uniform(*RANDOM_CUT)}
    with open(os.path.join(run_dir, "params.json"), "w") as f:
        json.dump({"seed": seed, "run": run, "fs": fs, "read_only_first": read_only_first, "aim": aim}, f)
    timings = {}
    cycle = time.monotonic()
    with open(image, "wb") as f:
        f.truncate(IMAGE_SIZE)
    subprocess.run(MKFS[fs] + [image], check=True, stdout=subprocess.DEVNULL)
    timings["mkfs"] = time.monotonic() - cycle

    start = time.monotonic()
    machine = Machine(run_dir, image, fs, "write", os.path.join(run_dir, "console-write.txt"))
    log = LogWatch(run_paths(run_dir)[1])
    while log.lines == 0 and machine.running() and time.monotonic() - start < START_TIMEOUT:
        time.sleep(0.005)
        log.poll()
    if log.lines == 0:
        machine.cut()
        raise RuntimeError(f"the guest's writer never started ({fs}, run {run}): "
                           f"{tail(os.path.join(run_dir, 'guest-write.out'))} {tail(os.path.join(run_dir, 'events'))}"
                           f" console: {tail(os.path.join(run_dir, 'console-write.txt'), 600)}")
    timings["boot"] = time.monotonic() - start
    writing = time.monotonic()
    while machine.running():
        now = time.monotonic() - writing
        if "at" in aim and now >= aim["at"]:
            break
        if "flush" in aim and (log.flushes >= aim["flush"] or now >= LONGEST_WRITE):
            time.sleep(aim["after"])
            break
        time.sleep(0.0005)
        log.poll()
    ended = not machine.running()
    machine.cut()
    log.poll()
    timings["write"] = time.monotonic() - writing
    cut = {"seconds": round(timings["write"], 3), "lines": log.lines, "flushes": log.flushes, "last": log.last}

    kinds, details = collections.Counter(), []
    if ended:
        kinds["writer ended"] += 1
        details.append(tail(os.path.join(run_dir, "guest-write.out")))
    else:
        kinds, details = check_boot(run_dir, image, fs, read_only_first, timings)
    timings["cycle"] = time.monotonic() - cycle
    failed = bool(kinds)
    if failed:
        with open(os.path.join(run_dir, "replay.txt"), "w") as f:
            f.write(f"disk.img is the disk as the cut left it ({fs}); the log is the writer's.\n"
                    f"Check a copy of it again (the image itself is not touched):\n"
                    f"  scripts/crash-test --real-power-cut --replay {run_dir}"
                    f"{' --read-only-first' if read_only_first else ''}\n")
    elif not keep:
        shutil.rmtree(run_dir)
    return {"fs": fs, "run": run, "aim": aim, "read_only_first": read_only_first, "cut": cut,
            "kinds": dict(kinds), "details": details, "timings": {k: round(v, 3) for k, v in timings.items()},
            "dir": run_dir if failed or keep else None}


def replay(run_dir, read_only_first):
    with open(os.path.join(run_dir, "params.json")) as f:
        fs = json.load(f)["fs"]
    for name in os.listdir(run_dir):
        if name.startswith("check-") and name.endswith(".json"):
            os.remove(os.path.join(run_dir, name))
    kinds, details = check_boot(run_dir, os.path.join(run_dir, "disk.img"), fs, read_only_first, {})
    print(f"replay of {run_dir}: " + (", ".join(f"{n} {k}" for k, n in sorted(kinds.items())) or "no failure"))
    for line in details:
        print(f"  {line}")
    return 1 if kinds else 0


def summary(results, took):
    by_fs = collections.defaultdict(list)
    for r in results:
        by_fs[r["fs"]].append(r)
    for fs, runs in sorted(by_fs.items()):
        kinds = collections.Counter()
        for r in runs:
            kinds.update(r["kinds"])
        aimed = sum(1 for r in runs if "flush" in r["aim"])
        read_only = sum(1 for r in runs if r["read_only_first"])
        failed = sum(1 for r in runs if r["kinds"])
        print(f"{fs}: {len(runs)} cuts ({aimed} just after a flush returned, {read_only} checked read-only first); "
              f"{failed} failed; " + (", ".join(f"{n} {k}" for k, n in sorted(kinds.items())) or "no failure"))
    cycles = [r["timings"] for r in results if "check" in r["timings"]]
    if cycles:
        mean = {k: sum(t[k] for t in cycles) / len(cycles) for k in ("mkfs", "boot", "write", "copy", "check", "cycle")}
        print("one cut-and-check cycle, mean of {}: {:.1f} s (mkfs {:.2f}, boot to the first line {:.2f}, "
              "workload {:.2f}, copy {:.2f}, checking boot {:.2f})".format(len(cycles), *(
                  mean[k] for k in ("cycle", "mkfs", "boot", "write", "copy", "check"))))
    print(f"real power cut: {len(results)} cuts in {took:.0f} s")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--fs", choices=sorted(MKFS), default=None, help="default: ext4, xfs and btrfs in turn")
    p.add_argument("--runs", type=int, default=30, help="cuts")
    p.add_argument("--seed", default=None)
    p.add_argument("--dir", default=None, help="work directory")
    p.add_argument("--keep", action="store_true", help="keep every run's directory, not only the failing ones")
    p.add_argument("--replay", metavar="RUN_DIR", help="check a kept run's disk again")
    p.add_argument("--read-only-first", action="store_true", help="with --replay: a read-only check first")
    args = p.parse_args(argv)
    # Orphans of a killed machine come to this process, which reaps them.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    if args.replay:
        return replay(os.path.abspath(args.replay), args.read_only_first)
    seed = args.seed if args.seed is not None else str(random.randrange(1 << 32))
    work = os.path.abspath(args.dir or tempfile.mkdtemp(prefix="quelvane-real-power-"))
    os.makedirs(work, exist_ok=True)
    file_systems = [args.fs] if args.fs else sorted(MKFS)
    results = []
    start = time.monotonic()
    with open(os.path.join(work, "runs.jsonl"), "a") as record:
        for run in range(args.runs):
            fs = file_systems[run % len(file_systems)]
            try:
                r = one_run(work, fs, seed, run, args.keep)
            except Exception as e:  # noqa: BLE001 - a fault of the harness or the machine, with its seed
                print(f"real power cut STOPPED at run {run} ({fs}), seed {seed}: {type(e).__name__}: {e}")
                print(f"work directory kept in {work}")
                return 1
            results.append(r)
            record.write(json.dumps(r) + "\n")
            record.flush()
            where = f"after flush {r['aim']['flush']}" if "flush" in r["aim"] else "at random"
            state = ", ".join(f"{n} {k}" for k, n in sorted(r["kinds"].items())) or "ok"
            print(f"{fs} run {run}: cut {where}, {r['cut']['seconds']} s and {r['cut']['lines']} log lines "
                  f"into the workload{', read-only first' if r['read_only_first'] else ''}: {state}", flush=True)
            for line in r["details"][:6]:
                print(f"    {line}")
            if r["dir"] and r["kinds"]:
                print(f"    kept: {r['dir']} (replay.txt)")
    summary(results, time.monotonic() - start)
    failed = any(r["kinds"] for r in results)
    if not failed and not args.keep and args.dir is None:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"work directory: {work}")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--guest-write":
        guest_write(sys.argv[2])
    elif len(sys.argv) > 3 and sys.argv[1] == "--guest-check":
        guest_check(sys.argv[2], sys.argv[3])
    else:
        sys.exit(main())
