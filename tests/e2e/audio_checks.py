"""Measurements of recorded speaker sound for end-to-end tests, on the samples read_wav (audio.py) gives:
the tone's stretch, its frequency to a hundredth of a hertz, gaps in it, jumps of its phase and its
harmonic distortion.

    from audio_checks import sounding_stretch, frequency, gaps, phase_jumps, harmonic_distortion_db, held_tone
    from audio_checks import end_fade_faults
    start, end = sounding_stretch(samples)
    hz = frequency(samples[start:end])
    figures = held_tone(samples[start:end], hz)     # drop-outs, longest gap, phase deviation
    assert not end_fade_faults(samples)             # the end fades over its ramp, the file ends silent
"""

import numpy as np

SAMPLE_RATE = 48000


def sounding_stretch(samples, level=0.3):
    """First and one past the last sample louder than `level` of the loudest: where the tone sounds."""
    loud = np.nonzero(np.abs(samples) > level * np.max(np.abs(samples)))[0]
    assert len(loud) > 0, "no sound recorded"
    return int(loud[0]), int(loud[-1]) + 1


def sink_channel(stereo, joining_seconds=0.5, rate=SAMPLE_RATE):
    """The left channel of a recording of a stereo sink's monitor, which tongen's mono stream reaches on
    both channels alike. A recorder's ports are linked one at a time, so while it joins one channel may
    still be silent where the other sounds; past that, and anywhere both sound, a difference tells of a
    drop in one channel, and fails with where it lies."""
    left, right = stereo.T
    differ = np.nonzero(left != right)[0]
    joining = differ[(differ < joining_seconds * rate) & ((left[differ] == 0) | (right[differ] == 0))]
    other = np.setdiff1d(differ, joining)
    assert other.size == 0, (f"the sink's two channels differ at {other.size} frames from "
                             f"{other[0] / rate:.3f} s to {other[-1] / rate:.3f} s "
                             f"({np.count_nonzero((left[other] == 0) | (right[other] == 0))} with one silent)")
    if joining.size:
        print(f"   the recorder joined one channel {joining[-1] / rate * 1000:.1f} ms before the other", flush=True)
    return left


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
    loud = np.flatnonzero(np.abs(samples) > limit)
    breaks = np.flatnonzero(np.diff(loud) > longest)
    return [(int(loud[k]), int(loud[k + 1])) for k in breaks]


def phase_jumps(samples, hz, rate=SAMPLE_RATE, tolerance=0.01):
    """Rising crossings that do not follow the one before by one period of `hz` (within `tolerance` of a
    period), as (sample, error in periods): a restart, a lost or a doubled stretch of the wave. A slow
    drift of the sound card's clock is no jump."""
    times = rising_crossings(samples)
    periods = np.diff(times) / (rate / hz)
    wrong = np.nonzero(np.abs(periods - 1) > tolerance)[0]
    return [(int(times[k + 1]), float(periods[k] - 1)) for k in wrong]


def blackman_harris(n):
    """The 7-term Blackman-Harris window: side lobes near -180 dB, so one component hides no other."""
    c = [0.27105140069342, -0.43329793923448, 0.21812299954311, -0.06592544638803, 0.01081174209837,
         -0.00077658482522, 0.00001388721735]
    x = 2 * np.pi * np.arange(n) / n
    return sum(ck * np.cos(k * x) for k, ck in enumerate(c))


def component(samples, hz, rate=SAMPLE_RATE):
    """The amplitude of the component at hz, by a Blackman-Harris-windowed DFT at exactly that frequency."""
    window = blackman_harris(len(samples))
    n = np.arange(len(samples))
    return 2 * abs(np.sum(window * samples * np.exp(-2j * np.pi * hz * n / rate))) / np.sum(window)


def harmonic_distortion_db(samples, hz, harmonics=10, rate=SAMPLE_RATE):
    """THD from the 2nd to the `harmonics`th harmonic (those below half the rate), in dB of the fundamental."""
    fundamental = component(samples, hz, rate)
    power = sum(component(samples, k * hz, rate) ** 2 for k in range(2, harmonics + 1) if k * hz < rate / 2)
    return 10 * np.log10(max(power, 1e-300)) - 20 * np.log10(fundamental)


