#!/usr/bin/env python3
"""Writes a Fountain screenplay of a given size: N scenes over L locations,
each scene with a short action line and three speakers, so that every one of
C characters speaks somewhere. Parsed by tavik-tools, it gives a package of
N scenes, C characters and L locations.

  gen_screenplay.py <out.fountain> --scenes N --characters C --locations L
"""
import argparse
import random

FIRST = ("anna ben clara dmitri edith felix greta hugo ines jonas kira leon mara "
         "nils olga pavel quinn rosa sven tilda ugo vera walt xenia yusuf zora "
         "abel bruna cyril dora").split()
LAST = ("black stone hale marsh reed frost lane moss vale cross brook wren dale "
        "finch hart pike rowe shaw thorn wells").split()
PLACES = ("old new upper lower north south east west back front small grand "
          "quiet busy dark bright empty crowded narrow wide").split()
ROOMS = ("harbor kitchen station office garden library alley studio market "
         "chapel bridge cellar attic rooftop lobby").split()
TIMES = ("DAY", "NIGHT", "MORNING", "EVENING", "CONTINUOUS")
WORDS = ("the rain keeps falling on the empty street while she waits for a call "
         "that never comes and the city hums behind the glass").split()


def names(a, b, n):
    out = [f"{x} {y}" for y in b for x in a]
    if len(out) < n:
        raise SystemExit(f"gen_screenplay: at most {len(out)} names")
    return out[:n]


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--scenes", type=int, required=True)
    ap.add_argument("--characters", type=int, required=True)
    ap.add_argument("--locations", type=int, required=True)
    ap.add_argument("--seed", type=int, default=11)
    args = ap.parse_args()
    if args.scenes < args.locations or 3 * args.scenes < args.characters:
        raise SystemExit("gen_screenplay: too few scenes for every character and location")
    rng = random.Random(args.seed)
    people = [n.upper() for n in names(FIRST, LAST, args.characters)]
    places = [n.upper() for n in names(PLACES, ROOMS, args.locations)]

    lines = ["Title: Generated Bench Screenplay", "Author: tavik bench", ""]
    for s in range(args.scenes):
        setting = "EXT." if s % 3 == 0 else "INT."
        lines += [f"{setting} {places[s % len(places)]} - {TIMES[s % len(TIMES)]}", ""]
        lines += [sentence(rng, 14), ""]
        for k in range(3):
            lines += [people[(3 * s + k) % len(people)], sentence(rng, 9), ""]
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
