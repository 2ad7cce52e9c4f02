#!/usr/bin/env python3
"""How fast kora-klang's output comes back through a real sound server, and whether it leaks.

Starts PulseAudio (or PipeWire with WirePlumber and its PulseAudio service, on a private session
bus) on a private runtime folder with two null sinks, kora-demo-server, and
kora-klang playing a steady looped tone, then for each case TRIES times over:
  restart  the server killed and started again: from the moment it answers again until its
           default sink's monitor carries the tone
  default  the default sink switched to the other one: until the new default's monitor carries it
  named    kora-klang playing on --device KoraB, the sink unloaded and loaded again: from the load
           until kora_b's monitor carries the tone
and prints the median and the worst of each. With --restarts N it restarts the server N times in
one run and prints kora-klang's resident memory after the 10th and after the last restart.

  bench/soundserver.py [--build build] [--server pulseaudio|pipewire] [--driver pulseaudio|pipewire]
                       [--tries 10] [--restarts 100]
"""

import argparse
import array
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave

RATE = 48000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--tries", type=int, default=10)
    ap.add_argument("--restarts", type=int, default=0)
    ap.add_argument("--cases", default="restart,default,named")
    ap.add_argument("--server", default="pulseaudio", choices=["pulseaudio", "pipewire"])
    ap.add_argument("--driver", default="pulseaudio", choices=["pulseaudio", "pipewire"])
    a = ap.parse_args()
    print(f"server {a.server}, SDL driver {a.driver}")
    bench = TBench(os.path.abspath(os.path.join(a.build, "bin")), a.server, a.driver)
    try:
        for case in a.cases.split(","):
            if case:
                times = getattr(bench, case)(a.tries)
                report(case, times)
        if a.restarts:
            bench.rss(a.restarts)
    finally:
        bench.close()


def report(case, times):
    heard = [t for t in times if t is not None]
    if not heard:
        print(f"{case:8s} never heard again in {len(times)} tries")
        return
    print(f"{case:8s} median {statistics.median(heard):.2f} s, worst {max(heard):.2f} s, "
          f"heard again {len(heard)} of {len(times)}")


