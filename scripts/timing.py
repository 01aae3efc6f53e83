"""How the bench scripts time programs, one way for all of them.

Each timed run is the bare command, started directly from the script (no
shell or wrapper process inside the timed span) and waited for with wait4:
wall time from the clock around it, CPU time (user + system) from the child's
own usage, standard output discarded, standard error kept in a file that is
shown if the command fails. Commands that are compared run in turn, round
after round, so that all of them see the same phase of the machine; a
comparison is the median of the per-round ratios. Peak memory comes from
separate, untimed runs under /usr/bin/time (%M), since the usage wait4
reports for a child of the interpreter can include pages it inherited.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_dir():
    """$ZEQ_BUILD_DIR (relative to the checkout, or absolute) or build/."""
    return os.path.join(ROOT, os.environ.get("ZEQ_BUILD_DIR", "build"))


def built_tools():
    """The build tree's zeq-codegen, zeq-pkg and SDK stand-in root; stops with
    a message if the programs are not built."""
    build = build_dir()
    codegen = os.path.join(build, "driver/zeq-codegen")
    pkg = os.path.join(build, "zeq-pkg/zeq-pkg")
    for tool in (codegen, pkg):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool} is missing: build the tools first (scripts/main)")
    return codegen, pkg, os.path.join(build, "sdk")


def tool_env(work):
    """The environment of the timed tools: a kernel cache and TMPDIR of their
    own in `work`, and no event output."""
    env = dict(os.environ, ZEQ_KERNEL_CACHE=os.path.join(work, "cache"), TMPDIR=work)
    env.pop("ZEQ_LOG", None)
    return env


def require(*programs):
    """Stops with a message naming the first program that is not installed."""
    for program in programs:
        if not shutil.which(program):
            sys.exit(f"{program} is missing: run scripts/deps bench")


def run(argv, env=None, expected=0):
    """(wall seconds, CPU seconds) of one run of argv; stops if it ends with
    another status than `expected`."""
    with tempfile.TemporaryFile() as errors:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != expected:
            errors.seek(0)
            sys.exit(f"{' '.join(argv)} failed with status {proc.returncode}:\n"
                     f"{errors.read().decode(errors='replace')}")
    return wall, usage.ru_utime + usage.ru_stime


def wall(argv, env=None, expected=0):
    """Wall seconds of one run of argv."""
    return run(argv, env, expected)[0]


def rounds(commands, count, env=None, envs=None):
    """Runs every command of the dict {key: argv} once per round, in turn, for
    count rounds, each with envs[key] if given, else env; returns
    {key: [(wall, CPU), ...]}, one entry per round."""
    envs = envs or {}
    times = {key: [] for key in commands}
    for _ in range(count):
        for key, argv in commands.items():
            times[key].append(run(argv, envs.get(key, env)))
    return times


def median(samples, i=0):
    """Median of the samples' wall (i=0) or CPU (i=1) seconds."""
    return statistics.median(sample[i] for sample in samples)


def ratio(tops, bottoms, i=0):
    """Median over the rounds of top's time over bottom's (0 wall, 1 CPU)."""
    return statistics.median(t[i] / b[i] for t, b in zip(tops, bottoms))


def ms(samples):
    """The samples' median wall time, in milliseconds, as text."""
    return f"{median(samples) * 1000:.2f} ms"


def peak_kib(argv, env=None, repeats=1):
    """Largest peak RSS in KiB over a few untimed runs, as /usr/bin/time reports it."""
    require("/usr/bin/time")
    peaks = []
    for _ in range(repeats):
        with tempfile.NamedTemporaryFile("r") as report:
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv, env=env, check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            peaks.append(int(report.read().split()[-1]))
    return max(peaks)
