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
