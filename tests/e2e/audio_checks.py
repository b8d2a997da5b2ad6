"""Measurements of recorded speaker sound for end-to-end tests, on the samples read_wav (audio.py) gives:
the tone's stretch, its frequency to a hundredth of a hertz, gaps in it and jumps of its phase.

    from audio_checks import sounding_stretch, frequency, gaps, phase_jumps
    start, end = sounding_stretch(samples)
    hz = frequency(samples[start:end])
"""

import numpy as np

SAMPLE_RATE = 48000


def sounding_stretch(samples, level=0.3):
    """First and one past the last sample louder than `level` of the loudest: where the tone sounds."""
    loud = np.nonzero(np.abs(samples) > level * np.max(np.abs(samples)))[0]
    assert len(loud) > 0, "no sound recorded"
    return int(loud[0]), int(loud[-1]) + 1


def rising_crossings(samples):
    """Interpolated times (in samples) where the wave rises through 0."""
    i = np.nonzero((samples[:-1] < 0) & (samples[1:] >= 0))[0]
    a, b = samples[i], samples[i + 1]
    return i + (-a) / (b - a)


def frequency(samples, rate=SAMPLE_RATE):
    """The frequency of a steady tone: a line fitted through its rising crossings, then refined by the
    phase a windowed DFT sees advance between the stretch's two halves."""
    times = rising_crossings(samples)
    assert len(times) > 20, "too few periods to measure"
    coarse = rate / np.polyfit(np.arange(len(times)), times, 1)[0]
    half = len(samples) // 2
    window = np.hanning(half)

    def phase(start):
        n = np.arange(start, start + half)
        return np.angle(np.sum(window * samples[start:start + half] * np.exp(-2j * np.pi * coarse * n / rate)))

    turn = np.angle(np.exp(1j * (phase(half) - phase(0))))
    return coarse + turn / (2 * np.pi * half / rate)


def gaps(samples, rate=SAMPLE_RATE, level=0.3, longest_ms=None, hz=None):
    """Stretches (start, end) inside samples where the wave stays below `level` of its loudest for longer
    than a period (or longest_ms): the tone broke off there."""
    limit = level * np.max(np.abs(samples))
    if longest_ms is None:
        longest_ms = 1000.0 / hz * 1.5 if hz else 30.0
    longest = int(longest_ms * rate / 1000)
    loud = np.nonzero(np.abs(samples) > limit)[0]
    found = []
    for a, b in zip(loud[:-1], loud[1:]):
        if b - a > longest:
            found.append((int(a), int(b)))
    return found


def phase_jumps(samples, hz, rate=SAMPLE_RATE, tolerance=0.01):
    """Rising crossings that do not follow the one before by one period of `hz` (within `tolerance` of a
    period), as (sample, error in periods): a restart, a lost or a doubled stretch of the wave. A slow
    drift of the sound card's clock is no jump."""
    times = rising_crossings(samples)
    periods = np.diff(times) / (rate / hz)
    wrong = np.nonzero(np.abs(periods - 1) > tolerance)[0]
    return [(int(times[k + 1]), float(periods[k] - 1)) for k in wrong]
