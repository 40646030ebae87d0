"""Timing shared by the benchmarks: contenders run alternately in one process,
so a noisy, shared machine slows them alike; the best round of each is kept,
or every round for medians."""
import time


def race_samples(contenders, rounds, clock=time.perf_counter, before=None):
    """Runs every callable of `contenders` (a dict name -> callable) once per
    round, alternating; `before(name)`, if given, runs untimed ahead of each
    run. Returns (seconds of every round per name, last result per name)."""
    samples = {name: [] for name in contenders}
    results = {}
    for _ in range(rounds):
        for name, run in contenders.items():
            if before is not None:
                before(name)
            start = clock()
            results[name] = run()
            samples[name].append(clock() - start)
    return samples, results


def race(contenders, rounds, clock=time.perf_counter):
    """Runs every callable of `contenders` (a dict name -> callable) once per
    round, alternating. Returns (best seconds per name, last result per name)."""
    samples, results = race_samples(contenders, rounds, clock)
    return {name: min(times) for name, times in samples.items()}, results


def best_times(contenders, rounds, clock=time.perf_counter):
    """The best seconds per name of `race`."""
    return race(contenders, rounds, clock)[0]
