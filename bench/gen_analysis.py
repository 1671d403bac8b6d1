#!/usr/bin/env python3
"""Writes a package's analysis directory with N JSON files in the layouts the
project view's analysis index reads:

  70%  metadata/analysis/<run>/<kind>/<id>.json   {"<kind>_id": id, "analysis": {...}}
  10%  metadata/analysis/<run>/<kind>s/result-N.json   the id nested: {"result": {"target_id": ...}}
   8%  metadata/analysis/reports/report-N.json    {"type": "<Kind> analysis", "entity_id": ...}
   5%  metadata/analysis/<run>/<kind>/analysis-<id>.final.json   a list, not an object (name rules)
   7%  metadata/analysis/<ULID>.json              run records of the feedback loop (no entity)

  gen_analysis.py <package-dir> --files N
"""
import argparse
import json
import os
import random

KINDS = [("scene", "scn"), ("character", "chr"), ("location", "loc")]
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
WORDS = ("the rain keeps falling on the empty street while she waits for a call "
         "that never comes and the city hums behind the glass").split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def analysis(rng):
    return {
        "summary": sentence(rng, 40),
        "narrative_role": sentence(rng, 12),
        "emotional_tone": sentence(rng, 8),
        "themes": [sentence(rng, 3) for _ in range(4)],
        "plot_beats": [sentence(rng, 10) for _ in range(5)],
        "strengths": [sentence(rng, 8) for _ in range(3)],
        "development_areas": [sentence(rng, 8) for _ in range(2)],
        "scores": {"pacing": rng.randint(1, 10), "clarity": rng.randint(1, 10)},
    }


def ulid(rng):
    return "".join(rng.choice(CROCKFORD) for _ in range(26))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("package")
    ap.add_argument("--files", type=int, required=True)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    root = os.path.join(args.package, "metadata", "analysis")
    runs = [ulid(rng) for _ in range(max(1, args.files // 1000))]

    def write(rel, text):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    for i in range(args.files):
        kind, prefix = KINDS[i % 3]
        run = runs[i % len(runs)]
        eid = f"{prefix}_{i:06d}"
        r = i % 100
        if r < 70:
            doc = {f"{kind}_id": eid, "analysis": analysis(rng)}
            write(f"{run}/{kind}/{eid}.json", json.dumps(doc, indent=2))
        elif r < 80:
            doc = {"meta": {"model": "m", "tokens": rng.randint(100, 9000)},
                   "result": {"target_id": eid, "analysis": analysis(rng)}}
            write(f"{run}/{kind}s/result-{i}.json", json.dumps(doc))
        elif r < 88:
            doc = {"type": f"{kind.capitalize()} analysis", "entity_id": eid,
                   "body": analysis(rng)}
            write(f"reports/report-{i}.json", json.dumps(doc))
        elif r < 93:
            write(f"{run}/{kind}/analysis-{eid}.final.json", '["truncated", ' + json.dumps(sentence(rng, 20)) + ']')
        else:
            doc = {"runId": ulid(rng), "createdAt": "2026-01-01T00:00:00Z",
                   "scope": {"kind": "story", "targets": []},
                   "stats": {"signals": rng.randint(0, 50)}, "notes": sentence(rng, 30)}
            write(f"{doc['runId']}.json", json.dumps(doc, indent=2))


if __name__ == "__main__":
    main()
