"""Sound cards for tests (the Python side of asoundrc.h; see README.md).

    rc = Asoundrc(plugin_path).paced_pcm("speaker", playback_file=out).default_pcm("speaker")
    env = rc.install(tmpdir)          # a copy of os.environ with ALSA_CONFIG_PATH set
    subprocess.run([...], env=env)
"""
import itertools
import os

_serial = itertools.count()


def _q(s):
    return '"' + str(s).replace("\\", "\\\\").replace('"', '\\"') + '"'


class Asoundrc:
    def __init__(self, plugin_path=None):
        self.plugin_path = plugin_path
        self.text = ""

    def file_pcm(self, name, out_file="/dev/null", in_file=None):
        self.text += 'pcm.%s {\n  type file\n  slave.pcm "null"\n  format "raw"\n  file %s\n' % (name, _q(out_file))
        if in_file:
            self.text += "  infile %s\n" % _q(in_file)
        self.text += "}\n"
        return self

    def paced_pcm(self, name, playback_file=None, capture_file=None, log=None, rate=0, channels=0, open_log=None):
        if "pcm_type.twpaced" not in self.text:
            if not self.plugin_path:
                raise ValueError("the paced sound card needs the plugin's path")
            self.text += "pcm_type.twpaced { lib %s }\n" % _q(self.plugin_path)
        self.text += "pcm.%s {\n  type twpaced\n" % name
        for key, value in (("playback_file", playback_file), ("capture_file", capture_file), ("log", log),
                           ("open_log", open_log)):
            if value:
                self.text += "  %s %s\n" % (key, _q(value))
        if rate:
            self.text += "  rate %d\n" % rate
        if channels:
            self.text += "  channels %d\n" % channels
        self.text += "}\n"
        return self

    def default_pcm(self, name):
        self.text += "pcm.!default {\n  type plug\n  slave.pcm %s\n}\n" % _q(name)
        return self

    def no_sound_card(self):
        self.text += ('pcm.!default { type hw card 31 }\n'
                      'pcm.!plughw {\n  @args [ CARD DEV SUBDEV ]\n  @args.CARD { type string }\n'
                      '  @args.DEV { type integer }\n  @args.SUBDEV { type integer default -1 }\n'
                      '  type hw\n  card 31\n}\n')
        return self

    def install(self, directory):
        path = os.path.join(directory, "asoundrc.%d" % next(_serial))
        with open(path, "w") as f:
            f.write(self.text)
        env = dict(os.environ)
        env["ALSA_CONFIG_PATH"] = "/usr/share/alsa/alsa.conf:" + path
        return env
