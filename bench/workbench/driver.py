#!/usr/bin/env python3
"""The workbench measured in a real terminal (tmux), each figure against a
peer; bench/workbench/run starts it and owns the work directory.

  driver.py <bin-dir> <work-dir>

The package is built through the tools' stand-in: a generated screenplay of
2,000 scenes, 500 characters and 200 locations is parsed and ingested, and
analysis runs write 10,000 analysis files. Every program runs in a world of
its own (HOME, XDG_CONFIG_HOME, a short TMPDIR for sockets, a projects
directory, a PATH holding only the built tavik-vesk and tavik-tools).

Terminal timings come from one harness for every program: a tmux control
client notes when each chunk of the program's output arrives; a key is sent
through the same client, and its frame is the burst of output (ended by 40 ms
without output) after which the pane shows the key's answer (the selection
moved, the detail pane drawn whole, the list back; in the demo, the key
counted). The next key goes only once that frame is there, so a key is never
read as part of the one before it. A screen is found by asking tmux for the
pane's contents every 5 ms; its time is that of the first capture showing it.

Each figure is printed with the load average when its group of measurements
began; a group whose figure missed its target is measured once more, and the
figure counts as a miss only when it misses again. A run that stops early (a
screen that never comes, a program that ends) is a miss of the bench.
"""
import concurrent.futures
import json
import os
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

SCENES, CHARACTERS, LOCATIONS = 2000, 500, 200
WIDTH, HEIGHT = 140, 50
QUIET = 0.040  # a frame's output has ended after this long without more
KEY_DEADLINE = 10.0  # the longest wait for the frame that answers a key
KEYS = 100  # "j" presses, and enter/esc pairs halved
BOOT_RUNS = int(os.environ.get("BENCH_REPEAT", "3"))
READ_ONLY = {("parser", "query"), ("graph", "query"), ("bot", "query-analysis")}


class Failure(Exception):
    pass


def log(msg):
    print("bench: " + msg, file=sys.stderr, flush=True)


def now():
    return time.monotonic()


def run(argv, env=None, timeout=300, cwd=None):
    r = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    if r.returncode != 0:
        raise Failure("failed: %s\n%s%s" % (" ".join(argv), r.stdout.decode(errors="replace"),
                                              r.stderr.decode(errors="replace")))
    return r


# ---- processes of this run -------------------------------------------------

def processes_under(path):
    """pid -> argv of every process whose command line names `path`."""
    out = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        if any(path in a for a in argv):
            out[int(pid)] = argv
    return out


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failure("no resident size for pid %d" % pid)


# ---- worlds ------------------------------------------------------------------

