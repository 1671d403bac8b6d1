#!/usr/bin/env python3
"""Writes a synthetic story project of a given size for the benchmarks.

The project has a story graph (scenes, characters with traits and
relationships, locations), a screenplay with one scene per graph scene, an
event log such as the external tool writes, and a signal log with detected
findings and their lifecycle records. Output is deterministic for a seed.

    gen_project.py OUT --scenes 5000 --characters 500 --locations 200 \
        --events 200000 --signals 100000
"""

import argparse
import json
import os
import random

TRAITS = ["brave", "cowardly", "honest", "deceitful", "kind", "cruel", "loyal",
          "treacherous", "calm", "anxious", "curious", "stubborn", "proud", "humble",
          "patient", "wary", "generous", "practical", "watchful", "reckless"]
RELATIONS = ["friend", "rival", "ally", "enemy", "sibling", "mentor", "employer",
             "neighbour", "partner"]
TITLE_WORDS = ["Harbour", "Ledger", "Storm", "Chase", "Letter", "Confession", "Tide",
               "Bond", "Reveal", "Lamp", "Quarrel", "Escape", "Bargain", "Backstory",
               "Crossing", "Growth", "Reckoning", "Signal", "Debt", "Return"]
ACTION = ["Wind rattles the shutters.", "Rain drives across the quay.",
          "A door bangs somewhere below.", "The lamp gutters and steadies.",
          "Gulls wheel over the nets.", "Footsteps on the stair, then silence.",
          "A chart is unrolled across the table.", "The kettle begins to sing."]
LINES = ["You said the reef had moved.", "It has not moved in ninety years.",
         "Then who moved the chart?", "Nobody asked you to stay.",
         "I counted the soundings twice.", "Keep the light burning, whatever happens.",
         "We are out of oil by Thursday.", "Read me the last entry again."]
OPS = ["bot.analyze.scene", "bot.parse.screenplay", "bot.ingest.graph",
       "bot.analyze.character", "graph.update.location"]
SEVERITIES = ["low", "medium", "high"]
DOMAINS = ["structure", "character", "relationships", "dialogue", "scene-purpose", "pacing"]
LIFECYCLE = ["acknowledged", "deferred", "resolved", "ignored", "archived"]

CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def ulid(rng, ms):
    t = ""
    for _ in range(10):
        t = CROCKFORD[ms % 32] + t
        ms //= 32
    return t + "".join(rng.choice(CROCKFORD) for _ in range(16))


