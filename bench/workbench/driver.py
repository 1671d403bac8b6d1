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
through the same client, and its frame is the burst of output that follows it
(ended by 40 ms without output). A screen is found by asking tmux for the
pane's contents every 5 ms; its time is that of the first capture showing it.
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

    def frame_after(self, t0, timeout=5.0):
        """The end of the output burst that follows t0: the time of its last
        chunk, once QUIET has passed without more."""
        deadline = t0 + timeout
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
                        raise Failure("no output after a key within %.0fs" % timeout)
                    self.output_event.wait(left)
            while True:
                last = self.outputs[-1][0]
                left = last + QUIET - now()
                if left <= 0:
                    return last
                if now() > deadline:
                    return last
                self.output_event.wait(left)

    def key_frames(self, keys):
        """Milliseconds from each key to the end of its frame."""
        out = []
        for key in keys:
            self.quiet(QUIET * 2, 2.0)
            t0 = self.send(key)
            out.append((self.frame_after(t0) - t0) * 1000)
            with self.output_event:
                first = next(t for t, _ in self.outputs if t >= t0)
            self.firsts.append((first - t0) * 1000)
        return out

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
    files = sum(len(fs) for _, _, fs in os.walk(os.path.join(pkg, "metadata", "analysis")))
    counts = [len(json.load(open(os.path.join(pkg, "metadata", k + ".json")))[k])
              for k in ("scenes", "characters", "locations")]
    if counts != [SCENES, CHARACTERS, LOCATIONS] or files != 10000:
        raise Failure("generated %s entities and %d analysis files" % (counts, files))
    return pkg, files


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


