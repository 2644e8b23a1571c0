"""The launched agent's tray icon: the images its item exports, and what reading them loads."""

import unittest

from private_session import PrivateSession

EXPORTED_SIZES = [16, 22, 24, 32, 48, 64]
# What Qt's image-format plugins map when they are loaded: the icon is PNG, which QtGui reads
# itself, so none of them belongs in the agent.
FOREIGN_MAPPINGS = [
    ("an image-format plugin", "/qt6/plugins/imageformats/"),
    ("Qt's SVG library", "/libQt6Svg.so"),
    ("the JPEG library", "/libjpeg.so"),
]


def mapped_files(pid):
    with open("/proc/%d/maps" % pid, encoding="utf-8") as source:
        return {line.split(None, 5)[5].strip() for line in source if len(line.split(None, 5)) > 5}


class TrayIconImagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = PrivateSession()
        cls.session.__enter__()
        try:
            cls.session.start_agent_and_wait_for_launch_stamp()
            cls.pixmaps = cls.session.item_property("IconPixmap")
            cls.mappings = mapped_files(cls.session.agent.pid)
        except BaseException:
            cls.session.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def test_item_exports_every_size_with_visible_pixels(self):
        by_size = {(int(w), int(h)): bytes(data) for w, h, data in self.pixmaps}
        for size in EXPORTED_SIZES:
            with self.subTest(size=size):
                self.assertIn((size, size), by_size)
                argb = by_size[(size, size)]
                self.assertEqual(len(argb), size * size * 4)
                # ARGB in network byte order: some pixels are opaque, some are not.
                alphas = argb[0::4]
                self.assertIn(255, alphas)
                self.assertIn(0, alphas)

    def test_no_image_format_plugin_is_loaded(self):
        for name, fragment in FOREIGN_MAPPINGS:
            with self.subTest(name):
                self.assertEqual([path for path in self.mappings if fragment in path], [],
                                 self.session.diagnostics())


if __name__ == "__main__":
    unittest.main()
