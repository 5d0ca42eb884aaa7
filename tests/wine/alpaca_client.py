#!/usr/bin/env python3
"""corva-alpaca.exe under Wine on the simulator DLL, driven from the host by a
small Alpaca client: the management API, the discovery answer, an exposure
and its image in both forms, a guide pulse, and the setup page.

  alpaca_client.py --run wine-run.sh --program corva-alpaca.exe --config FILE

The program runs in a process group of its own, ended on every path."""
import argparse
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.parse
import urllib.request


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


class Client:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.transaction = 0

    def request(self, method, path, form=None, accept=None):
        self.transaction += 1
        data = None
        url = self.base + path
        if method == "PUT":
            fields = dict(form or {})
            fields["ClientTransactionID"] = str(self.transaction)
            data = urllib.parse.urlencode(fields).encode()
        else:
            url += "?ClientTransactionID=%d" % self.transaction
        request = urllib.request.Request(url, data=data, method=method)
        if accept:
            request.add_header("Accept", accept)
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.headers.get("Content-Type", ""), response.read()

    def get(self, path):
        kind, body = self.request("GET", path)
        answer = json.loads(body)
        if answer["ErrorNumber"] != 0:
            fail("%s: error %d %s" % (path, answer["ErrorNumber"], answer["ErrorMessage"]))
        if answer["ClientTransactionID"] != self.transaction:
            fail("%s: the transaction number is not echoed" % path)
        return answer.get("Value")

    def put(self, path, **form):
        _, body = self.request("PUT", path, form)
        answer = json.loads(body)
        if answer["ErrorNumber"] != 0:
            fail("%s: error %d %s" % (path, answer["ErrorNumber"], answer["ErrorMessage"]))

    def until(self, path, value, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.get(path) == value:
                return time.monotonic()
            time.sleep(0.05)
        fail("%s did not become %r within %d s" % (path, value, seconds))


def serve(args):
    """Starts the program; returns it and the port it listens on."""
    program = subprocess.Popen(
        ["sh", args.run, args.program, "--listen", "127.0.0.1:0", "--config", args.config],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.monotonic() + 90
    line = b""
    while time.monotonic() < deadline and not line.endswith(b"\n"):
        ready, _, _ = select.select([program.stdout], [], [], 1)
        if ready:
            byte = os.read(program.stdout.fileno(), 1)  # past Python's own buffer
            if not byte:
                break
            line += byte
    text = line.decode(errors="replace")
    if " on 127.0.0.1:" not in text:
        return program, None, text
    return program, int(text.split(" on 127.0.0.1:")[1].split(";")[0]), text


def check(client):
    devices = client.get("/management/v1/configureddevices")
    if [d["DeviceNumber"] for d in devices] != [0, 1]:
        fail("configured devices: %r" % devices)

    # Discovery, on the port every Alpaca server shares.
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.settimeout(10)
    probe.sendto(b"alpacadiscovery1", ("127.0.0.1", 32227))
    answer = json.loads(probe.recv(128))
    if answer != {"AlpacaPort": int(client.base.rsplit(":", 1)[1])}:
        fail("discovery answered %r" % answer)

    # An exposure of a window of the imaging CCD, in both forms.
    camera = "/api/v1/camera/0/"
    client.put(camera + "connected", Connected="true")
    if client.get(camera + "cameraxsize") != 1530:
        fail("camera 0 is not the Corva-B's imaging CCD")
    client.put(camera + "numx", NumX="64")
    client.put(camera + "numy", NumY="32")
    client.put(camera + "startexposure", Duration="0.3", Light="true")
    client.until(camera + "imageready", True, 60)
    kind, image = client.request("GET", camera + "imagearray", accept="application/imagebytes")
    if kind != "application/imagebytes" or len(image) != 44 + 2 * 64 * 32:
        fail("ImageBytes: %s, %d bytes" % (kind, len(image)))
    header = struct.unpack("<11i", image[:44])
    if header[1] != 0 or header[4] != 44 or header[8] != 64 or header[9] != 32:
        fail("ImageBytes header %r" % (header,))
    pixels = struct.unpack("<%dH" % (64 * 32), image[44:])
    array = client.get(camera + "imagearray")
    flat = [v for column in array for v in column]
    if list(pixels) != flat:
        fail("the two forms of the image differ")
    if len(set(flat)) < 10:
        fail("the image is flat")

    # A guide pulse on the tracking CCD's camera.
    tracking = "/api/v1/camera/1/"
    client.put(tracking + "connected", Connected="true")
    started = time.monotonic()
    client.put(tracking + "pulseguide", Direction="3", Duration="400")
    if client.get(tracking + "ispulseguiding") is not True:
        fail("no pulse under way")
    ended = client.until(tracking + "ispulseguiding", False, 10)
    if ended - started < 0.35:
        fail("the 400 ms pulse ended after %.2f s" % (ended - started))

    # The setup page.
    kind, page = client.request("GET", "/setup/v1/camera/0/setup")
    if not kind.startswith("text/html") or b'name="token"' not in page:
        fail("the setup page")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--run", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--config", required=True)
    args = parser.parse_args()
    program, port, text = serve(args)
    try:
        if port is None:
            fail("corva-alpaca.exe did not start: " + text)
        check(Client(port))
    finally:
        try:
            os.killpg(program.pid, signal.SIGTERM)
            program.wait(timeout=10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(program.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            program.wait()
    print("corva-alpaca.exe served an exposure, its image in both forms and a guide pulse")


if __name__ == "__main__":
    main()
