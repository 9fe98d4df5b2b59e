#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target under tests/fuzz_seeds/<target>/.

The seeds are real inputs of each reader, made by tools that are not ours: protobuf messages
encoded by libprotobuf (protoc's Python classes), gzip streams by the gzip program, property lists
by plistlib, PKCS#7 receipts by the openssl program, JSON by the json module. scripts/fuzz hands
each target its seed folder beside its working corpus. Run it again after a message layout
changes (needs protoc, python3-protobuf, gzip and openssl; scripts/setup installs them):

    /usr/bin/python3 tools/fuzz_seeds.py   # the system Python, which has python3-protobuf
"""

import base64
import gzip as gzip_module
import hashlib
import importlib
import json
import os
import plistlib
import shutil
import struct
import subprocess
import sys
import tempfile
import datetime

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "fuzz_seeds")
APP_ID = "1:1234567890:ios:0123456789abcdef"


def load_protos(tmp):
    """Compiles the .proto files into Python classes and imports them."""
    for folder in ("measurement/messages/proto", "conversion/messages/proto"):
        src = os.path.join(ROOT, folder)
        files = [f for f in os.listdir(src) if f.endswith(".proto")]
        subprocess.run(["protoc", "-I", src, "--python_out", tmp] + files, check=True)
    sys.path.insert(0, tmp)
    names = ["audience_pb2", "experiment_pb2", "measurement_config_pb2", "program_pb2",
             "skadnetwork_pb2", "upload_pb2", "psm_pb2"]
    return {n[:-4]: importlib.import_module(n) for n in names}


seeds = {}


def seed(target, name, data):
    if isinstance(data, str):
        data = data.encode()
    seeds.setdefault(target, {})[name] = data


def gzip_bytes(data, name=None):
    """A gzip stream made by the gzip program (with the file name in its header when given)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, name or "data")
        with open(path, "wb") as f:
            f.write(data)
        args = ["gzip", "-c", "-9"] + ([] if name else ["-n"]) + [path]
        return subprocess.run(args, check=True, capture_output=True).stdout


def gzip_with_header_fields(data):
    """A gzip member whose header carries FEXTRA, FNAME, FCOMMENT and FHCRC (RFC 1952)."""
    import zlib
    header = bytes([0x1f, 0x8b, 8, 0x02 | 0x04 | 0x08 | 0x10]) + struct.pack("<I", 1767225600) + bytes([2, 3])
    subfield = b"VX" + struct.pack("<H", 4) + b"\x01\x02\x03\x04"
    header += struct.pack("<H", len(subfield)) + subfield + b"events.txt\x00" + b"measurement upload\x00"
    header += struct.pack("<H", zlib.crc32(header) & 0xffff)
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = compressor.compress(data) + compressor.flush()
    return header + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xffffffff)


# ---- script programs (the statement codes of the script interpreter) ----

def S(name, *args):
    return ("s", name, list(args))


def Str(text):
    return ("str", text)


def N(number):
    return ("num", number)


def B(value):
    return ("bool", value)


def Fn(name, params, body):
    return S("51", Str(name), S("7", *[Str(p) for p in params]), *body)


def Call(target, method, args=()):
    return S("2", target, Str(method), S("7", *args))


def Var(name):
    return S("15", Str(name))


def MapOf(entries):
    flat = []
    for key, value in entries:
        flat += [Str(key), value]
    return S("8", *flat)


def Reg(callback, options):
    return S("reg", N(0), callback, MapOf(options))


def to_entity(pb, e, out):
    kind = e[0]
    if kind == "str":
        out.type = pb.RUNTIME_ENTITY_TYPE_STRING
        out.string_value = e[1]
    elif kind == "num":
        out.type = pb.RUNTIME_ENTITY_TYPE_NUMBER
        out.number_value = e[1]
    elif kind == "bool":
        out.type = pb.RUNTIME_ENTITY_TYPE_BOOLEAN
        out.boolean_value = e[1]
    else:
        out.type = pb.RUNTIME_ENTITY_TYPE_STATEMENT
        out.function_name = e[1]
        for a in e[2]:
            to_entity(pb, a, out.value.add())


