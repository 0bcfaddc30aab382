#!/usr/bin/python3
"""Camera frames of one still object for the "oscar" -> "obstacle_manager" test.

  oscar_detections.py HEADING RANGE ANGLE RANGE_SIGMA_PCT ANGLE_SIGMA_DEG COUNT SEED

The object lies RANGE metres from the boat, ANGLE degrees clockwise from the
bow of a boat heading HEADING degrees. Prints JSON:
  "north", "east": where the object lies from the boat, metres;
  "bearing": its bearing from north, degrees;
  "alongSigma", "acrossSigma": the standard deviations of one detection
      along and across the line of sight, metres;
  "frames": COUNT websocket texts as the camera server sends them, each with
      the object measured with Gaussian noise of the given deviations
      (numpy, seeded, so every run sends the same frames).
"""
import json
import sys

import numpy


def main():
    heading, rng, angle, range_pct, angle_deg = (float(a) for a in sys.argv[1:6])
    count, seed = int(sys.argv[6]), int(sys.argv[7])
    bearing = numpy.deg2rad(heading + angle)
    gen = numpy.random.default_rng(seed)
    distances = rng + gen.normal(0.0, rng * range_pct / 100.0, count)
    angles = angle + gen.normal(0.0, angle_deg, count)
    frames = []
    for k in range(count):
        proposal = {
            "trackerId": 1,
            "detectionCount": k + 1,
            "distance": {"value": round(float(distances[k]), 4)},
            "angle": {"value": round(float(angles[k]), 5)},
            "size": {"value": 4.0},
            "velocity": {"values": [0.0, 0.0, 0.0]},
        }
        frames.append(json.dumps({"proposals": [proposal]}, separators=(",", ":")))
    print(json.dumps({
        "north": float(rng * numpy.cos(bearing)),
        "east": float(rng * numpy.sin(bearing)),
        "bearing": float(numpy.rad2deg(bearing)),
        "alongSigma": rng * range_pct / 100.0,
        "acrossSigma": float(rng * numpy.deg2rad(angle_deg)),
        "frames": frames,
    }))


if __name__ == "__main__":
    main()
