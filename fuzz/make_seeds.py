#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Datagram seeds of fuzz_pktpreproc start with the control byte (see
fuzz_pktpreproc.cpp); the datagrams use the repository's sample keys."""
import hashlib
import os
import struct

KEY = [0x335FB8E2, 0x7E2BDD58, 0x5343D476, 0x96379401]
SUFFIX = b"GnvWOmuECAknaSkxhVURIlHLoRK9"
HERE = os.path.dirname(os.path.abspath(__file__))


def tea(data):
    data += b"\0" * (-len(data) % 8)
    out = b""
    m = 0xFFFFFFFF
    for i in range(0, len(data), 8):
        v0, v1 = struct.unpack(">II", data[i:i + 8])
        s = 0
        for _ in range(32):
            s = (s + 0x9E3779B9) & m
            v0 = (v0 + ((((v1 << 4) + KEY[0]) & m) ^ ((v1 + s) & m) ^ (((v1 >> 5) + KEY[1]) & m))) & m
            v1 = (v1 + ((((v0 << 4) + KEY[2]) & m) ^ ((v0 + s) & m) ^ (((v0 >> 5) + KEY[3]) & m))) & m
        out += struct.pack(">II", v0, v1)
    return out


def datagram(ptype, body, enc=0, pid=(0, 1), sess=(0, 0x42), head_len=52):
    if enc:
        body = tea(body)
    h = bytearray(head_len)
    struct.pack_into(">IH", h, 0, 0x3C81C1F5, head_len)
    h[22], h[23], h[24], h[25] = enc, 0, 1, 1
    struct.pack_into(">IIIIHH", h, 32, pid[0], pid[1], sess[0], sess[1], ptype, len(body))
    d = bytes(h) + body
    digest = hashlib.md5(d + SUFFIX).digest()
    return d[:6] + digest + d[22:]


def msg(inner):
    return ('<?xml version="1.0" encoding="GBK"?><msg>' + inner + "</msg>").encode()


EXC = msg("<exception><errorCode>67596</errorCode><errorMsgZh>z</errorMsgZh><errorMsgEn>e</errorMsgEn></exception>")
ONLINE = msg("<content><assetNo>A-1</assetNo><isAssetExist>exist</isAssetExist><assetNoType>server</assetNoType>"
             "<serverVersion>1</serverVersion><autoRegister>true</autoRegister>"
             "<unRegRemindInterval>5</unRegRemindInterval><assetStatus>auditSuccess</assetStatus>"
             "<assetList><assetInfo><vendor>Dell</vendor><type>pc</type><type>laptop</type></assetInfo>"
             "<assetInfo><vendor>HP</vendor><type>server</type></assetInfo></assetList></content>")
QUERY = msg("<content><isAssetExist>new</isAssetExist><assetInfor><owner>o</owner><assetGroup>g</assetGroup>"
            "<config>c</config><position>p</position><type>laptop</type><vendor>v</vendor>"
            "<description>d</description></assetInfor></content>")
REG = msg("<content><waitToAudit>true</waitToAudit></content>")
POLICY = msg("<content><commonPolicy><policyInterval>300</policyInterval><heartbeatInterval>60</heartbeatInterval>"
             "<reHeartbeatCount>2</reHeartbeatCount><reheartbeatInterval>3</reheartbeatInterval></commonPolicy>"
             "<assetPolicy><assetChangeInterval>600</assetChangeInterval>"
             "<reportAssetInfoInterval>7</reportAssetInfoInterval><reportIPChange>true</reportIPChange>"
             "<USB><isMonitorUSB>true</isMonitorUSB><isMonitorRead>true</isMonitorRead>"
             "<isMonitorUSBStorePlug>true</isMonitorUSBStorePlug></USB>"
             "<device><isDeviceReport>true</isDeviceReport><disableDeviceWarningMsg>w</disableDeviceWarningMsg>"
             "<infrared><isDisable>true</isDisable></infrared><bluetooth><isDisable>true</isDisable></bluetooth>"
             "<usb><isDisableOther>true</isDisableOther><isDisableStore>true</isDisableStore>"
             "<isDisablePhone>true</isDisablePhone>"
             "<whiteUsbStore><whiteUsbStoreItem><venderID>0781</venderID><productID>5567</productID>"
             "</whiteUsbStoreItem></whiteUsbStore>"
             "<whiteUsbOther><whiteUsbOtherItem><venderID>1</venderID><productID>2</productID>"
             "</whiteUsbOtherItem></whiteUsbOther>"
             "<whiteUsbPhone><whiteUsbPhoneItem><venderID>3</venderID><productID>4</productID>"
             "</whiteUsbPhoneItem></whiteUsbPhone></usb></device></assetPolicy>"
             "<assetInfo><assetNoType>client</assetNoType><owner>o</owner><loginUser>u</loginUser>"
             "<loginOSOrder>1</loginOSOrder><loginOSOrderPercent>5</loginOSOrderPercent></assetInfo></content>")
HEART = msg("<content><reportAssetInfo>true</reportAssetInfo></content>")
SCAN = msg("<content><scanAllAsset>true</scanAllAsset></content>")

SEEDS = {
    "fuzz_pktpreproc": {
        "online_rsp_tea": b"\x07" + datagram(0x1002, ONLINE, enc=1),
        "policy_rsp_plain": b"\x07" + datagram(0x1008, POLICY),
        "heartbeat_ack_empty": b"\x07" + datagram(0x1014, b""),
        "scan_req": b"\x03" + datagram(0x1106, SCAN, enc=1, pid=(0, 0x77)),
        "scan_req_pending": b"\x0b" + datagram(0x1106, SCAN),
        "head60": b"\x07" + datagram(0x1004, QUERY, head_len=60),
        "unchecked": b"\x00" + datagram(0x1006, REG),
    },
    "fuzz_xml_exception": {"error": EXC, "none": ONLINE},
    "fuzz_xml_online": {"full": ONLINE, "old": msg("<content><isAssetExist>new</isAssetExist></content>")},
    "fuzz_xml_query": {"full": QUERY},
    "fuzz_xml_reg": {"wait": REG},
    "fuzz_xml_policy": {"full": POLICY, "empty": msg("<content/>")},
    "fuzz_xml_heart": {"report": HEART},
    "fuzz_xml_scan": {"all": SCAN, "old": msg("")},
}

for target, files in SEEDS.items():
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