class World:
    """A home, config, short TMPDIR, projects directory and search path of its
    own, with one package copied in."""

    def __init__(self, root, name, bin_dir, package_src):
        self.root = os.path.join(root, name)
        self.home = os.path.join(self.root, "h")
        self.config = os.path.join(self.home, ".config")
        self.tmp = os.path.join(self.root, "t")
        self.bin = os.path.join(self.root, "b")
        self.projects = os.path.join(self.root, "p")
        self.argv_log = os.path.join(self.root, "argv.log")
        for d in (self.home, os.path.join(self.config, "tavik-tui"), self.tmp, self.bin, self.projects):
            os.makedirs(d, exist_ok=True)
        for prog in ("tavik-vesk", "tavik-tools"):
            os.symlink(os.path.join(bin_dir, prog), os.path.join(self.bin, prog))
        with open(os.path.join(self.config, "tavik-tui", "config.json"), "w") as f:
            json.dump({"projects_dir": self.projects}, f)
        self.package = os.path.join(self.projects, os.path.basename(package_src))
        shutil.copytree(package_src, self.package, symlinks=True)

    def env_words(self, more=()):
        # The workbench's socket directory is made in the world too, not in
        # the runner's own runtime directory.
        return ["HOME=" + self.home, "XDG_CONFIG_HOME=" + self.config, "TMPDIR=" + self.tmp,
                "XDG_RUNTIME_DIR=" + self.tmp, "PATH=" + self.bin,
                "TAVIK_TOOLS_STANDIN_ARGV_LOG=" + self.argv_log] + list(more)

    def env(self, logged=True):
        """The world's variables; without the argument log when the bench
        asks the tools itself."""
        e = {"LANG": os.environ.get("LANG", "C.UTF-8")}
        for w in self.env_words() if logged else self.env_words()[:-1]:
            k, v = w.split("=", 1)
            e[k] = v
        return e

    def logged(self):
        """The argument lists the stand-in has logged so far."""
        try:
            with open(self.argv_log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def end_processes(self):
        """Kills what still runs in this world (tools a killed daemon left)."""
        for pid in processes_under(self.root):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


# ---- the terminal harness ----------------------------------------------------

class Terminal:
    """A tmux server of its own running one program, and a control client
    that timestamps the program's output."""

    def __init__(self, work, name, argv, width=WIDTH, height=HEIGHT):
        self.sock = os.path.join(work, name + ".tmux")
        self.tmux = ["tmux", "-S", self.sock, "-f", "/dev/null"]
        run(self.tmux + ["new-session", "-d", "-s", "b", "-x", str(width), "-y", str(height)] + argv,
            timeout=10)
        run(self.tmux + ["set-option", "-g", "window-size", "manual", ";",
                         "set-option", "-g", "remain-on-exit", "on"], timeout=10)
        self.pid = int(run(self.tmux + ["display-message", "-p", "-t", "b", "#{pane_pid}"],
                           timeout=10).stdout.decode().strip())
        self.outputs = []  # (time, bytes) of every %output notification
        self.firsts = []  # milliseconds from each timed key to its first output
        self.output_event = threading.Condition()
        self.replies = queue.Queue()
        self.client = subprocess.Popen(self.tmux + ["-C", "attach-session", "-t", "b"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self._reply(10)  # the attach itself
        self.command("refresh-client -C %dx%d" % (width, height))

    def _read(self):
        block = None
        for raw in self.client.stdout:
            t = now()
            line = raw.decode(errors="replace").rstrip("\n")
            if block is not None:
                if line.startswith("%end") or line.startswith("%error"):
                    self.replies.put((line.startswith("%end"), block))
                    block = None
                else:
                    block.append(line)
            elif line.startswith("%begin"):
                block = []
            elif line.startswith("%output"):
                with self.output_event:
                    self.outputs.append((t, len(raw)))
                    self.output_event.notify_all()
        self.replies.put((False, ["control client ended"]))

    def _reply(self, timeout):
        try:
            ok, lines = self.replies.get(timeout=timeout)
        except queue.Empty:
            raise Failure("tmux did not answer within %ds" % timeout)
        if not ok:
            raise Failure("tmux: " + "\n".join(lines))
        return lines

    def command(self, text, timeout=10):
        self.client.stdin.write((text + "\n").encode())
        self.client.stdin.flush()
        return self._reply(timeout)

    def send(self, key):
        """Sends one key; the time just before it left."""
        t = now()
        self.command("send-keys -t b " + key)
        return t

    def screen(self):
        return "\n".join(self.command("capture-pane -p -t b"))

    def last_output(self):
        with self.output_event:
            return self.outputs[-1][0] if self.outputs else None

    def wait_for(self, ready, what, timeout=30.0):
        """The time of the first capture of the pane (polled every 5 ms) that
        showed a screen for which `ready` holds."""
        deadline = now() + timeout
        while True:
            s = self.screen()
            if ready(s):
                return now()
            if now() > deadline:
                raise Failure("no %s within %.0fs; the screen:\n%s" % (what, timeout, s))
            time.sleep(0.005)

    def wait_text(self, text, timeout=30.0):
        return self.wait_for(lambda s: text in s, repr(text), timeout)

    def wait_words(self, text, timeout=30.0):
        return self.wait_for(lambda s: words(text) in words(s), repr(text), timeout)

    def quiet(self, span=0.3, timeout=10.0):
        """Waits until the program has written nothing for `span` seconds."""
        deadline = now() + timeout
        while now() < deadline:
            last = self.last_output()
            if last is None or now() - last >= span:
                return
            time.sleep(0.02)

    def frame_after(self, t0, deadline):
        """The end of the output burst that follows t0: the time of its last
        chunk, once QUIET has passed without more."""
        with self.output_event:
            first = None
            while first is None:
                for t, _ in reversed(self.outputs):
                    if t < t0:
                        break
                    first = t
                if first is None:
                    left = deadline - now()
                    if left <= 0:
                        raise Failure("no answering frame within %.0fs of a key" % KEY_DEADLINE)
                    self.output_event.wait(left)
            while True:
                last = self.outputs[-1][0]
                left = last + QUIET - now()
                if left <= 0 or now() > deadline:
                    return last
                self.output_event.wait(left)

    def key_frame(self, key, answered):
        """Milliseconds from sending `key` to the end of the burst of output
        after which the screen answers it (`answered(before, after)` holds
        for the screens before the key and after the burst). Bursts that do
        not answer it (a spinner, a loading step) are waited through; the
        next key is never sent before the answer, so no key is read as part
        of the one before it (an ESC followed within the terminal layer's
        wait by a letter reads as alt+letter)."""
        self.quiet(QUIET * 2, 2.0)
        before = self.screen()
        t0 = self.send(key)
        deadline = t0 + KEY_DEADLINE
        since = t0
        while True:
            end = self.frame_after(since, deadline)
            after = self.screen()
            with self.output_event:
                later = self.outputs[-1][0] > end
            if not later and answered(before, after):
                break
            if now() > deadline:
                raise Failure("the screen did not answer %r within %.0fs; the screen:\n%s"
                              % (key, KEY_DEADLINE, after))
            since = end + 1e-6
        with self.output_event:
            first = next(t for t, _ in self.outputs if t >= t0)
        self.firsts.append((first - t0) * 1000)
        return (end - t0) * 1000

    def key_frames(self, keys, answered):
        """Milliseconds from each key to the frame that answers it."""
        return [self.key_frame(key, answered(key)) for key in keys]

    def exited(self):
        return self.command("display-message -p -t b '#{pane_dead}'")[0].strip() == "1"

    def quit(self, key="q", timeout=20.0):
        self.send(key)
        deadline = now() + timeout
        while not self.exited():
            if now() > deadline:
                raise Failure("the program did not end after %s" % key)
            time.sleep(0.02)

    def close(self):
        try:
            if self.client.poll() is None:
                self.client.stdin.close()
        except OSError:
            pass
        subprocess.run(self.tmux + ["kill-server"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=10)
        try:
            self.client.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.client.kill()
            self.client.wait()


def words(text):
    return " ".join(text.split())


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, max(0, int(round(p / 100.0 * len(v) + 0.5)) - 1))]


# ---- the package -------------------------------------------------------------

def build_package(here, bin_dir, work):
    tools = os.path.join(bin_dir, "tavik-tools")
    fountain = os.path.join(work, "bench.fountain")
    pkg = os.path.join(work, "src", "Bench.zezi")
    run([sys.executable, os.path.join(here, "..", "gen_screenplay.py"), fountain,
         "--scenes", str(SCENES), "--characters", str(CHARACTERS), "--locations", str(LOCATIONS)])
    run([tools, "parser", "parse", "--output", pkg, fountain])
    run([tools, "graph", "ingest", pkg])
    # 3 x 2,700 + 3 x 500 + 2 x 200 = 10,000 analysis files, in eight runs.
    for op in ["analyze-screenplay"] * 3 + ["analyze-all-characters"] * 3 + ["analyze-all-locations"] * 2:
        run([tools, "bot", op, "--json", pkg], timeout=600)
    # Each run's directory also holds the stand-in's mark of its own runs,
    # which is no analysis.
    files = sum(len([f for f in fs if f != ".tavik-tools-standin-run"])
                for _, _, fs in os.walk(os.path.join(pkg, "metadata", "analysis")))
    counts = [len(json.load(open(os.path.join(pkg, "metadata", k + ".json")))[k])
              for k in ("scenes", "characters", "locations")]
    if counts != [SCENES, CHARACTERS, LOCATIONS] or files != 10000:
        raise Failure("generated %s entities and %d analysis files" % (counts, files))
    return pkg, files


WIDE_COLUMNS, WIDE_ROWS = 2000, 500  # the table of the planted 2 MB analysis


def build_wide_package(here, bin_dir, work):
    """A package of 20 scenes, analysed, whose first scene's stored analysis
    has for summary a Markdown table of 2,000 columns and 500 rows (2 MB):
    far below what the analysis index reads, far beyond what a pane shows."""
    tools = os.path.join(bin_dir, "tavik-tools")
    fountain = os.path.join(work, "wide.fountain")
    pkg = os.path.join(work, "wide-src", "Wide.zezi")
    run([sys.executable, os.path.join(here, "..", "gen_screenplay.py"), fountain,
         "--scenes", "20", "--characters", "6", "--locations", "4"])
    run([tools, "parser", "parse", "--output", pkg, fountain])
    run([tools, "graph", "ingest", pkg])
    run([tools, "bot", "analyze-screenplay", "--json", pkg], timeout=120)
    stored = [os.path.join(d, "scn_001.json")
              for d, _, fs in os.walk(os.path.join(pkg, "metadata", "analysis"))
              if "scn_001.json" in fs and os.path.basename(d) == "scene"]
    if len(stored) != 1:
        raise Failure("expected one stored analysis of scn_001, found %d" % len(stored))
    with open(stored[0]) as f:
        doc = json.load(f)
    # Cells differ along rows and columns, and the alignments along the
    # delimiter row, so whatever way the pane draws the table, each line
    # scrolled in changes the screen.
    letters = "abcdefghijklmnopqrstuvwxyz"
    rows = ["|" + "|".join(letters[(r * 7 + c) % 26] for c in range(WIDE_COLUMNS)) + "|"
            for r in range(WIDE_ROWS)]
    aligns = [":-:", "-", ":-", "-:"]
    rows.insert(1, "|" + "|".join(aligns[c % 4] for c in range(WIDE_COLUMNS)) + "|")
    doc["analysis"]["summary"] = "\n".join(rows)
    with open(stored[0], "w") as f:
        json.dump(doc, f)
    return pkg, os.path.getsize(stored[0])


HUGE_TITLE = 15_000_000  # bytes of each long title: within the 16 MiB file cap


def build_titled_packages(work):
    """A package holding only its manifest, the first of the welcome list's
    packages; titled_world adds the others."""
    pkg = os.path.join(work, "titled-src", "Small.zezi")
    os.makedirs(pkg)
    with open(os.path.join(pkg, "manifest.json"), "w") as f:
        json.dump({"title": "Small"}, f)
    return pkg


def add_titled_packages(world):
    """Four more small packages and three whose manifest title is 15 MB (two
    of them sharing it): the welcome list of 8 packages; its count."""
    titles = {"Film_%d.zezi" % i: "Film %d" % i for i in range(4)}
    for i, letter in enumerate("AAB"):
        titles["Huge_%d.zezi" % i] = letter * HUGE_TITLE
    for name, title in titles.items():
        pkg = os.path.join(world.projects, name)
        os.makedirs(pkg)
        with open(os.path.join(pkg, "manifest.json"), "w") as f:
            json.dump({"title": title}, f)
    return len(titles) + 1


def script_queries(bin_dir, world, argvs, at_once=8):
    """Seconds a script takes to run `argvs` through the stand-in, `at_once`
    at a time (as many as the view's tool slots)."""
    def ask(argv):
        subprocess.run([os.path.join(bin_dir, "tavik-tools")] + argv, env=world.env(False),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    t = now()
    with concurrent.futures.ThreadPoolExecutor(max_workers=at_once) as pool:
        list(pool.map(ask, argvs))
    return now() - t


def answer_bytes(bin_dir, world, argvs):
    """The bytes the stand-in answers to the read-only commands among
    `argvs`, asked again (a few at a time); and how many were asked."""
    asked = [a for a in argvs if tuple(a[:2]) in READ_ONLY]

    def ask(argv):
        r = subprocess.run([os.path.join(bin_dir, "tavik-tools")] + argv, env=world.env(False),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return len(r.stdout) + len(r.stderr)

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return sum(pool.map(ask, asked)), len(asked)


def settle(world, term, span=1.0, timeout=120.0):
    """Waits until no tool of the world runs and the stand-in has logged
    nothing new for `span` seconds."""
    deadline = now() + timeout
    seen, since = -1, now()
    while now() < deadline:
        n = len(world.logged())
        busy = any("tavik-tools" in " ".join(a) and world.package in " ".join(a)
                   for a in processes_under(world.package).values())
        if n != seen or busy:
            seen, since = n, now()
        elif now() - since >= span:
            term.quiet(0.2)
            return
        time.sleep(0.05)
    raise Failure("the workbench's tools did not settle within %.0fs" % timeout)


# ---- figures -----------------------------------------------------------------

def daemon_alone(bin_dir, world):
    """Seconds from the start of the daemon, as the workbench starts it, to its
    socket."""
    sock = os.path.join(world.tmp, "peer.sock")
    argv = [os.path.join(bin_dir, "tavik-vesk"), "daemon", "--project", world.package, "-ipc", "uds",
            "-ipc-addr", sock, "-watch=true", "-run-on-start=false"]
    t0 = now()
    p = subprocess.Popen(argv, env=world.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(sock):
            if p.poll() is not None:
                raise Failure("the daemon ended during its start")
            if now() - t0 > 30:
                raise Failure("the daemon made no socket within 30s")
            time.sleep(0.001)
        return now() - t0
    finally:
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        if os.path.exists(sock):
            os.unlink(sock)


def boot_ended(screen):
    return "Opening Project" not in screen and "Showing 1-" in screen


def start_workbench(work, name, bin_dir, world, more=()):
    argv = ["/usr/bin/env"] + world.env_words(more) + [os.path.join(bin_dir, "tavik-tui")]
    term = Terminal(work, name, argv)
    term.wait_text("Projects (1)")
    return term


def open_project(term):
    """Enter on the welcome list: seconds to the first project frame and to
    the end of the boot screen."""
    term.quiet(0.3)
    t0 = term.send("Enter")
    first = term.wait_text("Opening Project") - t0
    booted = term.wait_for(boot_ended, "the end of the boot screen", 120) - t0
    return first, booted


def shell_peer(bin_dir, world, argvs, work):
    """Seconds for the boot's tool queries and one analysis index pass, run
    one after another by a shell."""
    script = os.path.join(work, "boot-queries.sh")
    with open(script, "w") as f:
        f.write("set -e\n")
        for argv in argvs:
            f.write(" ".join(shell_word(w) for w in ["tavik-tools"] + argv) + " >/dev/null\n")
        f.write(" ".join(shell_word(w) for w in
                         [os.path.join(bin_dir, "tavik-bench-analysis-index"), "scan", world.package])
                + " >/dev/null\n")
    t0 = now()
    run([shutil.which("bash") or "/bin/bash", script], env=world.env(False), timeout=300)
    return now() - t0


def shell_word(w):
    return "'" + w.replace("'", "'\\''") + "'"


def plant(pkg, outside):
    """A newer run whose files are each a different kind of trouble, under
    the names of real scenes."""
    run_dir = os.path.join(pkg, "metadata", "analysis", "zzzz-planted", "scene")
    os.makedirs(run_dir)
    at = lambda i: os.path.join(run_dir, "scn_%03d.json" % (i + 1))
    with open(at(0), "w") as f:
        f.write('{"scene_id": ')
    with open(at(1), "wb") as f:
        f.write(b'{"scene_id": "\xff\xfe", "analysis": {"summary": "\xc3"}}')
    with open(at(2), "w") as f:
        f.write("[" * 10000 + "]" * 10000)
    with open(at(3), "wb") as f:
        f.truncate(1 << 30)
    os.mkfifo(at(4))
    os.symlink("/dev/zero", at(5))
    os.symlink(at(6), at(6))
    os.makedirs(os.path.join(outside, "x.json"))
    os.symlink(os.path.join(outside, "x.json"), at(7))
    os.makedirs(os.path.join(run_dir, "x.json"))


def find_daemon(world):
    for pid, argv in processes_under(world.package).items():
        if argv and argv[0].endswith("tavik-vesk") and "daemon" in argv:
            return pid
    raise Failure("no daemon of the package is running")


def workbench_killed(term, world):
    """kill -9 of the workbench with the package open: milliseconds until no
    daemon of the package runs and its lock file is gone (the daemon child's
    parent-death signal)."""
    find_daemon(world)
    lock = os.path.join(world.package, "metadata", ".tavik-vesk.daemon.lock")
    os.kill(term.pid, signal.SIGKILL)
    killed = now()

    def left():
        try:
            find_daemon(world)
            return True
        except Failure:
            return os.path.exists(lock)
    while left():
        if now() > killed + 10:
            raise Failure("the killed workbench's daemon or its lock is still there after 10 s")
        time.sleep(0.005)
    return (now() - killed) * 1000


def load1():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


# ---- what answers a key ------------------------------------------------------

def list_mark(screen):
    """Where the list's selection stands: the row of the marker and the
    range line (a move scrolls the range or moves the marker)."""
    lines = screen.split("\n")
    row = next((i for i, line in enumerate(lines) if "\u25b6" in line), None)
    shown = next((line.strip() for line in lines if "Showing " in line), None)
    return row, shown


def workbench_answer(key):
    if key == "j":
        return lambda before, after: list_mark(after)[0] is not None and \
            list_mark(after) != list_mark(before)
    if key == "Enter":
        # The detail pane, drawn whole (no loading step left).
        return lambda before, after: "Showing " not in after and "Loading" not in after
    if key == "Escape":
        return lambda before, after: "Showing " in after and "\u25b6" in after
    if key == "Tab":
        return lambda before, after: "\u25b6" in after
    raise ValueError(key)


def demo_count(screen):
    for line in screen.split("\n"):
        if "key: " in line and "(" in line:
            return line[line.rindex("(") + 1:].split(")")[0]
    return None


def demo_answer(_key):
    return lambda before, after: demo_count(after) not in (None, demo_count(before))


# ---- the tool runs of a world over time ----------------------------------------

class ArgvWatch:
    """Notes when the stand-in's argument log of a world grows (each tool
    run logs itself as it starts), polling its size every 10 ms."""

    def __init__(self, world):
        self.path = world.argv_log
        self.growths = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._poll, daemon=True)
        self.thread.start()

    def _poll(self):
        size = self._size()
        while not self.stop.is_set():
            n = self._size()
            if n != size:
                size = n
                self.growths.append(now())
            time.sleep(0.01)

    def _size(self):
        try:
            return os.stat(self.path).st_size
        except FileNotFoundError:
            return 0

    def last_growth(self):
        return self.growths[-1] if self.growths else None

    def end(self):
        self.stop.set()
        self.thread.join(timeout=5)


def analysis_tool(world):
    """The pid of the daemon's running analysis tool (a `bot` run that is not
    a query), or None."""
    for pid, argv in processes_under(world.package).items():
        if (argv and argv[0].endswith("tavik-tools") and argv[1:2] == ["bot"]
                and argv[2:3] != ["query-analysis"]):
            return pid
    return None


# ---- the measurements, in groups that can each be run again -----------------

class Bench:
    """One run of the bench over the generated package: the worlds and
    terminals it starts are ended by close()."""

    def __init__(self, bin_dir, work, pkg):
        self.bin_dir, self.work, self.pkg = bin_dir, work, pkg
        self.terms, self.worlds = [], []
        self.names = 0
        self.demo_figures = None

    def name(self, prefix):
        self.names += 1
        return "%s%d" % (prefix, self.names)

    def world(self, prefix):
        w = World(self.work, self.name(prefix), self.bin_dir, self.pkg)
        self.worlds.append(w)
        return w

    def terminal(self, make):
        t = make()
        self.terms.append(t)
        return t

    def workbench(self, world, more=()):
        return self.terminal(lambda: start_workbench(self.work, self.name("t"), self.bin_dir,
                                                     world, more))

    def close(self):
        for t in self.terms:
            try:
                t.close()
            except Exception:
                pass
        for w in self.worlds:
            w.end_processes()

    # 1 and 2: enter to the first project frame and to the end of the boot.
    def boot(self):
        w = self.world("b")
        f = {"load_boot": load1()}
        alone = [daemon_alone(self.bin_dir, w) for _ in range(BOOT_RUNS)]
        firsts, boots, boot_argvs = [], [], None
        for i in range(BOOT_RUNS):
            log("opening the project (%d of %d) ..." % (i + 1, BOOT_RUNS))
            before = len(w.logged())
            term = self.workbench(w)
            first, booted = open_project(term)
            firsts.append(first)
            boots.append(booted)
            if boot_argvs is None:
                boot_argvs = w.logged()[before:]
            term.quit()
            term.close()
        f["first"] = min(firsts) * 1000
        f["alone"] = min(alone) * 1000
        f["boot"] = min(boots) * 1000
        f["boot_queries"] = len(boot_argvs)
        f["peer_boot"] = min(shell_peer(self.bin_dir, w, boot_argvs, self.work)
                             for _ in range(BOOT_RUNS)) * 1000
        return f

    # 3 and 4: one session: the welcome screen, the boot, then the keys
    # and/or "A".
    def session(self, keys, all_scenes):
        w = self.world("s")
        f = {}
        term = self.workbench(w)
        term.quiet(0.5)
        f["rss_welcome"] = rss_kib(term.pid)
        before = len(w.logged())
        f["load_rss_boot"] = load1()
        open_project(term)
        settle(w, term)
        f["rss_boot"] = rss_kib(term.pid)
        f["bytes_boot"], f["answers_boot"] = answer_bytes(self.bin_dir, w, w.logged()[before:])
        if keys:
            log("key to frame: %d j, %d enter/esc ..." % (KEYS, KEYS // 2))
            f["load_keys"] = load1()
            term.key_frame("Tab", workbench_answer("Tab"))
            mark = len(term.firsts)
            wb_j = term.key_frames(["j"] * KEYS, workbench_answer)
            firsts = term.firsts[mark:]
            # The scene's analysis loaded once.
            term.key_frames(["Enter", "Escape"], workbench_answer)
            settle(w, term, 0.5)
            mark = len(term.firsts)
            pairs = term.key_frames(["Enter", "Escape"] * (KEYS // 2), workbench_answer)
            firsts += term.firsts[mark:]
            demo = self.demo_figures = self.demo()
            f["first_output"] = (statistics.median(firsts), demo["first_output"])
            for name, wb in (("j", wb_j), ("enter", pairs[0::2]), ("esc", pairs[1::2])):
                peer = demo[name]
                f["key_" + name] = (statistics.median(wb), percentile(wb, 95),
                                    statistics.median(peer), percentile(peer, 95))
        if all_scenes:
            f.update(self.all_passes(w, term, before))
        term.quit()
        term.close()
        return f

    # 3 (peer): the demo under the same harness.
    def demo(self):
        log("key to frame in the tui demo ...")
        d = self.terminal(lambda: Terminal(self.work, self.name("demo"),
                                           [os.path.join(self.bin_dir, "tui-demo")]))
        d.wait_text("ticks: 3")
        d.quiet(0.3)
        j = d.key_frames(["j"] * KEYS, demo_answer)
        pairs = d.key_frames(["Enter", "Escape"] * (KEYS // 2), demo_answer)
        d.quit()
        d.close()
        return {"j": j, "enter": pairs[0::2], "esc": pairs[1::2],
                "first_output": statistics.median(d.firsts)}

    # 4: "A" run ALL_PASSES times in the session. The idle and its peer swing
    # by seconds from one run to the next on a shared machine: each is the
    # median of its passes (the peer measured right after its own pass, on
    # as many analysis files). The resident size and the answers it is held
    # against are those of the first pass; every pass must load every scene
    # within the runs allowed.
    def all_passes(self, w, term, before):
        passes = []
        for i in range(ALL_PASSES):
            log('"A" on every scene (%d of %d) ...' % (i + 1, ALL_PASSES))
            passes.append(self.all_scenes(w, term, before if i == 0 else None))
        f = dict(passes[0])
        f["idle"] = statistics.median(p["idle"] for p in passes)
        f["script_tail"] = statistics.median(
            max(0.0, p["script_queries"] - p["run_all"]) * 1000 for p in passes)
        f["run_all"] = statistics.median(p["run_all"] for p in passes)
        f["queries_all"] = max(p["queries_all"] for p in passes)
        f["scenes_loaded"] = min(p["scenes_loaded"] for p in passes)
        f["all_passes"] = [(p["idle"], max(0.0, p["script_queries"] - p["run_all"]) * 1000)
                           for p in passes]
        return f

    # 4 (after "A"): every scene analysed through the daemon; the tool runs
    # the view made meanwhile, and how long after the run's end it went on.
    # `before` (the log's length before the boot) asks for the resident
    # size and the answers read since then.
    def all_scenes(self, w, term, before):
        f = {"load_all": load1()}
        start_log = len(w.logged())
        watch = ArgvWatch(w)
        try:
            term.send("A")
            deadline = now() + 60
            while analysis_tool(w) is None:
                if now() > deadline:
                    raise Failure('no analysis run within 60s of "A"')
                time.sleep(0.01)
            run_began = now()
            deadline = now() + 600
            while analysis_tool(w) is not None:
                if now() > deadline:
                    raise Failure('the analysis run of "A" did not end within 600s')
                time.sleep(0.01)
            ended = now()
            f["run_all"] = ended - run_began
            # Idle: no tool run started for IDLE_SPAN; give up waiting at
            # IDLE_DEADLINE after the run's end.
            while True:
                last = watch.last_growth()
                quiet_since = max(ended, last) if last is not None else ended
                if now() - quiet_since >= IDLE_SPAN or now() - ended > IDLE_DEADLINE:
                    break
                time.sleep(0.05)
        finally:
            watch.end()
        last = watch.last_growth()
        f["idle"] = max(0.0, (last - ended) if last is not None else 0.0) * 1000
        if now() - ended > IDLE_DEADLINE:
            f["idle"] = max(f["idle"], IDLE_DEADLINE * 1000)
        term.quiet(0.5)
        during = w.logged()[start_log:]
        queries = [a for a in during if a[:2] == ["bot", "query-analysis"]]
        f["queries_all"] = len(queries)
        f["scenes_loaded"] = len({a[4] for a in queries if a[3:4] == ["scene"]})
        # The peer of the idle figure: how long the same queries take from a
        # script, past the length of the run.
        f["script_queries"] = script_queries(self.bin_dir, w, queries)
        if before is not None:
            f["rss_all"] = rss_kib(term.pid)
            f["bytes_all"], f["answers_all"] = answer_bytes(self.bin_dir, w, w.logged()[before:])
        return f

    # 5: boot with planted analysis files, against the clean boots.
    def planted(self):
        log("opening a copy with planted analysis files ...")
        w = self.world("pl")
        plant(w.package, os.path.join(w.root, "elsewhere"))
        f = {"load_planted": load1()}
        planted = []
        for _ in range(max(1, BOOT_RUNS - 1)):
            term = self.workbench(w)
            planted.append(open_project(term)[1])
            term.quit()
            term.close()
        f["planted"] = min(planted) * 1000
        return f

    # 6: the daemon killed during "A".
    def kill(self):
        log('killing the daemon during "A" ...')
        w = self.world("k")
        f = {"load_kill": load1()}
        term = self.workbench(w, ["TAVIK_TOOLS_STANDIN_ENTITY_DELAY_MS=1000"])
        open_project(term)
        term.send("A")
        term.wait_text("VESK Active Runs (1)", 30)
        daemon = find_daemon(w)
        os.kill(daemon, signal.SIGKILL)
        killed = now()

        def tool_runs():
            return [a for a in processes_under(w.package).values()
                    if a and a[0].endswith("tavik-tools") and "bot" in a]

        # Its tool ends with it: the tool's parent-death signal.
        while tool_runs():
            if now() > killed + 10:
                raise Failure("the killed daemon's tool still runs after 10 s")
            time.sleep(0.005)
        f["kill_tools"] = (now() - killed) * 1000

        # The view starts a new daemon for the package and follows it.
        def revived(s):
            if words("Watch: ACTIVE") not in words(s):
                return False
            try:
                return find_daemon(w) != daemon
            except Failure:
                return False
        f["kill"] = (term.wait_for(revived, "a new daemon and Watch: ACTIVE", 30) - killed) * 1000
        term.quit()
        term.close()
        w.end_processes()
        return f

    # 7: the workbench killed with the package open.
    def orphan(self):
        log("killing the workbench with the package open ...")
        w = self.world("o")
        f = {"load_orphan": load1()}
        term = self.workbench(w)
        open_project(term)
        f["orphan"] = workbench_killed(term, w)
        term.close()
        w.end_processes()
        return f


    # 8: the detail pane of a scene whose analysis is 2 MB: enter to the
    # pane drawn, and "j" in it against the demo's keys.
    def pane(self):
        log("the detail pane of a 2 MB analysis ...")
        pkg, size = build_wide_package(HERE, self.bin_dir, self.work)
        w = World(self.work, self.name("wide"), self.bin_dir, pkg)
        self.worlds.append(w)
        f = {"load_pane": load1(), "pane_bytes": size}
        term = self.workbench(w)
        open_project(term)
        settle(w, term, 0.5)
        term.key_frame("Tab", workbench_answer("Tab"))
        f["pane_open"] = term.key_frame(
            "Enter", lambda before, after: "Scene Analysis" in after and "Loading" not in after)
        j = term.key_frames(["j"] * KEYS, lambda _key: lambda before, after: after != before)
        term.quit()
        term.close()
        peer = self.demo_keys()["j"]
        f["pane_j"] = (percentile(j, 95), percentile(peer, 95))
        return f

    # 9: keys in a welcome list holding three 15 MB titles, against the
    # demo's.
    def welcome(self):
        log("keys in a welcome list holding 15 MB titles ...")
        w = World(self.work, self.name("titled"), self.bin_dir, build_titled_packages(
            os.path.join(self.work, self.name("tp"))))
        self.worlds.append(w)
        count = add_titled_packages(w)
        f = {"load_welcome": load1()}
        argv = ["/usr/bin/env"] + w.env_words() + [os.path.join(self.bin_dir, "tavik-tui")]
        term = self.terminal(lambda: Terminal(self.work, self.name("t"), argv))
        term.wait_text("Projects (%d)" % count, 120)
        term.quiet(0.5)
        # Each key moves the selection, so each changes the screen.
        keys = term.key_frames(["j", "k"] * (KEYS // 2),
                               lambda _key: lambda before, after: after != before)
        term.quit()
        term.close()
        peer = self.demo_keys()["j"]
        f["welcome_keys"] = (statistics.median(keys), percentile(keys, 95),
                             statistics.median(peer), percentile(peer, 95))
        return f

    def demo_keys(self):
        """The demo's key figures, measured once per run."""
        if self.demo_figures is None:
            self.demo_figures = self.demo()
        return self.demo_figures


HERE = os.path.dirname(os.path.abspath(__file__))
# The groups of figures, each measured by one call that can be made again.
GROUPS = ("boot", "keys", "rss", "all", "planted", "kill", "orphan", "pane", "welcome")
# The groups measured without the large package, quick to run alone.
SMALL_GROUPS = {"pane", "welcome"}
ALL_PASSES = int(os.environ.get("BENCH_ALL_PASSES", "3"))  # runs of "A" per session
IDLE_SPAN = 5.0  # no tool run for this long: the view is idle
IDLE_DEADLINE = 120.0  # the longest wait for it after the run's end


def main():
    bin_dir, work = sys.argv[1], sys.argv[2]
    here = os.path.dirname(os.path.abspath(__file__))

    def stop(signum, _frame):
        raise Failure("stopped by signal %d" % signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, stop)
    try:
        chosen = chosen_groups()
    except Failure as e:
        print("bench: " + str(e), file=sys.stderr)
        return 2
    fig = {}
    bench = None
    try:
        if chosen <= SMALL_GROUPS:
            # These figures alone, without the large package: quick to run
            # while working on the pane or the welcome list.
            bench = Bench(bin_dir, work, None)
            small = {"pane": bench.pane, "welcome": bench.welcome}
            for group in sorted(chosen):
                fig.update(small[group]())
            rows = figures(fig, chosen)
            again = dict(fig)
            for group in sorted({r.group for r in rows if not r.met}):
                log("measuring the %s figures once more ..." % group)
                bench.demo_figures = None
                again.update(small[group]())
            second = {r.name: r for r in figures(again, chosen)}
            for r in rows:
                if not r.met:
                    r2 = second[r.name]
                    r2.note = " (measured twice; first: %s at load %.1f)" % (r.value, r.load)
                    rows[rows.index(r)] = r2
            return report(fig, rows)
        log("generating %d scenes, %d characters, %d locations and their analyses through the stand-in ..."
            % (SCENES, CHARACTERS, LOCATIONS))
        t = now()
        pkg, files = build_package(here, bin_dir, work)
        fig["files"] = files
        log("package ready in %.1fs" % (now() - t))
        bench = Bench(bin_dir, work, pkg)
        groups = {"boot": bench.boot,
                  "keys": lambda: bench.session(keys=True, all_scenes=False),
                  "all": lambda: bench.session(keys=False, all_scenes=True),
                  "rss": lambda: bench.session(keys=False, all_scenes=False),
                  "planted": bench.planted,
                  "kill": bench.kill,
                  "orphan": bench.orphan,
                  "pane": bench.pane,
                  "welcome": bench.welcome}
        if "boot" in chosen:
            fig.update(bench.boot())
        if {"keys", "all", "rss"} & chosen:
            fig.update(bench.session(keys="keys" in chosen, all_scenes="all" in chosen))
        for group in ("planted", "kill", "orphan", "pane", "welcome"):
            if group in chosen:
                fig.update(groups[group]())
        first = figures(fig, chosen)
        missed = [r for r in first if not r.met]
        again = dict(fig)
        for group in sorted({r.group for r in missed}, key=list(groups).index):
            log("measuring the %s figures once more ..." % group)
            again.update(groups[group]())
        second = {r.name: r for r in figures(again, chosen)} if missed else {}
    except (Failure, OSError, subprocess.SubprocessError) as e:
        print("bench: " + str(e), file=sys.stderr)
        print("bench: the workbench run stopped early, which counts as a miss; figures so far: %s"
              % fig, file=sys.stderr)
        print("MISS: the workbench benchmark stopped early: %s" % str(e).split("\n")[0])
        return 2
    finally:
        if bench is not None:
            bench.close()

    rows = []
    for r in first:
        if not r.met:
            r2 = second[r.name]
            r2.note = " (measured twice; first: %s at load %.1f)" % (r.value, r.load)
            r = r2
        rows.append(r)
    return report(fig, rows)


def chosen_groups():
    """The groups of figures BENCH_ONLY names, comma separated (every group
    when it is unset); planted brings boot, whose clean boot is its peer."""
    named = os.environ.get("BENCH_ONLY", "")
    chosen = {g.strip() for g in named.split(",") if g.strip()} or set(GROUPS)
    unknown = chosen - set(GROUPS)
    if unknown:
        raise Failure("BENCH_ONLY: unknown group %s (known: %s)"
                      % (", ".join(sorted(unknown)), ", ".join(GROUPS)))
    if "planted" in chosen:
        chosen.add("boot")
    return chosen


class Row:
    def __init__(self, name, group, value, peer_name, peer, target, met, load):
        self.name, self.group, self.value = name, group, value
        self.peer_name, self.peer, self.target, self.met = peer_name, peer, target, met
        self.load, self.note = load, ""


def figures(f, chosen):
    """The rows of the groups in `chosen`, from the figures `f` holds."""
    rows = []

    def row(name, group, value, peer_name, peer, target, met, load):
        rows.append(Row(name, group, value, peer_name, peer, target, met, load))

    if "boot" in chosen:
        row("enter to first project frame", "boot", "%.0f ms" % f["first"],
            "daemon alone to its socket", "%.0f ms" % f["alone"], "<= peer + 150 ms",
            f["first"] <= f["alone"] + 150, f["load_boot"])
        row("enter to end of boot screen", "boot", "%.0f ms" % f["boot"],
            "%d boot queries + index pass in a shell" % f["boot_queries"],
            "%.0f ms" % f["peer_boot"], "<= peer", f["boot"] <= f["peer_boot"], f["load_boot"])
    if "keys" in chosen:
        for key, label in (("j", '"j" in the scene list'), ("enter", "enter on an analysed scene"),
                           ("esc", "esc back to the list")):
            wm, wp, dm, dp = f["key_" + key]
            row(label + " p50", "keys", "%.1f ms" % wm, "tui demo p50", "%.1f ms" % dm,
                "<= peer + 16 ms", wm <= dm + 16, f["load_keys"])
            row(label + " p95", "keys", "%.1f ms" % wp, "tui demo p95", "%.1f ms" % dp,
                "<= peer + 16 ms", wp <= dp + 16, f["load_keys"])
    mib = lambda kib: "%.1f MiB" % (kib / 1024.0)
    budget = lambda b: f["rss_welcome"] + 4 * b / 1024.0
    if "rss" in chosen:
        row("RSS after boot", "rss", mib(f["rss_boot"]),
            "welcome %s + 4 x %d answers' bytes" % (mib(f["rss_welcome"]), f["answers_boot"]),
            mib(budget(f["bytes_boot"])), "<= peer", f["rss_boot"] <= budget(f["bytes_boot"]),
            f["load_rss_boot"])
    if "all" in chosen:
        loaded = f["scenes_loaded"] >= SCENES
        row('RSS after "A" loaded every scene', "all",
            mib(f["rss_all"]) + ("" if loaded else " (%d scenes loaded)" % f["scenes_loaded"]),
            "welcome + 4 x %d answers' bytes" % f["answers_all"],
            mib(budget(f["bytes_all"])), "<= peer, every scene loaded",
            loaded and f["rss_all"] <= budget(f["bytes_all"]), f["load_all"])
        row('"bot query-analysis" runs during "A"', "all", "%d" % f["queries_all"], "", "",
            "<= 2100", f["queries_all"] <= 2100, f["load_all"])
        # Each query is a process of its own: the view cannot be done sooner
        # than a script starting the same queries, and may take 2 s more.
        # Both are medians of the passes.
        script_tail = f["script_tail"]
        row('the view idle after the run of "A" ends (median of %d)' % len(f["all_passes"]),
            "all", "%.0f ms" % f["idle"],
            "its %d queries from a script, 8 at a time, past the run's %.1f s"
            % (f["queries_all"], f["run_all"]),
            "%.0f ms" % script_tail, "<= peer + 2000 ms", f["idle"] <= script_tail + 2000,
            f["load_all"])
    if "planted" in chosen:
        row("boot with planted analysis files", "planted", "%.0f ms" % f["planted"], "clean copy",
            "%.0f ms" % f["boot"], "<= peer + 2000 ms", f["planted"] <= f["boot"] + 2000,
            f["load_planted"])
    if "kill" in chosen:
        row('daemon killed during "A" to its tool gone', "kill", "%.0f ms" % f["kill_tools"], "",
            "", "<= 2000 ms", f["kill_tools"] <= 2000, f["load_kill"])
        # A start of the daemon child may take 4 s, after 1 s for its end to show.
        row('daemon killed during "A" to a new one and "Watch: ACTIVE"', "kill",
            "%.0f ms" % f["kill"], "", "", "<= 5000 ms", f["kill"] <= 5000, f["load_kill"])
    if "orphan" in chosen:
        row("workbench killed to its daemon and lock gone", "orphan", "%.0f ms" % f["orphan"], "",
            "", "<= 2000 ms", f["orphan"] <= 2000, f["load_orphan"])
    if "pane" in chosen:
        rows += pane_figures(f)
    if "welcome" in chosen:
        wm, wp, dm, dp = f["welcome_keys"]
        for label, value, peer in (("p50", wm, dm), ("p95", wp, dp)):
            row('"j"/"k" in a welcome list holding three 15 MB titles ' + label, "welcome",
                "%.1f ms" % value, "tui demo " + label, "%.1f ms" % peer, "<= peer + 16 ms",
                value <= peer + 16, f["load_welcome"])
    return rows


def pane_figures(f):
    wp, dp = f["pane_j"]
    return [
        Row("enter on a scene of a %.1f MB analysis to its pane" % (f["pane_bytes"] / 1e6), "pane",
            "%.0f ms" % f["pane_open"], "", "", "<= 1000 ms", f["pane_open"] <= 1000,
            f["load_pane"]),
        Row('"j" in the pane of that analysis p95', "pane", "%.1f ms" % wp, "tui demo p95",
            "%.1f ms" % dp, "<= peer + 16 ms", wp <= dp + 16, f["load_pane"]),
    ]


def report(f, rows):
    ok = all(r.met for r in rows)
    if "files" in f:
        print("\nworkbench in tmux: %d scenes, %d characters, %d locations, %d analysis files "
              "(boot: best of %d; keys: %d j, %d enter/esc)"
              % (SCENES, CHARACTERS, LOCATIONS, f["files"], BOOT_RUNS, KEYS, KEYS // 2))
    else:
        print("\nworkbench in tmux: the figures measured without the large package (%d keys each)"
              % KEYS)
    table = [(r.name, r.value, r.peer_name, r.peer, r.target, "%.1f" % r.load,
              ("ok" if r.met else "MISS") + r.note) for r in rows]
    head = ("figure", "tavik-tui", "peer", "peer figure", "target", "load", "")
    widths = [max(len(str(x[i])) for x in [head] + table) for i in range(6)]
    for r in [head] + table:
        print("  " + "  ".join([c.ljust(w) if i in (0, 2, 4) else c.rjust(w)
                                for i, (c, w) in enumerate(zip(r[:6], widths))] + [r[6]]).rstrip())
    if "all_passes" in f:
        print('  (idle after "A" and its peer, each pass: %s)'
              % ", ".join("%.0f/%.0f ms" % p for p in f["all_passes"]))
    if "first_output" in f:
        print("  (keys: first output after the key, median of all: tavik-tui %.1f ms, tui demo %.1f ms)"
              % f["first_output"])
    for r in rows:
        if not r.met:
            peer = " (%s %s)" % (r.peer_name, r.peer) if r.peer_name else ""
            print("MISS: %s %s%s, target %s" % (r.name, r.value, peer, r.target))
    print("bench: workbench targets met" if ok else "bench: workbench targets missed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