def held_tone(samples, hz, rate=SAMPLE_RATE, apart_ms=50.0):
    """The figures of a tone held at `hz` for a long time: `dropouts`, each stretch where it broke off or
    its phase jumped (a gap and the jump after it, closer than apart_ms, count once), with its sample;
    `longest_gap_ms`; `frequency` from a line fitted through every rising crossing; `phase_deviation_ms`,
    how far the crossings stray from that line at most: well under a sample for an unbroken wave, a
    lost or doubled stretch's length after a drop-out."""
    events = sorted([a for a, _ in gaps(samples, rate, hz=hz)] + [at for at, _ in phase_jumps(samples, hz, rate)])
    dropouts = [at for k, at in enumerate(events) if k == 0 or at - events[k - 1] > apart_ms * rate / 1000]
    longest = max((b - a for a, b in gaps(samples, rate, hz=hz)), default=0)
    times = rising_crossings(samples)
    assert len(times) > 20, "too few periods to measure"
    count = np.arange(len(times))
    line = np.polyfit(count, times, 1)
    deviation = np.max(np.abs(times - np.polyval(line, count)))
    return {"dropouts": dropouts, "longest_gap_ms": 1000.0 * longest / rate, "frequency": rate / line[0],
            "phase_deviation_ms": 1000.0 * deviation / rate}


def worst_other_component_db(samples, hz, reference, harmonics=True, rate=SAMPLE_RATE):
    """The strongest component of samples (a power of two of them) that is not the tone at hz (nor, with
    harmonics, one of its harmonics or DC), in dB below `reference` (an amplitude): a Blackman-Harris
    window and one FFT, the window's main lobe (7 bins) left out around each allowed component."""
    n = len(samples)
    window = blackman_harris(n)
    spectrum = 2 * np.abs(np.fft.rfft(samples * window)) / np.sum(window)
    bins = np.arange(len(spectrum)) * rate / n
    nearest = np.round(bins / hz) * hz if harmonics else np.full(len(bins), hz)
    others = spectrum[np.abs(bins - nearest) > 9 * rate / n]
    return 20 * np.log10(reference / max(np.max(others), 1e-300))


def sine_fit(samples, hz, rate=SAMPLE_RATE):
    """A sine of exactly `hz` fitted to samples by least squares, with a constant beside it: the tone's
    amplitude, the constant (an offset) and THD+N, the power of everything else against the tone's, in
    dB."""
    n = np.arange(len(samples))
    basis = np.column_stack([np.sin(2 * np.pi * hz * n / rate), np.cos(2 * np.pi * hz * n / rate), np.ones(len(n))])
    coefficients, *_ = np.linalg.lstsq(basis, samples, rcond=None)
    residual = samples - basis @ coefficients
    amplitude = np.hypot(coefficients[0], coefficients[1])
    return {"amplitude": amplitude, "offset": coefficients[2],
            "thd_n_db": 10 * np.log10(max(np.mean(residual ** 2), 1e-300) / (amplitude ** 2 / 2))}


RAMP_SAMPLES = 96  # the raised-cosine ramp where sound starts or stops: 2 ms at 48000 Hz


def end_fade_faults(samples, slack=4, lsb=2 / 32768):
    """What is wrong with how the sound ends: it must fade over the ramp, every one of the last
    RAMP_SAMPLES samples before the sound's last within the ramp's envelope (the raised cosine times
    the loudest sample, `slack` samples of it allowed for the quietest samples that round to 0, and two
    steps of a 16-bit file for its dither), and the file must end in silence. [] for a clean end; a tone
    cut at full level fails at its last sample."""
    faults = []
    if len(samples) and samples[-1] != 0:
        faults.append(f"the file ends on {samples[-1]:.6f}, not in silence")
    sounding = np.flatnonzero(samples)
    if len(sounding) == 0:
        return faults
    last = int(sounding[-1])
    peak = np.max(np.abs(samples))
    for before in range(min(RAMP_SAMPLES, last + 1)):
        share = min(before + 1 + slack, RAMP_SAMPLES) / RAMP_SAMPLES
        bound = peak * (1 - np.cos(np.pi * share)) / 2 + lsb
        if abs(samples[last - before]) > bound:
            faults.append(f"{before} samples before the sound's end: {samples[last - before]:.6f}, "
                          f"above the ramp's {bound:.6f}")
    return faults
