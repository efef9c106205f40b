#!/usr/bin/env python3
"""Checks the include rules of the tree.

- A quoted include names a header of the same folder bare, a platform header as "tavrin/platform/...",
  and any other of our headers by its path from the repository root.
- platform/ includes nothing of the folders above it, and no folder includes a test's, benchmark's or fuzz
  target's header unless it is one itself.
- The folders' include graph has no circle.
Prints each breach and exits 1 when there is one.
"""
import os
import re
import subprocess
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.chdir(root)
files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], capture_output=True, text=True,
                       check=True).stdout.split()
code_tops = ("platform", "TavrinMFA", "TavrinMFASetup", "logrotate", "authhost", "tests", "bench", "fuzz")
product_tops = ("platform", "TavrinMFA", "TavrinMFASetup", "logrotate", "authhost")
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
problems = []
edges = {}

for f in files:
    if not f.endswith((".h", ".cpp", ".c")) or f.split("/")[0] not in code_tops or not os.path.exists(f):
        continue
    folder = os.path.dirname(f)
    with open(f, encoding="utf-8") as fh:
        text = fh.read()
    for name in include.findall(text):
        if os.path.exists(os.path.join(folder, name)) and "/" not in name:
            target = folder
        elif name.startswith("tavrin/platform/") and os.path.exists(os.path.join("platform/include", name)):
            target = "platform"
        elif "/" in name and os.path.exists(name):
            target = os.path.dirname(name)
            if target == folder:
                problems.append(f"{f}: names its own folder's header {name} from the root; name it bare")
        else:
            problems.append(f"{f}: \"{name}\" is neither a header of its folder nor named from the root")
            continue
        # platform/ is one library folder however its headers and sources are split.
        src_top = "platform" if folder.startswith("platform/") else folder
        if target.startswith("platform/"):
            target = "platform"
        if src_top == "platform" and target != "platform":
            problems.append(f"{f}: platform/ includes {name} from above it")
        if folder.split("/")[0] in product_tops and target.split("/")[0] not in product_tops:
            problems.append(f"{f}: product code includes {name}")
        if target != src_top:
            edges.setdefault(src_top, set()).add(target)

# Circles between folders (depth-first search over the folder graph).
state = {}
def visit(node, path):
    state[node] = 1
    for nxt in sorted(edges.get(node, ())):
        if state.get(nxt) == 1:
            cycle = path[path.index(nxt):] + [nxt]
            problems.append("folder circle: " + " -> ".join(cycle))
        elif nxt not in state:
            visit(nxt, path + [nxt])
    state[node] = 2
for node in sorted(edges):
    if node not in state:
        visit(node, [node])

for p in problems:
    print("check-layout:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
