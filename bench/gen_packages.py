#!/usr/bin/env python3
"""Writes a projects directory of git-tracked packages for the discovery benchmark.

Each package is a git repository with a local bare upstream, one commit ahead
of it, with a changed tracked file, a staged file, untracked files and stored
analyses, so every git command discovery runs has work to do. Output is
deterministic for a given count.

    gen_packages.py OUT --packages 100

OUT/projects holds the packages, OUT/upstreams their bare upstreams.
"""

import argparse
import json
import os
import subprocess

GIT_ENV = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null",
               GIT_AUTHOR_DATE="2026-01-01T00:00:00Z", GIT_COMMITTER_DATE="2026-01-01T00:00:00Z")
IDENTITY = ["-c", "user.name=Bench", "-c", "user.email=bench@example.com",
            "-c", "init.defaultBranch=main", "-c", "commit.gpgSign=false"]


def git(repo, *args):
    subprocess.run(["git", *IDENTITY, "-C", repo, *args], check=True, env=GIT_ENV,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def lines(prefix, n):
    return "".join(f"{prefix} line {i}\n" for i in range(n))


def package(root, upstreams, i, scenes=40, characters=12, locations=8):
    name = f"Project {i:03d}.zezi"
    pkg = os.path.join(root, name)
    write(os.path.join(pkg, "manifest.json"), json.dumps({"title": f"Project {i:03d}"}))
    meta = os.path.join(pkg, "metadata")
    write(os.path.join(meta, "scenes.json"),
          json.dumps({"scenes": [{"id": f"scn_{s:03d}"} for s in range(scenes)]}))
    write(os.path.join(meta, "characters.json"),
          json.dumps({"characters": [{"id": f"chr_{c:03d}"} for c in range(characters)]}))
    write(os.path.join(meta, "locations.json"),
          json.dumps([{"id": f"loc_{l:03d}"} for l in range(locations)]))
    write(os.path.join(meta, "artifacts", "story-storage.db"), "db")
    for kind, n in (("scene", scenes), ("character", characters), ("location", locations)):
        for e in range(n):
            write(os.path.join(meta, "analysis", "run1", kind, f"{kind}_{e:03d}.json"),
                  json.dumps({f"{kind}_id": f"{kind[:3]}_{e:03d}", "summary": "stored analysis"}))
    write(os.path.join(pkg, "text.fountain"), lines("INT. ROOM - DAY", 400))
    write(os.path.join(pkg, "notes.md"), lines("note", 50))
    write(os.path.join(pkg, ".gitignore"), ".DS_Store\n*.log\nmetadata/artifacts/\n")

    bare = os.path.join(upstreams, f"p{i:03d}.git")
    os.makedirs(bare)
    git(bare, "init", "--quiet", "--bare")
    git(pkg, "init", "--quiet")
    git(pkg, "add", "-A")
    git(pkg, "commit", "--quiet", "-m", "import")
    git(pkg, "remote", "add", "origin", bare)
    git(pkg, "push", "--quiet", "-u", "origin", "main")
    # One commit ahead of the upstream.
    write(os.path.join(pkg, "notes.md"), lines("note", 60))
    git(pkg, "commit", "--quiet", "-am", "more notes")
    # Unstaged change, staged file, untracked files.
    write(os.path.join(pkg, "text.fountain"), lines("INT. ROOM - NIGHT", 20) + lines("INT. ROOM - DAY", 390))
    write(os.path.join(pkg, "staged.md"), lines("staged", 30))
    git(pkg, "add", "staged.md")
    write(os.path.join(pkg, "drafts", "draft-a.fountain"), lines("draft a", 200))
    write(os.path.join(pkg, "drafts", "draft-b.fountain"), lines("draft b", 200))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--packages", type=int, default=100)
    args = ap.parse_args()
    root = os.path.join(args.out, "projects")
    upstreams = os.path.join(args.out, "upstreams")
    os.makedirs(root)
    os.makedirs(upstreams)
    for i in range(args.packages):
        package(root, upstreams, i)


if __name__ == "__main__":
    main()