def main():
    bin_dir, work = sys.argv[1], sys.argv[2]
    here = os.path.dirname(os.path.abspath(__file__))
    terms = []
    worlds = []

    def terminal(make):
        t = make()
        terms.append(t)
        return t

    def world(name):
        w = World(work, name, bin_dir, pkg)
        worlds.append(w)
        return w

    def stop(signum, _frame):
        raise Failure("stopped by signal %d" % signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, stop)
    fig = {}
    try:
        log("generating %d scenes, %d characters, %d locations and their analyses through the stand-in ..."
            % (SCENES, CHARACTERS, LOCATIONS))
        t = now()
        pkg, files = build_package(here, bin_dir, work)
        fig["files"] = files
        log("package ready in %.1fs" % (now() - t))

        # 1 and 2: enter to the first project frame and to the end of the boot.
        main_world = world("w")
        alone = [daemon_alone(bin_dir, main_world) for _ in range(BOOT_RUNS)]
        firsts, boots, boot_argvs = [], [], None
        for i in range(BOOT_RUNS):
            log("opening the project (%d of %d) ..." % (i + 1, BOOT_RUNS))
            before = len(main_world.logged())
            term = terminal(lambda: start_workbench(work, "wb%d" % i, bin_dir, main_world))
            if i == 0:
                term.quiet(0.5)
                fig["rss_welcome"] = rss_kib(term.pid)
            first, booted = open_project(term)
            firsts.append(first)
            boots.append(booted)
            if boot_argvs is None:
                boot_argvs = main_world.logged()[before:]
            if i < BOOT_RUNS - 1:
                term.quit()
                term.close()
        fig["first"] = min(firsts) * 1000
        fig["alone"] = min(alone) * 1000
        fig["boot"] = min(boots) * 1000
        fig["boot_queries"] = len(boot_argvs)
        fig["peer_boot"] = min(shell_peer(bin_dir, main_world, boot_argvs, work)
                               for _ in range(BOOT_RUNS)) * 1000

        # 4 (after boot): the last run, settled.
        settle(main_world, term)
        fig["rss_boot"] = rss_kib(term.pid)
        fig["bytes_boot"], fig["answers_boot"] = answer_bytes(bin_dir, main_world,
                                                              main_world.logged()[before:])

        # 3: key to frame in the scene list and on an analysed scene.
        log("key to frame: %d j, %d enter/esc ..." % (KEYS, KEYS // 2))
        term.send("Tab")
        term.quiet(0.3)
        wb_j = term.key_frames(["j"] * KEYS)
        term.key_frames(["Enter", "Escape"])  # the scene's analysis loaded once
        settle(main_world, term, 0.5)
        pairs = term.key_frames(["Enter", "Escape"] * (KEYS // 2))
        wb_enter, wb_esc = pairs[0::2], pairs[1::2]
        wb_firsts = term.firsts[:KEYS] + term.firsts[KEYS + 2:]

        # 4 (after "A"): every scene analysed through the daemon and cached.
        log('"A" on every scene ...')
        start_log = len(main_world.logged())
        term.send("A")
        term.wait_text("VESK Active Runs (1)", 30)
        term.wait_words("Scenes: complete %d" % SCENES, 300)
        # The view loads each scene's analysis as its run reports it; once
        # every scene has been loaded, the cache holds them all.
        deadline = now() + 300
        while True:
            loads = [a for a in main_world.logged()[start_log:]
                     if a[:2] == ["bot", "query-analysis"] and a[3:4] == ["scene"]]
            if len({a[4] for a in loads}) >= SCENES:
                break
            if now() > deadline:
                raise Failure("%d of %d scenes loaded 300s after \"A\"" % (len({a[4] for a in loads}), SCENES))
            time.sleep(0.1)
        term.quiet(0.5)
        fig["rss_all"] = rss_kib(term.pid)
        fig["cached_all"] = len(loads)
        fig["bytes_all"], fig["answers_all"] = answer_bytes(bin_dir, main_world,
                                                            main_world.logged()[before:])
        term.quit()
        term.close()

        # 3 (peer): the demo under the same harness.
        log("key to frame in the tui demo ...")
        demo = terminal(lambda: Terminal(work, "demo", [os.path.join(bin_dir, "tui-demo")]))
        demo.wait_text("ticks: 3")
        demo.quiet(0.3)
        demo_j = demo.key_frames(["j"] * KEYS)
        pairs = demo.key_frames(["Enter", "Escape"] * (KEYS // 2))
        demo_enter, demo_esc = pairs[0::2], pairs[1::2]
        fig["first_output"] = (statistics.median(wb_firsts), statistics.median(demo.firsts))
        demo.quit()
        demo.close()
        for name, wb, peer in (("j", wb_j, demo_j), ("enter", wb_enter, demo_enter),
                               ("esc", wb_esc, demo_esc)):
            fig["key_" + name] = (statistics.median(wb), percentile(wb, 95),
                                  statistics.median(peer), percentile(peer, 95))

        # 5: boot with planted analysis files against the clean boots above.
        log("opening a copy with planted analysis files ...")
        planted_world = world("pl")
        plant(planted_world.package, os.path.join(planted_world.root, "elsewhere"))
        planted = []
        for i in range(max(1, BOOT_RUNS - 1)):
            term = terminal(lambda: start_workbench(work, "pl%d" % i, bin_dir, planted_world))
            planted.append(open_project(term)[1])
            term.quit()
            term.close()
        fig["planted"] = min(planted) * 1000

        # 6: the daemon killed during "A".
        log('killing the daemon during "A" ...')
        kill_world = world("k")
        term = terminal(lambda: start_workbench(work, "kill", bin_dir, kill_world,
                                                ["TAVIK_TOOLS_STANDIN_ENTITY_DELAY_MS=1000"]))
        open_project(term)
        term.send("A")
        term.wait_text("VESK Active Runs (1)", 30)
        daemon = find_daemon(kill_world)
        os.kill(daemon, signal.SIGKILL)
        killed = now()

        def tool_runs():
            return [a for a in processes_under(kill_world.package).values()
                    if a and a[0].endswith("tavik-tools") and "bot" in a]

        # Its tool ends with it: the tool's parent-death signal.
        while tool_runs():
            if now() > killed + 10:
                raise Failure("the killed daemon's tool still runs after 10 s")
            time.sleep(0.005)
        fig["kill_tools"] = (now() - killed) * 1000

        # The view starts a new daemon for the package and follows it.
        def revived(s):
            if words("Watch: ACTIVE") not in words(s):
                return False
            try:
                return find_daemon(kill_world) != daemon
            except Failure:
                return False
        fig["kill"] = (term.wait_for(revived, "a new daemon and Watch: ACTIVE", 30) - killed) * 1000
        term.quit()
        term.close()
        kill_world.end_processes()

        # 7: the workbench killed with the package open.
        log("killing the workbench with the package open ...")
        orphan_world = world("o")
        term = terminal(lambda: start_workbench(work, "orphan", bin_dir, orphan_world))
        open_project(term)
        fig["orphan"] = workbench_killed(term, orphan_world)
        term.close()
        orphan_world.end_processes()
    except (Failure, OSError, subprocess.SubprocessError) as e:
        print("bench: " + str(e), file=sys.stderr)
        print("bench: figures so far: %s" % fig, file=sys.stderr)
        return 2
    finally:
        for t in terms:
            try:
                t.close()
            except Exception:
                pass
        for w in worlds:
            w.end_processes()

    return report(fig)


def report(f):
    ok = True
    rows = []

    def row(name, value, peer_name, peer, target, met):
        nonlocal ok
        rows.append((name, value, peer_name, peer, target, "ok" if met else "MISS"))
        ok = ok and met

    row("enter to first project frame", "%.0f ms" % f["first"], "daemon alone to its socket",
        "%.0f ms" % f["alone"], "<= peer + 150 ms", f["first"] <= f["alone"] + 150)
    row("enter to end of boot screen", "%.0f ms" % f["boot"],
        "%d boot queries + index pass in a shell" % f["boot_queries"], "%.0f ms" % f["peer_boot"],
        "<= peer", f["boot"] <= f["peer_boot"])
    for key, label in (("j", '"j" in the scene list'), ("enter", "enter on an analysed scene"),
                       ("esc", "esc back to the list")):
        wm, wp, dm, dp = f["key_" + key]
        row(label + " p50", "%.1f ms" % wm, "tui demo p50", "%.1f ms" % dm, "<= peer + 16 ms", wm <= dm + 16)
        row(label + " p95", "%.1f ms" % wp, "tui demo p95", "%.1f ms" % dp, "<= peer + 16 ms", wp <= dp + 16)
    mib = lambda kib: "%.1f MiB" % (kib / 1024.0)
    budget = lambda b: f["rss_welcome"] + 4 * b / 1024.0
    row("RSS after boot", mib(f["rss_boot"]),
        "welcome %s + 4 x %d answers' bytes" % (mib(f["rss_welcome"]), f["answers_boot"]),
        mib(budget(f["bytes_boot"])), "<= peer", f["rss_boot"] <= budget(f["bytes_boot"]))
    row('RSS after "A" (%d loads)' % f["cached_all"], mib(f["rss_all"]),
        "welcome + 4 x %d answers' bytes" % f["answers_all"], mib(budget(f["bytes_all"])), "<= peer",
        f["rss_all"] <= budget(f["bytes_all"]))
    row("boot with planted analysis files", "%.0f ms" % f["planted"], "clean copy", "%.0f ms" % f["boot"],
        "<= peer + 2000 ms", f["planted"] <= f["boot"] + 2000)
    row('daemon killed during "A" to its tool gone', "%.0f ms" % f["kill_tools"], "", "",
        "<= 2000 ms", f["kill_tools"] <= 2000)
    # A start of the daemon child may take 4 s, after 1 s for its end to show.
    row('daemon killed during "A" to a new one and "Watch: ACTIVE"', "%.0f ms" % f["kill"], "", "",
        "<= 5000 ms", f["kill"] <= 5000)
    row("workbench killed to its daemon and lock gone", "%.0f ms" % f["orphan"], "", "",
        "<= 2000 ms", f["orphan"] <= 2000)

    print("\nworkbench in tmux: %d scenes, %d characters, %d locations, %d analysis files "
          "(boot: best of %d; keys: %d j, %d enter/esc)"
          % (SCENES, CHARACTERS, LOCATIONS, f["files"], BOOT_RUNS, KEYS, KEYS // 2))
    widths = [max(len(r[i]) for r in rows) for i in range(6)]
    head = ("figure", "tavik-tui", "peer", "peer figure", "target", "")
    widths = [max(w, len(h)) for w, h in zip(widths, head)]
    for r in [head] + rows:
        print("  " + "  ".join(c.ljust(w) if i in (0, 2, 4) else c.rjust(w)
                               for i, (c, w) in enumerate(zip(r, widths))).rstrip())
    print("  (keys: first output after the key, median of all: tavik-tui %.1f ms, tui demo %.1f ms)"
          % f["first_output"])
    for r in rows:
        if r[5] == "MISS":
            peer = " (%s %s)" % (r[2], r[3]) if r[2] else ""
            print("MISS: %s %s%s, target %s" % (r[0], r[1], peer, r[4]))
    print("bench: workbench targets met" if ok else "bench: workbench targets missed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
