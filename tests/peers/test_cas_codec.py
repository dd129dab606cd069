#!/usr/bin/python3
"""The access server's codec against published vectors and hand-written golden bytes."""
import hashlib
import struct
import unittest

from cas import inject, packet, register
from cas.crypto import SessionCipher, challenge_answer, password_hash, session_key
from cas.packet import Header, HeaderError


class Ciphers(unittest.TestCase):
    def test_published_vectors(self):
        # DES (the classic FIPS 46 worked example) sits in the second half of the session key.
        c = SessionCipher(bytes(8) + bytes.fromhex("133457799BBCDFF1"))
        self.assertEqual(c.encrypt(1, bytes.fromhex("0123456789ABCDEF")).hex(), "85e813540f0ab405")
        # AES-128, FIPS 197 appendix C.1.
        c = SessionCipher(bytes(range(16)))
        pt = bytes.fromhex("00112233445566778899aabbccddeeff")
        self.assertEqual(c.encrypt(2, pt).hex(), "69c4e0d86a7b0430d8cdb78070b4c55a")
        self.assertEqual(c.decrypt(2, c.encrypt(2, pt * 2)), pt * 2)   # ECB: block by block
        # XOR with the key, 16 bytes at a time.
        self.assertEqual(c.encrypt(3, bytes(32)), bytes(range(16)) * 2)
        # MD5, RFC 1321.
        self.assertEqual(password_hash("abc").hex(), "900150983cd24fb0d6963f7d28e17f72")
        self.assertEqual(password_hash("").hex(), "d41d8cd98f00b204e9800998ecf8427e")

    def test_block_length_is_enforced(self):
        c = SessionCipher(bytes(16))
        for crypt, n in ((1, 12), (2, 24), (3, 20)):
            with self.assertRaises(ValueError):
                c.encrypt(crypt, bytes(n))

    def test_challenge_answer_and_key(self):
        h, ch = password_hash("admin"), bytes(range(32))
        d = hashlib.md5(h + ch).digest()
        self.assertEqual(challenge_answer(h, ch), d + bytes(16))
        self.assertEqual(session_key(h, ch), hashlib.md5(h + d).digest())


class Packets(unittest.TestCase):
    def test_keepalives(self):
        self.assertEqual(packet.keepalive(False), bytes([0x24, 2, 0, 0, 0, 2]) + bytes(18))
        self.assertEqual(packet.keepalive(True), bytes([0x23, 2, 0, 0, 0, 2]) + bytes(70))

    def test_body_padding(self):
        for n, want in ((1, 16), (16, 16), (17, 32)):
            self.assertEqual(len(packet.pad16(b"x" * n)), want)

    def test_golden_request_headers(self):
        c = SessionCipher(bytes(16))
        p = packet.build_packet(c, False, 0, 1, 0x01020304, b"<M/>\0")
        self.assertEqual(p[:24].hex(), "2402000000010100" "01020304" "00000010" "0000" "000000000000")
        p = packet.build_packet(c, True, 3, 2, 7, b"<M/>\0", peer_type=201, peer_id=b"9" * 60, domain_road=1)
        self.assertEqual(p[:28].hex(), "2302000003010200" "00000007" "00000010" + "00" * 8 + "c9010000")
        self.assertEqual(p[28:76], b"9" * 47 + b"\0")   # IDs are cut to 47 characters
        self.assertEqual(len(p), 76 + 16)

    def test_receive_checks_in_order(self):
        good = Header(long_form=False, msg_type=1, body_len=16).encode()

        def with_bytes(**at):
            b = bytearray(good)
            for off, v in at.items():
                b[int(off[1:])] = v
            return bytes(b)
        table = [
            (with_bytes(b0=0x23), packet.ERR_SYNC),
            (with_bytes(b0=0x23, b1=3), packet.ERR_SYNC),      # sync is checked first
            (with_bytes(b1=1), packet.ERR_VERSION),
            (with_bytes(b4=4, b5=9), packet.ERR_CTRLFLAG),      # CtrlFlag before packet type
            (with_bytes(b5=3, b6=0), packet.ERR_PKTTYPE),
            (with_bytes(b6=0), packet.ERR_MSGTYPE),
            (with_bytes(b6=8), packet.ERR_MSGTYPE),
            (with_bytes(b12=0x80), packet.ERR_LENGTH),
        ]
        for raw, code in table:
            with self.subTest(raw=raw.hex()):
                with self.assertRaises(HeaderError) as e:
                    packet.decode_header(raw, False)
                self.assertEqual(e.exception.code, code)
        # A keepalive's other fields are not looked at.
        self.assertEqual(packet.decode_header(with_bytes(b5=2, b6=0, b12=0x80), False).pkt_type, 2)

    def test_body_checks_and_offset(self):
        c = SessionCipher(bytes(range(16)))
        h = Header(long_form=False, crypt=1, msg_type=3, body_len=24)
        self.assertEqual(packet.open_body(c, h, c.encrypt(1, b"a" * 24)), b"a" * 24)
        h.crypt = 2
        with self.assertRaises(HeaderError) as e:
            packet.open_body(c, h, bytes(24))
        self.assertEqual(e.exception.code, packet.ERR_BLOCKLEN)
        h = Header(long_form=False, crypt=0, msg_type=3, body_len=16, body_offset=4)
        self.assertEqual(packet.open_body(c, h, b"abcd" + b"x" * 12), b"x" * 12)
        h.long_form = True     # the long form has no body offset
        self.assertEqual(len(packet.open_body(c, h, b"abcd" + b"x" * 12)), 16)


