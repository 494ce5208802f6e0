#!/usr/bin/env python3
"""Memory of `orvik start` (with its store) over the fake connector.

  bench/gateway_memory.py large ORVIK_BIN FAKE_SERVER_BIN [MB ...]   (default 8 30)
      one tools/call whose only argument is a string of MB megabytes: the
      gateway's peak (VmHWM) before and after, and the growth over the size.
  bench/gateway_memory.py sequential ORVIK_BIN FAKE_SERVER_BIN [calls]  (default 100000)
      small tools/calls one after another, as an agent makes them: resident
      memory (VmRSS) after each tenth of the calls, and the peak.
  bench/gateway_memory.py guarded ORVIK_BIN FAKE_SERVER_BIN [calls]  (default 100000)
      the same with the six built-in guardrails on in block mode and 1 KB of
      text in each call's arguments.
  bench/gateway_memory.py pipelined ORVIK_BIN FAKE_SERVER_BIN [calls]  (default 40000)
      small tools/calls written ahead of their answers (up to 512 in flight):
      resident memory (VmRSS) after each tenth of the calls, and the peak.
"""
import json, os, shutil, subprocess, sys, tempfile

# The six built-in guardrails in block mode, shared with gateway_latency.mjs.
GUARDRAILS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "six_guardrails.yaml")
TEXT_1KB = ("The quick brown fox jumps over the lazy dog near the river bank. " * 16)[:1000]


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


class Gateway:
    def __init__(self, orvik, fake, guardrails=False):
        self.root = tempfile.mkdtemp(prefix="orvik-bench-mem-")
        root = self.root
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
            if guardrails:
                with open(GUARDRAILS) as g:
                    f.write(g.read())
        os.chmod(f"{cfg_dir}/config.yaml", 0o600)
        self.p = subprocess.Popen([orvik, "start"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        self.send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "bench", "version": "1"}}})
        self.reply(1)
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        for i in range(2, 200):  # until the connector's tools are listed
            self.send({"jsonrpc": "2.0", "id": i, "method": "tools/list"})
            if any(t["name"] == "fk__pid" for t in self.reply(i)["result"]["tools"]):
                break

    def send(self, obj, flush=True):
        self.p.stdin.write((json.dumps(obj, separators=(",", ":")) + "\n").encode())
        if flush:
            self.p.stdin.flush()

    def reply(self, want_id):
        return read_reply(self.p.stdout, want_id)

    def call(self, i, args, flush=True):
        self.send({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                   "params": {"name": "fk__pid", "arguments": args}}, flush)

    def vm(self, key):
        return vm(self.p.pid, key)

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)


def large(orvik, fake, sizes):
    print(f"{'message':>10} {'base':>9} {'peak':>9} {'growth/size':>12}")
    for mb in sizes or [8, 30]:
        size = mb * 1000 * 1000
        g = Gateway(orvik, fake)
        try:
            # A small call first so lazy setup is not counted as the message's cost.
            g.call(900, {})
            g.reply(900)
            base = g.vm("VmHWM")
            g.call(901, {"blob": "x" * size})
            r = g.reply(901)
            if "error" in r or r["result"].get("isError"):
                raise SystemExit(f"call failed: {json.dumps(r)[:300]}")
            peak = g.vm("VmHWM")
        finally:
            g.close()
        print(f"{mb:>7} MB {base / 2**20:>7.1f}Mi {peak / 2**20:>7.1f}Mi {(peak - base) / size:>11.2f}x")


def sequential(orvik, fake, calls, guardrails=False):
    g = Gateway(orvik, fake, guardrails)
    try:
        print(f"{'calls':>8} {'VmRSS':>9}")
        print(f"{0:>8} {g.vm('VmRSS') / 2**20:>7.1f}Mi")
        step = max(1, calls // 10)
        for i in range(calls):
            g.call(10 + i, {"i": i, "message": TEXT_1KB} if guardrails else {"i": i})
            r = g.reply(10 + i)
            if guardrails and ("error" in r or r["result"].get("isError")):
                raise SystemExit(f"call refused: {json.dumps(r)[:300]}")
            if (i + 1) % step == 0:
                print(f"{i + 1:>8} {g.vm('VmRSS') / 2**20:>7.1f}Mi", flush=True)
        print(f"peak (VmHWM) {g.vm('VmHWM') / 2**20:.1f} MiB")
    finally:
        g.close()


def pipelined(orvik, fake, calls, window=512):
    g = Gateway(orvik, fake)
    try:
        g.call(2000000, {})
        g.reply(2000000)
        print(f"{'calls':>8} {'VmRSS':>9}")
        print(f"{0:>8} {g.vm('VmRSS') / 2**20:>7.1f}Mi")
        sent = done = 0
        step = max(1, calls // 10)
        while done < calls:
            while sent < calls and sent - done < window:
                g.call(10 + sent, {"i": sent}, flush=False)
                sent += 1
            g.p.stdin.flush()
            line = g.p.stdout.readline()
            if not line:
                raise SystemExit("gateway closed its output")
            if "id" in json.loads(line):
                done += 1
                if done % step == 0:
                    print(f"{done:>8} {g.vm('VmRSS') / 2**20:>7.1f}Mi")
        print(f"peak (VmHWM) {g.vm('VmHWM') / 2**20:.1f} MiB")
    finally:
        g.close()


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("large", "sequential", "guarded", "pipelined"):
        sys.exit(__doc__)
    mode, orvik, fake = sys.argv[1:4]
    rest = [int(a) for a in sys.argv[4:]]
    if mode == "large":
        large(orvik, fake, rest)
    elif mode in ("sequential", "guarded"):
        sequential(orvik, fake, rest[0] if rest else 100000, guardrails=mode == "guarded")
    else:
        pipelined(orvik, fake, rest[0] if rest else 40000)


main()