def program(pb, instructions, activities=()):
    p = pb.Program()
    for e in instructions:
        to_entity(pb, e, p.instructions.add())
    for name, data in activities:
        activity = p.vek_activities.activities.add()
        activity.name = name
        for d in data:
            to_entity(pb, d, activity.data.add())
    return p


def programs(pb):
    prelude = [S("52", Str("reg"), S("require", Str("internal.registerCallback"))),
               S("52", Str("logEvent"), S("require", Str("internal.eventLogger")))]
    # An edit rule that sets a parameter from its activity's data, and a rule that logs an event.
    edit = S("50", Str("rule"), S("7", Str("data")),
             Reg(Fn("", ["e"], [Call(Var("e"), "setParamValue",
                                     [S("16", Var("data"), Str("key")), S("16", Var("data"), Str("value"))]),
                                S("36", N(0))]),
                 [("type", Str("edit")), ("priority", N(5))]))
    create = Reg(Fn("", ["e"], [S("logEvent", Str("made"), Call(Var("e"), "getTimestamp"),
                                  MapOf([("a", N(1)), ("_o", Str("auto"))]))]),
                 [("type", Str("create"))])
    counting = [S("13", S("41", Str("count")), S("3", Str("count"), N(0))),
                S("42", S("19", Var("count"), N(3)), S("44"), B(False),
                  S("46", S("3", Str("count"), S("0", Var("count"), N(1)))))]
    return {
        "edit_rule": program(pb, prelude + [edit], [("rule", [MapOf([("key", Str("k")), ("value", Str("v"))])])]),
        "create_rule": program(pb, prelude + [create]),
        "loop": program(pb, prelude + counting),
    }


# ---- protobuf messages ----

def measurement_config(pb):
    c = pb.MeasurementConfig()
    c.version = 1700000000123
    c.kvq_app_id = APP_ID
    for name, value in [("measurement.upload.interval", "900000"),
                        ("measurement.upload.max_bundles", "100"),
                        ("measurement.config.cache_time", "86400000")]:
        s = c.settings.add()
        s.name, s.value = name, value
    e = c.event_config.add()
    e.name = "purchase"
    e.custom_conversion = True
    consent = c.consent_config
    d = consent.defaults.add()
    d.consent_type = pb.CONSENT_TYPE_AD_PERSONALIZATION
    d.consent_value = pb.CONSENT_VALUE_DENIED
    g = consent.delegations.add()
    g.consent_type = pb.CONSENT_TYPE_AD_USER_DATA
    g.delegated_to_type = pb.CONSENT_TYPE_AD_STORAGE
    consent.dma_region = True
    return c


def audience(pb):
    a = pb.Audience()
    a.audience_id = 7
    ef = a.event_filters.add()
    ef.filter_id = 1
    ef.event_name = "purchase"
    f = ef.filters.add()
    f.param_name = "value"
    f.number_filter.comparison_type = pb.NUMBER_FILTER_COMPARISON_TYPE_GREATER_THAN
    f.number_filter.comparison_value = "10"
    f2 = ef.filters.add()
    f2.param_name = "currency"
    f2.string_filter.match_type = pb.STRING_FILTER_MATCH_TYPE_REGEXP
    f2.string_filter.expression = "^(USD|EUR)$"
    ef.event_count_filter.comparison_type = pb.NUMBER_FILTER_COMPARISON_TYPE_BETWEEN
    ef.event_count_filter.min_comparison_value = "1"
    ef.event_count_filter.max_comparison_value = "5"
    ef.sequence = True
    pf = a.property_filters.add()
    pf.filter_id = 2
    pf.property_name = "tier"
    pf.filter.string_filter.match_type = pb.STRING_FILTER_MATCH_TYPE_IN_LIST
    pf.filter.string_filter.expression_list.extend(["gold", "silver"])
    pf.dynamic = True
    return a


