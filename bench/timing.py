"""Timing shared by the benchmarks: contenders run alternately in one process,
so a noisy, shared machine slows them alike, and the best round of each is kept."""
import time


def race(contenders, rounds, clock=time.perf_counter):
    """Runs every callable of `contenders` (a dict name -> callable) once per
    round, alternating. Returns (best seconds per name, last result per name)."""
    best = {name: float("inf") for name in contenders}
    results = {}
    for _ in range(rounds):
        for name, run in contenders.items():
            start = clock()
            results[name] = run()
            best[name] = min(best[name], clock() - start)
    return best, results


def best_times(contenders, rounds, clock=time.perf_counter):
    """The best seconds per name of `race`."""
    return race(contenders, rounds, clock)[0]


def limit_threads_from_argv(argv):
    """Handles a `--one-core` flag in `argv` (removed from it): the process is
    pinned to one processor, which the task scheduler of the native module
    reads as its thread count, so pass it before the module is imported.
    Returns a function printing the thread settings and machine load, for the
    benchmark's header; it also limits the peers' BLAS to one thread."""
    import os

    one_core = "--one-core" in argv
    if one_core:
        argv.remove("--one-core")
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    from threadpoolctl import threadpool_limits

    threadpool_limits(1)

    def describe():
        cores = len(os.sched_getaffinity(0))
        load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
        print(f"threads: native {cores} (cores usable by this process{', --one-core' if one_core else ''}), "
              f"numpy/BLAS peers 1; machine {os.cpu_count()} cores, load average {load}")

    return describe


def load_now():
    """The one-minute load average, printed beside each figure."""
    import os

    return f"load {os.getloadavg()[0]:.1f}"
