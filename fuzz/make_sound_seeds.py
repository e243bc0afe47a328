#!/usr/bin/env python3
"""Writes the seeds of fuzz_wav_source into fuzz/corpus/wav_source/ through libsndfile: a few
hundred frames of a sine and a ramp per channel, in the WAV and FLAC forms the host reads, a
few KB each. The patch seeds name them as sources.
    fuzz/make_sound_seeds.py"""
import ctypes
import ctypes.util
import math
import pathlib


class SfInfo(ctypes.Structure):
    _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int),
                ("channels", ctypes.c_int), ("format", ctypes.c_int),
                ("sections", ctypes.c_int), ("seekable", ctypes.c_int)]


WAV, WAVEX, FLAC = 0x010000, 0x130000, 0x170000
PCM_U8, PCM_16, PCM_24, FLOAT = 0x0005, 0x0002, 0x0003, 0x0006
SFM_WRITE = 0x20
SEEDS = [("pcm8_mono.wav", WAV | PCM_U8, 1), ("pcm16_mono.wav", WAV | PCM_16, 1),
         ("pcm24_stereo.wav", WAV | PCM_24, 2), ("float32_stereo.wav", WAV | FLOAT, 2),
         ("pcm16_quad.wav", WAVEX | PCM_16, 4), ("pcm16_mono.flac", FLAC | PCM_16, 1),
         ("pcm24_stereo.flac", FLAC | PCM_24, 2)]
FRAMES = 300

sndfile = ctypes.CDLL(ctypes.util.find_library("sndfile"))
sndfile.sf_open.restype = ctypes.c_void_p
sndfile.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(SfInfo)]
sndfile.sf_writef_float.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float),
                                    ctypes.c_int64]
sndfile.sf_close.argtypes = [ctypes.c_void_p]
folder = pathlib.Path(__file__).resolve().parent / "corpus" / "wav_source"
folder.mkdir(parents=True, exist_ok=True)
for name, form, channels in SEEDS:
    info = SfInfo(0, 44100, channels, form, 0, 0)
    file = sndfile.sf_open(str(folder / name).encode(), SFM_WRITE, ctypes.byref(info))
    if not file:
        raise SystemExit(f"{name}: libsndfile cannot write this form")
    samples = (ctypes.c_float * (FRAMES * channels))()
    for frame in range(FRAMES):
        for channel in range(channels):
            sine = 0.8 * math.sin(2 * math.pi * 441 * (channel + 1) * frame / 44100)
            ramp = frame / FRAMES * 2 - 1
            samples[frame * channels + channel] = sine if channel % 2 == 0 else ramp
    if sndfile.sf_writef_float(file, samples, FRAMES) != FRAMES:
        raise SystemExit(f"{name}: not written")
    sndfile.sf_close(file)