def experiment_response(pb):
    r = pb.ExperimentResponse()
    snap = r.snapshots.add()
    snap.sdk_name = "analytics"
    ex = snap.experiments.add()
    ex.experiment_id = 42
    for name, field, value in [("flag_int", "int_value", 3), ("flag_text", "string_value", "on"),
                               ("flag_double", "double_value", 0.25), ("flag_bool", "bool_value", True)]:
        fl = ex.flags.add()
        fl.name = name
        setattr(fl, field, value)
    sdk = r.sdk_responses.add()
    sdk.sdk_name = "other"
    sdk.status = 1
    return r


def skan_response(pb):
    r = pb.SkAdNetworkConversionValueResponse()
    r.fine_value = 17
    r.lock_window = False
    r.expiry_time_millis = 1700003600000
    r.event_time_millis = 1700000000000
    return r


def batch(pb):
    b = pb.MeasurementBatch()
    bundle = b.bundles.add()
    bundle.app_id = APP_ID
    bundle.platform = "ios"
    bundle.start_timestamp = 1700000000000
    bundle.end_timestamp = 1700000060000
    ev = bundle.events.add()
    ev.name = "purchase"
    ev.timestamp = 1700000000000
    p = ev.params.add()
    p.name = "currency"
    p.string_value = "EUR"
    p2 = ev.params.add()
    p2.name = "value"
    p2.double_value = 9.5
    ua = bundle.user_attributes.add()
    ua.name = "tier"
    ua.string_value = "gold"
    ua.set_timestamp = 1700000000000
    return b


def filter_results(pb):
    r = pb.AudienceLeafFilterResult()
    r.audience_id = 7
    r.current_data.results.extend([5])
    r.current_data.status.extend([7])
    return r


def first(msg, names):
    for n in names:
        if n in msg.DESCRIPTOR.fields_by_name:
            return n
    return None