class TBench:
    def __init__(self, bin_dir, server, driver):
        self.bin = bin_dir
        self.kind = server
        self.dir = tempfile.mkdtemp(prefix="kora-bench-")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, HOME=self.dir, SDL_AUDIODRIVER=driver,
                        DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.dir, "bus"))
        self.env.pop("PULSE_SERVER", None)
        self.bus = None
        if server == "pipewire":
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork",
                                         "--address=" + self.env["DBUS_SESSION_BUS_ADDRESS"]], env=self.env)
            while not os.path.exists(os.path.join(self.dir, "bus")):
                time.sleep(0.01)
        with open(os.path.join(self.dir, "kora.pa"), "w") as f:
            f.write("load-module module-native-protocol-unix\n"
                    "load-module module-null-sink sink_name=kora_a sink_properties=device.description=KoraA\n"
                    "load-module module-null-sink sink_name=kora_b sink_properties=device.description=KoraB\n"
                    "set-default-sink kora_a\n")
        with wave.open(os.path.join(self.dir, "ton.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(b"".join(int(8000 * math.sin(2 * math.pi * 480 * i / RATE)).to_bytes(2, "little", signed=True)
                                   for i in range(RATE)))
        with open(os.path.join(self.dir, "ton.xml"), "w") as f:
            f.write('<soundset name="Ton"><sound name="Ton" looped="True"><file name="ton.wav"/>'
                    '<volume value="RPM"><refpoint x="0" y="1"/><refpoint x="100000" y="1"/></volume>'
                    '</sound></soundset>\n')
        self.server = None
        self.start_server()
        self.data = subprocess.Popen([os.path.join(self.bin, "kora-demo-server"), "--port", "0"],
                                     stderr=subprocess.PIPE, text=True)
        line = self.data.stderr.readline()
        self.port = line.rsplit(":", 1)[1].strip()
        self.klang = None

    def close(self):
        self.stop_klang()
        self.data.terminate()
        self.stop_server()
        if self.bus:
            self.bus.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_server(self):
        if self.kind == "pulseaudio":
            self.server = [subprocess.Popen(["pulseaudio", "-n", "-F", os.path.join(self.dir, "kora.pa"),
                                             "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                             "--log-level=error"], env=self.env, stderr=subprocess.DEVNULL)]
        else:
            # The session manager gives up when PipeWire does not answer yet.
            self.server = [subprocess.Popen(["pipewire"], env=self.env, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)]
            while not os.path.exists(os.path.join(self.dir, "pipewire-0.lock")) or \
                    subprocess.run(["pw-cli", "info", "0"], env=self.env, capture_output=True).returncode != 0:
                time.sleep(0.01)
            self.server += [subprocess.Popen([p], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                            for p in ("wireplumber", "pipewire-pulse")]
            while "Server Name" not in self.pactl("info"):
                time.sleep(0.01)
            for sink, description in (("kora_a", "KoraA"), ("kora_b", "KoraB")):
                self.load(sink, description)
        while "kora_b" not in self.pactl("list", "short", "sinks") or \
                "Default Sink: kora_a" not in self.pactl("info"):
            self.pactl("set-default-sink", "kora_a")
            time.sleep(0.01)
        return time.monotonic()

    def load(self, sink, description):
        self.pactl("load-module", "module-null-sink", "sink_name=" + sink,
                   "sink_properties=device.description=" + description)

    def stop_server(self):
        for p in self.server or []:
            p.kill()
            p.wait()
        self.server = None

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True).stdout

    def play(self, seconds, *args):
        self.stop_klang()
        self.klang = subprocess.Popen([os.path.join(self.bin, "kora-klang"), os.path.join(self.dir, "ton.xml"),
                                       "--base", self.dir, "--port", self.port, "--seconds", str(seconds), *args],
                                      env=self.env, stderr=subprocess.DEVNULL)
        time.sleep(3)

    def stop_klang(self):
        if self.klang:
            self.klang.terminate()
            self.klang.wait()
            self.klang = None

    def heard_after(self, sink, since, limit=6.0):
        """Seconds from since until sink's monitor first carries the tone, None if not within limit."""
        path = os.path.join(self.dir, "monitor.raw")
        with open(path, "wb") as out:
            if self.kind == "pulseaudio":
                command = ["parec", "-d", sink + ".monitor", "--raw", "--format=float32le", "--rate=48000",
                           "--channels=2", "--latency-msec=10"]
            else:
                command = ["pw-record", "-P", "{ stream.capture.sink=true }", "--target", sink, "--format", "f32",
                           "--rate", "48000", "--channels", "2", "--latency", "10ms", "-"]
            rec = subprocess.Popen(command, env=self.env, stdout=out)
            began = time.monotonic()
            time.sleep(limit)
            rec.terminate()
            rec.wait()
        samples = array.array("f")
        with open(path, "rb") as f:
            data = f.read()
        samples.frombytes(data[: len(data) // 8 * 8])
        block = RATE // 100 * 2  # 10 ms
        for i in range(0, len(samples) - block, block):
            if math.sqrt(sum(x * x for x in samples[i:i + block]) / block) > 0.05:
                return began - since + i / 2 / RATE
        return None

    def restart(self, tries):
        self.play(tries * 8 + 10)
        times = []
        for _ in range(tries):
            self.stop_server()
            time.sleep(0.5)
            up = self.start_server()
            times.append(self.heard_after("kora_a", up))
        return times

    def default(self, tries):
        self.play(tries * 8 + 10)
        times = []
        for i in range(tries):
            sink = "kora_b" if i % 2 == 0 else "kora_a"
            self.pactl("set-default-sink", sink)
            times.append(self.heard_after(sink, time.monotonic()))
        self.pactl("set-default-sink", "kora_a")
        return times

    def named(self, tries):
        self.play(tries * 10 + 10, "--device", "KoraB")
        times = []
        for _ in range(tries):
            module = next(l.split("\t")[0] for l in self.pactl("list", "short", "modules").splitlines()
                          if "sink_name=kora_b " in l + " ")
            self.pactl("unload-module", module)
            time.sleep(2)
            self.load("kora_b", "KoraB")
            times.append(self.heard_after("kora_b", time.monotonic()))
        return times

    def rss(self, restarts):
        self.play(restarts * 5 + 60)
        seen = {}
        for n in range(1, restarts + 1):
            self.stop_server()
            time.sleep(0.2)
            self.start_server()
            time.sleep(2.5)
            if n in (10, restarts):
                with open(f"/proc/{self.klang.pid}/status") as f:
                    seen[n] = next(int(l.split()[1]) for l in f if l.startswith("VmRSS"))
        alive = self.klang.poll() is None
        print(f"rss      after 10 restarts {seen.get(10, 0) / 1024:.1f} MiB, after {restarts} "
              f"{seen.get(restarts, 0) / 1024:.1f} MiB, growth {(seen.get(restarts, 0) - seen.get(10, 0)) / 1024:.2f} MiB"
              f", still running: {alive}")


if __name__ == "__main__":
    sys.exit(main())
