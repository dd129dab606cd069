#!/usr/bin/python3
"""The upload road through the producer: the access server asks a registered zrp_device for
its video with C_RES_StartStream_PushMode and a UDPPort, and the simulated upload receiver
sees the stream requested, granted, stopped and dropped on a switch to Wired transport.

Usage: test_zrp_upload.py <path of zrp_device>
"""
import json
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, HERE)
from cas.launch import Peer  # noqa: E402
import test_zrp_config as cfg  # noqa: E402


class UploadRoad(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.rec = os.path.join(self.dir, "up.jsonl")
        sc = os.path.join(self.dir, "up.json")
        with open(sc, "w") as f:
            json.dump({"tokens": {"tk": {"name": "camera"}}, "puid": "PU-1"}, f)
        self.rx = Peer("upload_receiver.py", "--record", self.rec, "--scenario", sc)
        self.dev = cfg.DeviceRun()

    def tearDown(self):
        self.dev.close()
        self.rx.stop()

    def records(self, ev):
        with open(self.rec) as f:
            return [r for r in map(json.loads, f) if r["ev"] == ev]

    def wait_records(self, ev, n, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            got = self.records(ev)
            if len(got) >= n:
                return got
            time.sleep(0.05)
        self.fail("%d %s records wanted, %d there" % (n, ev, len(self.records(ev))))

    def start_stream(self, idx=0, **param):
        p = {"IP": "127.0.0.1", "Port": "1", "UDPPort": str(self.rx.port), "Token": "tk"}
        p.update(param)
        p = {k: v for k, v in p.items() if v is not None}
        text = "<Param %s/>" % " ".join('%s="%s"' % kv for kv in p.items())
        root, _, _ = self.dev.ask(cfg.request("C", [(cfg.res("IV", idx, "C_RES_StartStream_PushMode"), text)]))
        return root.find("C/Res").get("Error")

    def test_stream_requested_granted_stopped_and_dropped_by_wired(self):
        self.assertEqual(self.start_stream(), "0")
        req = self.wait_records("addreq", 1)[0]
        self.assertEqual((req["puid"], req["reset"], req["type"], req["idx"], req["stream"]),
                         ("PU-1", "1", "IV", "0", "0"))
        self.assertTrue(req["token_ok"] and req["layout_ok"], req)
        self.assertEqual(self.dev.wait("start_video")["idx"], 0)
        self.assertEqual(self.dev.wait("start_audio")["idx"], 0)

        # Refusals: a missing token, an input that does not exist, a port that is no number.
        self.assertEqual(self.start_stream(Token=None), "1004")
        self.assertEqual(self.start_stream(idx=5), "1005")
        self.assertEqual(self.start_stream(UDPPort="x"), "1004")

        # The application stops the video: the stream ends at the receiver.
        self.dev.proc.stdin.write("stopvideo 0\n")
        self.dev.proc.stdin.flush()
        self.dev.wait("stopped_video")
        end = self.wait_records("stream_end", 1)[0]
        self.assertEqual((end["type"], end["idx"], end["by"]), (1, 0, "sender"))

        # Asked again: a new session, then the switch to Wired drops the stream.
        self.assertEqual(self.start_stream(), "0")
        req = self.wait_records("addreq", 2)[1]
        self.assertEqual(req["reset"], "1")
        self.wait_records("session_new", 2)
        self.dev.wait("start_video")
        root, _, _ = self.dev.ask(cfg.request("S", [(cfg.res("ST", 0, "F_ST_TransmitMode"), '<Param Value="Wired"/>')]))
        self.assertEqual(root.find("C/Res").get("Error"), "0")
        self.wait_records("stream_end", 2)

        # Under Wired, video goes on a data channel, never to the upload receiver.
        self.start_stream()
        time.sleep(0.5)
        self.assertEqual(len(self.records("addreq")), 2)


class StoredBitrate(unittest.TestCase):
    """A bitrate in the application's store that the platform would refuse (one of -1 once
    ended the process with a division by zero) gives way to the default at registration."""

    def test_out_of_range_values_give_way_to_the_default(self):
        for value in ("-1", "0", "2147483647"):
            with self.subTest(value=value):
                d = tempfile.mkdtemp()
                rec = os.path.join(d, "up.jsonl")
                sc = os.path.join(d, "up.json")
                with open(sc, "w") as f:
                    json.dump({"tokens": {"tk": {}}}, f)
                rx = Peer("upload_receiver.py", "--record", rec, "--scenario", sc)
                dev = cfg.DeviceRun("--stored", "0_F_IV_BitRate=" + value)
                try:
                    p = '<Param IP="127.0.0.1" Port="1" UDPPort="%d" Token="tk"/>' % rx.port
                    root, _, _ = dev.ask(cfg.request("C", [(cfg.res("IV", 0, "C_RES_StartStream_PushMode"), p)]))
                    self.assertEqual(root.find("C/Res").get("Error"), "0")
                    # The stream start runs the rate control, which shares the budget by the targets.
                    started = dev.wait("start_video")
                    self.assertTrue(16 <= started["bitrate"] <= 4096, started)
                    self.assertIsNone(dev.proc.poll(), "the producer runs on")
                finally:
                    dev.close()
                    rx.stop()
                self.assertEqual(dev.proc.returncode, 0)


if __name__ == "__main__":
    cfg.TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