def main():
    tmp = tempfile.mkdtemp()
    try:
        pbs = load_protos(tmp)
    except Exception:
        shutil.rmtree(tmp)
        raise
    cfg, up, aud, exp, skan, prog, psm = (pbs["measurement_config"], pbs["upload"], pbs["audience"],
                                          pbs["experiment"], pbs["skadnetwork"], pbs["program"], pbs["psm"])

    # Messages of every kind the readers take.
    config_bytes = measurement_config(cfg).SerializeToString()
    with open(os.path.join(ROOT, "tools/collection_server/config.textproto"), "rb") as f:
        server_config = subprocess.run(
            ["protoc", "-I", os.path.join(ROOT, "measurement/messages/proto"),
             "--encode=apmpb.MeasurementConfig", "measurement_config.proto"],
            input=f.read(), check=True, capture_output=True).stdout
    audience_msg = audience(aud)
    audience_bytes = audience_msg.SerializeToString()
    experiment_bytes = experiment_response(exp).SerializeToString()
    snapshot_bytes = experiment_response(exp).snapshots[0].SerializeToString()
    skan_bytes = skan_response(skan).SerializeToString()
    progs = {k: v.SerializeToString() for k, v in programs(prog).items()}
    batch_msg = batch(up)
    batch_bytes = batch_msg.SerializeToString()
    bundle_bytes = batch_msg.bundles[0].SerializeToString()
    event_bytes = batch_msg.bundles[0].events[0].SerializeToString()
    attribute_bytes = batch_msg.bundles[0].user_attributes[0].SerializeToString()
    leaf = up.AudienceLeafFilterResult()
    leaf.audience_id = 7
    leaf_bytes = leaf.SerializeToString()
    result_data = up.ResultData()
    campaign = up.AdCampaignInfo()
    for field, value in [("source", "ads"), ("medium", "cpc"), ("campaign", "spring")]:
        if field in campaign.DESCRIPTOR.fields_by_name:
            setattr(campaign, field, value)
    campaign_bytes = campaign.SerializeToString()
    result_bytes = result_data.SerializeToString()

    seed("APMRemoteConfig_fuzz", "config", config_bytes)
    seed("APMRemoteConfig_fuzz", "server_config", server_config)
    seed("APMConfigAnswer_fuzz", "config_as_sent", config_bytes)
    seed("APMConfigAnswer_fuzz", "config_with_app_id", b"\x01" + config_bytes)
    seed("APMConfigAnswer_fuzz", "server_config_with_app_id", b"\x01" + server_config)
    seed("APMAudience_fuzz", "audience", audience_bytes)
    seed("APMEExperimentAnswer_fuzz", "inflated", b"\x00" + experiment_bytes)
    seed("APMEExperimentAnswer_fuzz", "gzipped", b"\x01" + gzip_bytes(experiment_bytes))
    for name, data in progs.items():
        seed("APMPScript_fuzz", name, data)
    for selector, name, data in [(0, "batch", batch_bytes), (1, "bundle", bundle_bytes), (2, "event", event_bytes),
                                 (3, "user_attribute", attribute_bytes), (4, "leaf_result", leaf_bytes),
                                 (5, "result_data", result_bytes), (6, "campaign", campaign_bytes)]:
        seed("messages_fuzz", name, bytes([selector]) + data)
    for selector, name, data in [(0, "config", config_bytes), (1, "experiments", experiment_bytes),
                                 (2, "skan", skan_bytes), (3, "event_filter", audience_msg.event_filters[0].SerializeToString()),
                                 (4, "property_filter", audience_msg.property_filters[0].SerializeToString()),
                                 (5, "snapshot", snapshot_bytes), (6, "program", progs["edit_rule"])]:
        seed("received_messages_fuzz", name, bytes([selector]) + data)
    # The differential target picks its message by the first byte: every message of both lists,
    # under several selectors.
    differential = [config_bytes, experiment_bytes, skan_bytes, audience_bytes, progs["edit_rule"], batch_bytes,
                    bundle_bytes, event_bytes, attribute_bytes, snapshot_bytes]
    for i, data in enumerate(differential):
        for selector in range(0, 64, 7):
            seed("messages_differential_fuzz", "message%d_selector%d" % (i, selector), bytes([(selector + i) % 256]) + data)

    # The private-set-membership answer: the server's JSON envelope around an encrypted answer.
    response = psm.PrivateMembershipBlindersResponse()
    rng = hashlib.sha256
    answers_field = first(response, ["encrypted_response", "encrypted_responses", "responses"])
    if answers_field:
        answer = getattr(response, answers_field).add()
        did = answer.doubly_encrypted_id.add()
        did.encrypted_id = b"\x02" + rng(b"id").digest()
        did.doubly_encrypted_id = b"\x03" + rng(b"double").digest()
        answer.encrypted_bucket.encrypted_id.append(rng(b"bucket id").digest()[:12])
        answer.encrypted_bucket.encrypted_value.append(rng(b"value").digest())
        meta = answer.encrypted_bucket.metadata.add()
        meta.unencrypted_metadata = b"\x08\x01\x10\x02"
        meta.metadata_key = b"key"
        answer.response_metadata.bin_count = 1
        answer.response_metadata.encryption_scheme = psm.ENCRYPTION_SCHEME_AES_CTR_256_WITH_FIXED_IV
    psm_bytes = response.SerializeToString()
    seed("PSMResponse_fuzz", "answer_message", psm_bytes)
    seed("PSMResponse_fuzz", "answer_envelope",
         json.dumps({"psm_response": base64.urlsafe_b64encode(psm_bytes).decode().rstrip("=")}))
    seed("PSMResponse_fuzz", "empty_envelope", json.dumps({"psm_response": ""}))

    # The conversion SDK's three answers: configuration, candidates, validation.
    seed("ODCAnswers_fuzz", "config", json.dumps(
        {"matching_id": "bWF0Y2g", "bucketed_date": "2026-01-01", "prefix_length": 6, "extension_data": "ext"}))
    seed("ODCAnswers_fuzz", "candidates",
         json.dumps({"psm_response": base64.urlsafe_b64encode(psm_bytes).decode().rstrip("=")}))
    seed("ODCAnswers_fuzz", "validation", json.dumps({"mv_tovk": "TOVK-1", "mv_aaps": "AAPS-1"}))

    # The private-membership client's answers are built from the fuzz bytes by a data provider,
    # which takes its choices from the end: runs of each byte value steer it down each branch.
    for value in (0x00, 0x01, 0x55, 0xaa, 0xff):
        seed("process_response_fuzz", "choices_%02x" % value, bytes([value]) * 160)
    seed("process_response_fuzz", "counting", bytes(range(256)))

    # Points on P-256 and P-384: the generators, compressed and uncompressed, and a bad prefix.
    p256 = ("6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
            "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5")
    p384 = ("AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
            "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F")
    for curve, (x, y) in (("p256", p256), ("p384", p384)):
        xb, yb = bytes.fromhex(x), bytes.fromhex(y)
        seed("point_decode_fuzz", curve + "_compressed", bytes([2 + (yb[-1] & 1)]) + xb)
        seed("point_decode_fuzz", curve + "_uncompressed", b"\x04" + xb + yb)
        seed("point_decode_fuzz", curve + "_wrong_prefix", b"\x05" + xb)
    seed("point_decode_fuzz", "text", "alice@example.com")

    # gzip streams made by the gzip program: text, binary, empty, with a file name, and two members.
    text = ("event=purchase&value=9.5&currency=EUR\n" * 40).encode()
    seed("gunzip_fuzz", "text", gzip_bytes(text))
    seed("gunzip_fuzz", "named", gzip_bytes(b"{\"events\":[1,2,3]}\n", name="upload.json"))
    seed("gunzip_fuzz", "empty", gzip_bytes(b""))
    seed("gunzip_fuzz", "binary", gzip_bytes(bytes(range(256)) * 4))
    seed("gunzip_fuzz", "two_members", gzip_bytes(b"first\n") + gzip_bytes(b"second\n"))
    seed("gunzip_fuzz", "experiments", gzip_bytes(experiment_bytes))
    # Incompressible bytes: the gzip program stores them in stored blocks.
    noise = b"".join(hashlib.sha256(bytes([i])).digest() for i in range(16))
    seed("gunzip_fuzz", "stored", gzip_bytes(noise))
    # A match reaching almost the whole 32 KiB window back.
    far = noise[:256] + bytes(32000) + noise[:256]
    seed("gunzip_fuzz", "far_matches", gzip_bytes(far))
    # Every optional header field (extra field, name, comment, header check) around zlib's deflate
    # stream; the gzip program writes none of them but the name.
    seed("gunzip_fuzz", "header_fields", gzip_with_header_fields(text))
    seed("APMEExperimentAnswer_fuzz", "gzipped_empty", b"\x01" + gzip_bytes(b""))

    # Property lists written by plistlib, XML and binary.
    value = {"CFBundleIdentifier": "com.vorlix.tests", "CFBundleShortVersionString": "1.2.3",
             "Count": 42, "Ratio": 0.5, "Enabled": True, "Data": b"\x00\x01\x02\xff",
             "When": datetime.datetime(2026, 1, 1, 12, 0, 0),
             "Items": ["a", 1, -7, 2 ** 40, {"nested": [False, "\u00e9t\u00e9"]}]}
    seed("plist_fuzz", "info.xml", plistlib.dumps(value, fmt=plistlib.FMT_XML))
    seed("plist_fuzz", "info.bplist", plistlib.dumps(value, fmt=plistlib.FMT_BINARY))
    seed("plist_fuzz", "array.bplist", plistlib.dumps([1.5, "x" * 40, b"y" * 20, {}], fmt=plistlib.FMT_BINARY))
    with open(os.path.join(ROOT, "app/Resources/Info.plist"), "rb") as f:
        seed("plist_fuzz", "app_info.plist", f.read())

    # JSON texts and fragments.
    for name, doc in [("object", {"name": "purchase", "params": {"value": 9.5, "items": [{"id": "a"}, None]},
                                  "ok": True, "n": -12, "big": 12345678901234567890, "e": 1.5e-300}),
                      ("unicode", {"text": "\u00e9t\u00e9 \U0001f600", "escaped": "\"\\/\b\f\n\r\t\u0001"}),
                      ("array", [1, 2.25, "three", [], {}, False])]:
        seed("json_fuzz", name, json.dumps(doc, ensure_ascii=name != "unicode"))
    seed("json_fuzz", "fragment_string", "\"just a string\"")
    seed("json_fuzz", "fragment_number", "-0.0e+10")
    seed("json_fuzz", "pretty", json.dumps({"a": [1, {"b": None}]}, indent=2))

    # URLs.
    for i, url in enumerate([
            "https://app-analytics.vorlix.dev/a?sdk_version=1&rdid=6D1A4E0C-1B2C-4D5E-8F90-A1B2C3D4E5F6&retry=0",
            "myapp://deferred?utm_source=ads&utm_medium=cpc&vclid=DV#frag",
            "http://user:pa%20ss@[::1]:8719/path/to;p?q=%E2%82%AC&empty=&flag",
            "https://example.com/%7Euser/a%2Fb?x=1+2",
            "mailto:someone@example.com",
            "/relative/path?only=query",
            "https://xn--bcher-kva.example/b%C3%BCcher"]):
        seed("url_fuzz", "url%d" % i, url)

    # Bridge lines of the web layer: calls, commands and the kinds it refuses.
    for name, line in [
            ("call", {"type": "message", "callbackId": "12", "pluginId": "VorlixAnalytics", "methodName": "logEvent",
                      "options": {"name": "purchase", "params": {"value": 9.5, "items": [{"item_id": "a"}]},
                                  "flag": True, "count": 3}}),
            ("call_no_answer", {"type": "message", "callbackId": "-1", "pluginId": "VorlixAnalytics",
                                "methodName": "setUserId", "options": {"userId": "u1"}}),
            ("command_open_url", {"type": "command", "name": "openURL", "url": "myapp://x?utm_source=ads"}),
            ("command_activate", {"type": "command", "name": "activate"}),
            ("command_tracking", {"type": "command", "name": "trackingAuthorization", "status": 3}),
            ("refused_options", {"type": "message", "callbackId": "4", "pluginId": "P", "methodName": "m",
                                 "options": "x"})]:
        seed("CAPBridgeMessage_fuzz", name, json.dumps(line))

    # Answers of the services.
    seed("APMSearchAdAnswer_fuzz", "attributed", json.dumps(
        {"attribution": True, "orgId": 9, "campaignId": 1234, "adGroupId": 5, "keywordId": 55, "adId": 77,
         "countryOrRegion": "US", "clickDate": "2026-01-01T10:00Z", "conversionType": "Download"}))
    seed("APMSearchAdAnswer_fuzz", "not_attributed", json.dumps({"attribution": False}))
    seed("APMDeferredDeepLink_fuzz", "link", json.dumps(
        {"deeplink": "myapp://deferred?utm_source=ads&utm_medium=cpc", "timestamp": "1700000000",
         "vclid": "DV", "vbraid": "DB"}))
    seed("APMDeferredDeepLink_fuzz", "numeric_click", json.dumps({"deeplink": "myapp://d?utm_source=ads", "vclid": 12345}))
    seed("APMDeferredDeepLink_fuzz", "empty", "{}")

    # Mach-O images: 64- and 32-bit headers with a segment and an encryption-info command.
    def u32(*values):
        return b"".join(struct.pack("<I", v) for v in values)

    def image(is64, commands):
        area = sum(len(c) for c in commands)
        header = u32(0xfeedfacf if is64 else 0xfeedface, 0x0100000c, 0, 2, len(commands), area, 0)
        return header + (u32(0) if is64 else b"") + b"".join(commands)

    segment = u32(0x19, 72) + u32(*([0] * 16))
    seed("APMAEU_fuzz", "encrypted64", image(True, [segment, u32(44, 24, 4096, 8192, 1, 0)]))
    seed("APMAEU_fuzz", "plain64", image(True, [segment, u32(44, 24, 4096, 8192, 0, 0)]))
    seed("APMAEU_fuzz", "encrypted32", image(False, [u32(1, 56) + u32(*([0] * 12)), u32(33, 20, 4096, 8192, 1)]))

    # An App Store receipt: the DER payload in a PKCS#7 container signed by the openssl program.
    def der(tag, content):
        n = len(content)
        if n < 0x80:
            length = bytes([n])
        else:
            raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
            length = bytes([0x80 | len(raw)]) + raw
        return bytes([tag]) + length + content

    def der_int(v):
        raw = v.to_bytes(max(1, (v.bit_length() + 7) // 8), "big")
        if raw[0] & 0x80:
            raw = b"\x00" + raw
        return der(0x02, raw)

    def attribute(kind, value):
        return der(0x30, der_int(kind) + der_int(1) + der(0x04, value))

    def utf8(t):
        return der(0x0c, t.encode())

    def ia5(t):
        return der(0x16, t.encode())

    item = der(0x31, attribute(1702, utf8("gold_pack")) + attribute(1703, utf8("1000000001")) +
               attribute(1704, ia5("2026-01-01T10:00:00Z")) + attribute(1705, utf8("1000000001")) +
               attribute(1713, der_int(0)) + attribute(1719, der_int(0)))
    opaque = bytes([0x11, 0x22, 0x00, 0x33, 0x44, 0x55, 0x66, 0x77])
    bundle_value = utf8("com.vorlix.tests")
    payload = der(0x31, attribute(2, bundle_value) + attribute(3, utf8("123")) + attribute(4, opaque) +
                  attribute(5, hashlib.sha1(bytes(16) + opaque + bundle_value).digest()) +
                  attribute(12, ia5("2026-01-01T00:00:00Z")) + attribute(17, item) + attribute(19, utf8("123")))
    with tempfile.TemporaryDirectory() as work:
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        body, signed = os.path.join(work, "payload.der"), os.path.join(work, "receipt.p7")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=Receipt Signer"], check=True, capture_output=True)
        with open(body, "wb") as f:
            f.write(payload)
        subprocess.run(["openssl", "smime", "-sign", "-binary", "-noattr", "-nodetach", "-outform", "DER",
                        "-signer", cert, "-inkey", key, "-in", body, "-out", signed], check=True, capture_output=True)
        with open(signed, "rb") as f:
            seed("APMReceipt_fuzz", "signed_receipt", f.read())
    seed("APMReceipt_fuzz", "payload", payload)

    shutil.rmtree(tmp)

    # Every target has its folder; the old seeds are replaced whole.
    targets = sorted(os.path.basename(p)[:-3] for p in subprocess.run(
        ["git", "-C", ROOT, "ls-files", "*_fuzz.cc"], check=True, capture_output=True, text=True).stdout.split())
    missing = [t for t in targets if t not in seeds]
    if missing:
        sys.exit("fuzz_seeds: no seeds for " + ", ".join(missing))
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    for target, files in sorted(seeds.items()):
        folder = os.path.join(OUT, target)
        os.makedirs(folder)
        for name, data in sorted(files.items()):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    total = sum(len(d) for files in seeds.values() for d in files.values())
    print("fuzz_seeds: %d targets, %d files, %d bytes" %
          (len(seeds), sum(len(f) for f in seeds.values()), total))


if __name__ == "__main__":
    main()
