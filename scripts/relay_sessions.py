#!/usr/bin/env python3
"""Runs the relay sessions of tests/python/relay_sessions.py (three reference-Yjs clients with their
UndoManagers, our replicas behind a relay that reorders, delays and duplicates) over many seeds, with the
clients sharing a room of Debian's y-websocket server in every other session, and prints each failure, the
count and the time per session. Run from the repository with the package installed in .venv:

    .venv/bin/python scripts/relay_sessions.py [--sessions N] [--first SEED] [--no-server] [--stores]

With --stores every session's replicas keep their rooms in SQLite stores (examples/room_store.py) in a
temporary folder and restart from them now and then."""

import argparse
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import relay_sessions  # noqa: E402
from yjs_node import JsDocs, WebsocketServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sessions", type=int, default=1200)
    parser.add_argument("--first", type=int, default=100_000, help="the first seed")
    parser.add_argument("--no-server", action="store_true", help="the clients hear each other through the relay")
    parser.add_argument("--stores", action="store_true", help="replicas keep their rooms in stores and restart")
    args = parser.parse_args()
    js = JsDocs()
    server = None if args.no_server else WebsocketServer()
    failed = 0
    started = time.perf_counter()
    try:
        for seed in range(args.first, args.first + args.sessions):
            try:
                with tempfile.TemporaryDirectory() as folder:
                    found = relay_sessions.session(seed, js, server if seed % 2 else None,
                                                   stores=folder if args.stores else None)
            except Exception as error:  # a crash is a failure of the session, reported with its seed
                found = f"seed {seed}: {type(error).__name__}: {error}"
            if found:
                failed += 1
                print(found[:1500], flush=True)
    finally:
        js.close()
        if server is not None:
            server.stop()
    spent = time.perf_counter() - started
    print(f"{failed} of {args.sessions} sessions failed in {spent:.1f} s ({spent / args.sessions * 1000:.0f} ms each)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
