#!/usr/bin/env python3
"""Peak memory of `orvik start` for one tools/call carrying one big string.

Starts the gateway in a private HOME with the fake connector, sends
initialize, then a tools/call whose only argument is SIZE bytes, and reads
the gateway's VmHWM before and after. Prints the peak and the ratio of the
growth to the message size.

  bench/large_message.py ORVIK_BIN FAKE_SERVER_BIN [MiB ...]   (default 8 30)
"""
import json, os, shutil, subprocess, sys, tempfile


def vm(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def read_reply(out, want_id):
    while True:
        line = out.readline()
        if not line:
            raise SystemExit("gateway closed its output")
        msg = json.loads(line)
        if msg.get("id") == want_id:
            return msg


def run(orvik, fake, size):
    root = tempfile.mkdtemp(prefix="orvik-bench-large-")
    env = {
        "PATH": os.environ.get("PATH", ""), "HOME": root,
        "XDG_CONFIG_HOME": f"{root}/.config", "XDG_DATA_HOME": f"{root}/.local/share",
        "XDG_STATE_HOME": f"{root}/.local/state", "XDG_CACHE_HOME": f"{root}/.cache",
        "ORVIK_NO_AUTO_LOGIN": "1", "ORVIK_NO_AUTO_LINK": "1",
        "ORVIK_NO_UPDATE_CHECK": "1", "ORVIK_NO_SEED_AUTH": "1",
    }
    cfg_dir = f"{root}/.config/orvik"
    os.makedirs(cfg_dir, mode=0o700)
    with open(f"{cfg_dir}/config.yaml", "w") as f:
        f.write(f"server:\n  name: orvik\nupstream:\n  fk:\n    command: {json.dumps(fake)}\n    enabled: true\n")
    os.chmod(f"{cfg_dir}/config.yaml", 0o600)
    p = subprocess.Popen([orvik, "start"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    try:
        def send(obj):
            p.stdin.write((json.dumps(obj, separators=(",", ":")) + "\n").encode())
            p.stdin.flush()
        send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "bench", "version": "1"}}})
        read_reply(p.stdout, 1)
        send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        # Wait until the connector's tools are listed.
        for i in range(2, 200):
            send({"jsonrpc": "2.0", "id": i, "method": "tools/list"})
            tools = read_reply(p.stdout, i)["result"]["tools"]
            if any(t["name"] == "fk__pid" for t in tools):
                break
        # A small call first so lazy setup is not counted as the message's cost.
        send({"jsonrpc": "2.0", "id": 900, "method": "tools/call", "params": {"name": "fk__pid", "arguments": {}}})
        read_reply(p.stdout, 900)
        base = vm(p.pid, "VmHWM")
        send({"jsonrpc": "2.0", "id": 901, "method": "tools/call",
              "params": {"name": "fk__pid", "arguments": {"blob": "x" * size}}})
        r = read_reply(p.stdout, 901)
        if "error" in r or r["result"].get("isError"):
            raise SystemExit(f"call failed: {json.dumps(r)[:300]}")
        peak = vm(p.pid, "VmHWM")
        return base, peak
    finally:
        p.stdin.close()
        p.wait(timeout=30)
        shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    orvik, fake = sys.argv[1], sys.argv[2]
    sizes = [int(s) for s in sys.argv[3:]] or [8, 30]
    print(f"{'message':>10} {'base':>9} {'peak':>9} {'growth/size':>12}")
    for mib in sizes:
        size = mib * 1000 * 1000
        base, peak = run(orvik, fake, size)
        print(f"{mib:>7} MB {base / 2**20:>7.1f}Mi {peak / 2**20:>7.1f}Mi {(peak - base) / size:>11.2f}x")


main()
