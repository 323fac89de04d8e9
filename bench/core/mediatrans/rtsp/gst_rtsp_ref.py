#!/usr/bin/python3
# Reference RTSP server for the benchmark: the GStreamer RTSP server serving
# the same H.264 + AAC clip, shared by every client, in packets of our size:
# 1472 bytes, on /main-tcp 1468 so that the 4-byte interleave prefix makes
# them 1472 as ours are. The file is read, demuxed and parsed in the
# demuxer's streaming thread ("d:sink") alone, which the benchmark counts
# apart as the source; payloading and sending run behind the queues.
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def factory(clip, mtu):
    f = GstRtspServer.RTSPMediaFactory()
    f.set_launch(
        "( filesrc name=src location=%s ! matroskademux name=d "
        "d.video_0 ! h264parse config-interval=-1 ! queue ! rtph264pay name=pay0 pt=96 config-interval=-1 mtu=%d "
        "d.audio_0 ! aacparse ! queue ! rtpmp4gpay name=pay1 pt=97 mtu=%d )" % (clip, mtu, mtu))
    f.set_shared(True)
    return f


def main():
    port, clip = sys.argv[1], sys.argv[2]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_service(port)
    mounts = server.get_mount_points()
    mounts.add_factory("/main", factory(clip, 1472))
    mounts.add_factory("/main-tcp", factory(clip, 1468))
    server.attach(None)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
