#!/usr/bin/env python3
"""Writes the seed corpus of the file-reader fuzz targets (fuzz_queue,
fuzz_snapshot, fuzz_settings, fuzz_custom) into fuzz/corpus/<target>/.

Values are built here independently of the agent's code: queue items are
type byte, 8-byte little-endian length, zlib payload; settings values use the
text cipher of the README (HMAC-SHA256 synthetic IV and keystream) with the
repository's sample TEXT_CIPHER_KEY; the customization file is the
installation tree's signed sample."""
import hashlib
import hmac
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
TEXT_KEY = b"6aNJjN3wNIRhmK3wCyYkU4wH1pNGNFk9"


def item(kind, text):
    payload = zlib.compress(text + b"\0")
    return bytes([kind]) + struct.pack("<Q", len(payload)) + payload


def encrypt(text):
    text = text.encode()
    if not text:
        return ""
    iv = hmac.new(TEXT_KEY, b"I" + text, hashlib.sha256).digest()[:16]
    stream = b""
    counter = 0
    while len(stream) < len(text):
        stream += hmac.new(TEXT_KEY, b"K" + iv + struct.pack(">I", counter), hashlib.sha256).digest()
        counter += 1
    return (iv + bytes(a ^ b for a, b in zip(text, stream))).hex().upper()


def settings(asset, port, ip):
    lines = [("AssetNo", encrypt(asset)), ("ProxyPort", encrypt(port)), ("ProxyIP", encrypt(ip)),
             ("RegRemindInterval", "5"), ("TotalAssetReported", "1"), ("ReportDays", "7"),
             ("ReportStamp", "1797465600"), ("QirServerIp", ""), ("QirServerPort", "")]
    return "".join(f"{k}={v}\t\n" for k, v in lines).encode()


REPORT = b'<?xml version="1.0" encoding="GBK"?><msg><content><changeTime>2026-12-17 00:31:49</changeTime></content></msg>'
SNAP = (b'<?xml version="1.0" encoding="GBK"?><msg><content><changeTime>2026-12-17 00:31:49</changeTime>'
        b'<software><installedSoft>'
        b'<installSoftItem><name>adduser</name><version>3.134</version><installDate>2025-05-20T00:00:00</installDate>'
        b'<license></license></installSoftItem>'
        b'<installSoftItem><name>zlib1g</name><version>1:1.2.13</version><installDate>2025-06-24T14:37:47</installDate>'
        b'<license>Zlib</license></installSoftItem>'
        b'<Digest>Tuu8fyOPH5vkG4Py6uDEKw==</Digest></installedSoft>'
        b'<process><processItem><name>sshd</name><pid>812</pid></processItem></process>'
        b'</software></content></msg>')
CLIENT_ID = b"ClientId=0123456789ABCDEF0123456789ABCDEF\t\n"
with open(os.path.join(TOP, "install", "TavroCustom.xml"), "rb") as f:
    CUSTOM = f.read()

SEEDS = {
    "fuzz_queue": {
        "two": b"\x00" + item(1, REPORT) + item(2, REPORT),
        "torn_tail": b"\x01" + item(1, REPORT) + item(2, REPORT)[:20],
        "zero_tail": b"\x01" + item(1, REPORT) + b"\0" * 30,
        "bad_type": b"\x00" + item(7, REPORT) + item(1, REPORT),
        "not_zlib": b"\x00" + bytes([1]) + struct.pack("<Q", 5) + b"hello" + item(2, REPORT),
        "empty": b"\x01",
    },
    "fuzz_snapshot": {"software": SNAP, "empty": b'<?xml version="1.0"?><msg/>'},
    "fuzz_settings": {
        "registered": settings("A-0001", "9029", "2130706433"),
        "with_id": settings("", "9029", "") + b"\0" + CLIENT_ID,
        "bad_id": settings("A-2", "0", "x") + b"\0" + b"ClientId=xyz\t\n",
        "ini": b"\xef\xbb\xbf[main]\n; comment\nAssetNo=\nProxyPort=\n# c\nReportDays=99999999999\n",
    },
    "fuzz_custom": {"signed": b"\x01" + CUSTOM, "unchecked": b"\x00" + CUSTOM},
}

for target, files in SEEDS.items():
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