class Registration(unittest.TestCase):
    def test_exchange_pieces(self):
        ch = bytes(range(32))
        p = register.challenge_packet(ch, 2, 0)
        self.assertEqual((len(p), p[0], p[8:40], p[40:]), (56, 2, ch, bytes(16)))
        self.assertEqual(register.challenge_packet(ch, 2, 100)[4:8], b"\x00\x00\x00\x64")
        e = register.extension(10, 30, 1, 0, 3, 7, "CU-1")
        self.assertEqual(e[:4], struct.pack(">I", 40))
        self.assertEqual(e[4:16].hex(), "000a001e" "01000003" "00000007")
        self.assertEqual(e[16:], b"CU-1" + bytes(24))
        self.assertEqual(register.extension(10, 30, 1, length=8)[:4], struct.pack(">I", 8))
        self.assertEqual(len(register.extension(length=5000)), 5004)

    def test_redirect_forms(self):
        r = register.redirect_response("10.0.0.2:7000")
        head, _, body = r.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: %d" % len(body), head)
        self.assertTrue(body.endswith(b'<Redirect Error="0"><Server Addr="10.0.0.2:7000"></Server></Redirect>'))
        self.assertNotIn(b"Content-Length", register.redirect_response("a:1", content_length="omit"))
        self.assertIn(b"Content-Length: 4096", register.redirect_response("a:1", content_length=4096))

    def test_head_check_names_deviations(self):
        good = [("Accept", "*/*"), ("Content-Type", "application/x-www-form-urlencoded"),
                ("Connection", "Keep-Alive"), ("Content-Length", "10")]
        self.assertEqual(register.check_head("POST /CAS HTTP/1.0", good, "/CAS"), [])
        self.assertEqual(register.check_head("POST /CAS HTTP/1.0", good[:3] + [("Host", "h")] + good[3:], "/CAS"), [])
        self.assertEqual(len(register.check_head("POST /CAS HTTP/1.1", good[1:], "/CAS")), 3)


class Injections(unittest.TestCase):
    """Every fatal case breaks exactly the rule it is named after."""

    class Sess:
        def __init__(self, long_form):
            self.long_form = long_form
            self.cipher = SessionCipher(bytes(range(16)))

    def test_fatal_cases_fail_their_check(self):
        table = {"bad_sync": packet.ERR_SYNC, "other_form_sync": packet.ERR_SYNC,
                 "bad_version": packet.ERR_VERSION, "bad_ctrlflag": packet.ERR_CTRLFLAG,
                 "bad_msg_type": packet.ERR_MSGTYPE, "length_top_bit": packet.ERR_LENGTH,
                 "bad_packet_type": packet.ERR_PKTTYPE}
        for long_form in (False, True):
            hl = packet.header_len(long_form)
            s = self.Sess(long_form)
            for case, code in table.items():
                with self.subTest(case=case, long_form=long_form):
                    data, then = inject.build(case, s)
                    self.assertEqual(then, "stall")
                    with self.assertRaises(HeaderError) as e:
                        packet.decode_header(data[:hl], long_form)
                    self.assertEqual(e.exception.code, code)
            for case in ("bad_block_len", "unpadded_body"):
                data, _ = inject.build(case, s)
                h = packet.decode_header(data[:hl], long_form)
                with self.assertRaises(HeaderError) as e:
                    packet.open_body(s.cipher, h, data[hl:])
                self.assertEqual(e.exception.code, packet.ERR_BLOCKLEN)

    def test_every_case_builds(self):
        for case in inject.CASES:
            for long_form in (False, True):
                data, then = inject.build(case, self.Sess(long_form))
                self.assertTrue(data and then in ("stall", "close", "continue"), case)


if __name__ == "__main__":
    unittest.main(verbosity=2)