def stamp(i):
    return "2026-%02d-%02dT%02d:%02d:%02d.%03dZ" % (
        1 + (i // 2419200) % 12, 1 + (i // 86400) % 28, (i // 3600) % 24,
        (i // 60) % 60, i % 60, i % 1000)


def dump(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def write_story(root, rng, n_scenes, n_chars, n_locs):
    scenes = []
    for i in range(n_scenes):
        kind = "act" if i % 250 == 0 else "scene"
        title = "%s %s %d" % (rng.choice(TITLE_WORDS), rng.choice(TITLE_WORDS), i + 1)
        scenes.append({"id": "s%05d" % (i + 1), "title": title, "type": kind})
    chars = []
    for i in range(n_chars):
        traits = rng.sample(TRAITS, 3)
        rels = {}
        for _ in range(rng.randint(0, 4)):
            other = rng.randrange(n_chars)
            if other != i:
                rels["c%04d" % (other + 1)] = rng.choice(RELATIONS)
        c = {"id": "c%04d" % (i + 1), "name": "Person%d" % (i + 1),
             "voice": "Speaks in short sentences.", "traits": traits}
        if rels:
            c["relationships"] = rels
        chars.append(c)
    locs = [{"id": "l%04d" % (i + 1), "name": "Place %d" % (i + 1)} for i in range(n_locs)]
    graph = {"schemaVersion": "1.0.0",
             "story": {"id": "bench", "title": "Benchmark Story", "scenes": scenes,
                       "characters": chars, "locations": locs}}
    os.makedirs(os.path.join(root, "story"), exist_ok=True)
    with open(os.path.join(root, "story", "story.json"), "w") as f:
        json.dump(graph, f, indent=2)


def write_screenplay(root, rng, n_scenes, n_chars, n_locs):
    out = ["Title: Benchmark Story", ""]
    # A handful of talkative characters, many quiet ones, some never heard.
    speakers = max(1, n_chars * 4 // 5)
    for i in range(n_scenes):
        out.append("%s. PLACE %d - %s" % (rng.choice(["INT", "EXT"]), rng.randrange(n_locs) + 1,
                                         rng.choice(["DAY", "NIGHT", "DAWN"])))
        out.append("")
        for _ in range(rng.randint(1, 4)):
            out.append(rng.choice(ACTION))
            out.append("")
        for _ in range(rng.randint(0, 6)):
            who = int(rng.paretovariate(1.2)) % speakers + 1
            out.append("PERSON%d" % who)
            out.append(rng.choice(LINES))
            out.append("")
    with open(os.path.join(root, "text.fountain"), "w") as f:
        f.write("\n".join(out) + "\n")


def write_events(meta, rng, n_events, n_scenes, n_chars, n_locs):
    with open(os.path.join(meta, "events.jsonl"), "w") as f:
        for i in range(n_events):
            op = OPS[i % len(OPS)]
            if op.endswith("scene"):
                target = {"kind": "scene", "id": "s%05d" % (rng.randrange(n_scenes) + 1)}
            elif op.endswith("character"):
                target = {"kind": "character", "id": "c%04d" % (rng.randrange(n_chars) + 1)}
            elif op.endswith("location"):
                target = {"kind": "location", "id": "l%04d" % (rng.randrange(n_locs) + 1)}
            else:
                target = {"kind": "project", "id": "bench"}
            ev = {"schemaVersion": "1.0.0", "eventId": ulid(rng, 1767225600000 + i),
                  "ts": stamp(i), "op": op, "status": "ok",
                  "producer": {"name": "tavik-tools", "version": "0.4.1"},
                  "project": {"id": "bench", "root": "/projects/bench"},
                  "target": target,
                  "run": {"runId": "run-%06d" % (i // 50)},
                  "metrics": {"durationMs": rng.randrange(5, 900), "tokens": rng.randrange(2000)},
                  "data": {"summary": rng.choice(LINES), "confidence": round(rng.random(), 3)}}
            f.write(dump(ev) + "\n")


def write_signals(meta, rng, n_signals, n_scenes, n_chars):
    detected = []
    with open(os.path.join(meta, "signals.jsonl"), "w") as f:
        for i in range(n_signals):
            ts = stamp(i * 3)
            if not detected or i % 2 == 0:
                sid = ulid(rng, 1767225600000 + i)
                if rng.random() < 0.5:
                    scope = {"kind": "scene", "targets": ["s%05d" % (rng.randrange(n_scenes) + 1)]}
                else:
                    scope = {"kind": "character",
                             "targets": ["c%04d" % (rng.randrange(n_chars) + 1)]}
                sig = {"signalId": sid, "severity": rng.choice(SEVERITIES),
                       "domain": rng.choice(DOMAINS), "scope": scope,
                       "message": "Finding %d: %s" % (i, rng.choice(LINES)), "provenance": {}}
                rec = {"signalEventId": ulid(rng, 1767225600000 + i), "signalId": sid,
                       "eventType": "detected", "timestamp": ts, "signal": sig}
                detected.append(sid)
            else:
                sid = rng.choice(detected)
                rec = {"signalEventId": ulid(rng, 1767225600000 + i), "signalId": sid,
                       "eventType": rng.choice(LIFECYCLE), "timestamp": ts,
                       "signal": {"signalId": "", "severity": "", "domain": "",
                                  "scope": {"kind": "", "targets": None}, "message": "",
                                  "provenance": {}},
                       "note": "reviewed in pass %d" % (i % 7)}
            f.write(dump(rec) + "\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    p.add_argument("--scenes", type=int, default=5000)
    p.add_argument("--characters", type=int, default=500)
    p.add_argument("--locations", type=int, default=200)
    p.add_argument("--events", type=int, default=200000)
    p.add_argument("--signals", type=int, default=100000)
    p.add_argument("--seed", type=int, default=7)
    a = p.parse_args()
    rng = random.Random(a.seed)
    meta = os.path.join(a.out, "metadata")
    os.makedirs(meta, exist_ok=True)
    write_story(a.out, rng, a.scenes, a.characters, a.locations)
    write_screenplay(a.out, rng, a.scenes, a.characters, a.locations)
    write_events(meta, rng, a.events, a.scenes, a.characters, a.locations)
    write_signals(meta, rng, a.signals, a.scenes, a.characters)
    # An earlier analysis of a different story: this run sees a changed story.
    with open(os.path.join(meta, "story-state.jsonl"), "w") as f:
        f.write(dump({"type": "story-state", "timestamp": "2026-01-01T00:00:00Z",
                      "stateHash": "0" * 64}) + "\n")


if __name__ == "__main__":
    main()
