#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Run from anywhere: python3 fuzz/make-seeds.py. The seeds are small, hand-made inputs that reach
the interesting branches quickly; the fuzzer finds the rest. The key-material seeds use a
throw-away RSA key generated here (it protects nothing).
"""
import base64
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def header(size, flag=1, header_size=56, version=b"1.0"):
    return struct.pack("<QQi32s4x", header_size, size, flag, version)


def frame(payload, flag=1, **kw):
    if isinstance(payload, str):
        payload = payload.encode()
    return header(len(payload), flag, **kw) + payload


def envelope(name, body=None, session="1", timestamp=1700000000, signature=None):
    auth = {"Timestamp": timestamp}
    if signature is not None:
        auth["Signature"] = signature
    return json.dumps({"Authorization": auth,
                       "Payload": {"MessageId": name, "SessionId": session, "Body": body or {}}},
                      indent="\t", sort_keys=True)


# --- frame_reader: mode byte (bit 0 event server, bits 1-7 bytes before the first pass) ---
login = envelope("Login", {"UserName": "ann", "Password": "secret"})
write("frame_reader", "one-request", bytes([0]) + frame(login))
write("frame_reader", "header-in-two-passes", bytes([20 << 1]) + frame(login) + frame("", 1))
write("frame_reader", "no-wait-then-wait", bytes([0]) + frame("first", 0) + frame("second", 1))
write("frame_reader", "empty-payload", bytes([0]) + frame(""))
write("frame_reader", "header-size-64", bytes([0]) + frame("x", header_size=64) + frame("y"))
write("frame_reader", "odd-version", bytes([0]) + frame("v", version=b"") + frame("w", version=b"9" * 32))
write("frame_reader", "payload-cut-short", bytes([0]) + header(100) + b"0123456789")
write("frame_reader", "oversize", bytes([0]) + header(1 << 40) + b"abc")
write("frame_reader", "limit-size", bytes([0]) + header(64 * 1024 * 1024) + b"abc")
write("frame_reader", "long-payload", bytes([0]) + frame("{\"Password\":\"" + "p" * 2000 + "\"}"))
write("frame_reader", "event-polls", bytes([1]) + frame("", 3) * 4)
write("frame_reader", "event-poll-and-message", bytes([1]) + frame("", 3) + frame("m", 1) + frame("", 2))
write("frame_reader", "poll-on-request-server", bytes([0]) + frame("", 3) + frame("z"))
write("frame_reader", "partial-header", bytes([0]) + header(5)[:30])

# --- registry_read: region images ---
def record(name, port, pid, process, exe, last=0):
    return struct.pack("<I128siQ128s260s4xq", 544, name.encode(), port, pid, process.encode(),
                       exe.encode(), last)


def region(items, count=None, fmt=1):
    body = b"".join(struct.pack("<I", len(i)) + i for i in items)
    return struct.pack("<Ii", fmt, len(items) if count is None else count) + body


write("registry_read", "empty", b"")
write("registry_read", "fresh", b"\0" * 8)
write("registry_read", "two-records", region([record("QvSSOServer", 5000, 1, "host", "/usr/bin/host", 1700000000),
                                               record("QvSSOEventServer", 5001, 4000000, "gone", "bin/gone")]))
write("registry_read", "short-item", region([b"\x2c\x01" + b"s" * 298]))
write("registry_read", "long-item", region([record("A", 1, 1, "p", "e") + b"tail" * 20]))
write("registry_read", "count-too-big", region([record("A", 1, 1, "p", "e")], count=7))
write("registry_read", "negative-count", region([], count=-3))
write("registry_read", "length-past-end", struct.pack("<IiI", 1, 1, 0xFFFFFFF0) + b"x" * 20)
write("registry_read", "no-nul", region([b"\x20\x02\0\0" + b"N" * 540]))
write("registry_read", "full", region([record("S%d" % i, i, 4000000 + i, "p", "e") for i in range(239)]))
write("registry_read", "empty-items-filling-the-region", region([b""] * ((131072 - 8) // 4)))
write("registry_read", "larger-than-the-region",
      region([record("A", 1, 1, "p", "e")], count=(136000 - 8) // 4).ljust(136000, b"\0"))

# --- mask_for_log: texts ---
write("mask_for_log", "login", login)
write("mask_for_log", "nested", json.dumps({"Body": {"List": [{"AccessToken": "t1"}, {"LoginCookies": {"a": "b"}}],
                                                     "LoginCookie": 5, "Password": None}}))
write("mask_for_log", "not-json", "Password=secret&user=ann")
write("mask_for_log", "comments", "/* c */ {\"Password\" : \"x\" // tail\n, \"A\": [1, 2.5e300, -0, true]}")
write("mask_for_log", "escaped-name", "{\"Pass\\u0077ord\": \"hidden\", \"\\u0000\": \"\\ud83d\\ude00\"}")
write("mask_for_log", "duplicates", "{\"Password\": \"a\", \"Password\": \"b\"} trailing")
write("mask_for_log", "deep", "[" * 300 + "]" * 300)
write("mask_for_log", "scalar", "\"just a string\"")
write("mask_for_log", "durations", struct.pack("<q", -(1 << 63)) + b"{}")

# --- key_material: private PEM \0 public PEM \0 AES key item \0 AES IV item ---
try:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import padding, rsa

    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    private_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                    serialization.NoEncryption())
    public_pem = key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1)
    aes_key = base64.b64encode(key.public_key().encrypt(os.urandom(32), padding.PKCS1v15()))
    aes_iv = base64.b64encode(key.public_key().encrypt(os.urandom(16), padding.PKCS1v15()))
    write("key_material", "complete", b"\0".join([private_pem, public_pem, aes_key, aes_iv]))
    flat = lambda pem: pem.replace(b"\n", b"")
    write("key_material", "one-line-pems", b"\0".join([flat(private_pem), flat(public_pem), aes_key, aes_iv]))
    write("key_material", "public-only", b"\0".join([b"", public_pem, b"", b""]))
    write("key_material", "bad-private", b"\0".join([private_pem[:200], public_pem, aes_key, aes_iv]))
    write("key_material", "short-aes", b"\0".join([private_pem, public_pem, aes_key[:40], b"AAAA"]))
    # Items that decrypt, but to a key and IV of the wrong length.
    one_byte_key = base64.b64encode(key.public_key().encrypt(b"k", padding.PKCS1v15()))
    long_iv = base64.b64encode(key.public_key().encrypt(os.urandom(32), padding.PKCS1v15()))
    write("key_material", "aes-wrong-lengths", b"\0".join([private_pem, public_pem, one_byte_key, long_iv]))
    # Forms other than PKCS#1.
    pkcs8 = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption())
    spki = key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    write("key_material", "pkcs8-and-spki", b"\0".join([pkcs8, spki, aes_key, aes_iv]))
    relabel = lambda pem, old, new: pem.replace(old, new)
    write("key_material", "pkcs8-der-pkcs1-labels",
          b"\0".join([relabel(pkcs8, b"PRIVATE KEY", b"RSA PRIVATE KEY"),
                      relabel(spki, b"PUBLIC KEY", b"RSA PUBLIC KEY"), aes_key, aes_iv]))
    encrypted = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.BestAvailableEncryption(b"secret"))
    write("key_material", "encrypted-private", b"\0".join([encrypted, public_pem, aes_key, aes_iv]))
except ImportError:
    print("python3-cryptography missing: key_material seeds not rewritten")
write("key_material", "empty", b"")

# --- request_dispatch: mode byte (1 timestamp, 2 sign, 4 session, 8 wait, 16 signed in) + envelope ---
spec = {"OAuth2TokenSpec": {"Type": 1, "ClientId": "fuzz", "Scopes": ["read"]}}
requests = {
    "Handshake": {"Pid": 1, "ProductName": "P", "ExecutableFile": "/bin/p", "QvSSOClientVersion": "1"},
    "Goodbye": {}, "PingSSOServer": {}, "GetClientInfo": {}, "IsLoggedIn": {}, "IsLoginValid": {},
    "GetAccessToken": {}, "GetTokenExpiryDate": {}, "RefreshToken": {"WaitToFinish": True},
    "GetUserEmail": {}, "GetUserInfo": {}, "GetLoginInfo": {}, "GetCloudStorageQuota": {},
    "GetLoginCookie": {}, "IsCacheEnabled": {"CacheType": 1}, "EnableCache": {"CacheType": 2, "Enable": True},
    "SetSupportFileSearchPaths": {"Paths": ["/a", "/b"]}, "RaiseEvent": {"WebServicesEvent": 3},
    "GetSessionState": {}, "EnableOAuth2": dict(spec, Enable=True), "IsOAuth2Enabled": {},
    "GetOAuth2AccessToken": dict(spec, QueryIfNotAvailable=True, FormatVersion=2),
    "IsOAuth2TokenExpired": spec, "GetOAuth2TokenExpiryDate": spec, "RefreshOAuth2Token": dict(spec, WaitToFinish=False),
    "GetActiveOAuth2TokenRefreshRetrySchedule": spec,
    "SetOAuth2TokenRefreshRetrySchedule": dict(spec, RetrySchedule={"maxRetryPeriod": 60,
                                                                     "RetrySteps": [{"maxPeriod": 10, "interval": 2}]}),
    "RestoreLogin": {"ForceReload": True},
    "Login": {"UserName": "ann", "Password": "fuzz-pw-123", "AcceptTOS": True, "ShowDialogDuringAutoLogin": False},
    "Logout": {}, "ShowAccountSettings": {"ShowDialogAsModeless": True},
    "InitiateLogin": {"DomainKey": ""}, "CompleteLogin": {"LoginCookies": [{"Name": "c", "Value": "v"}]},
    "InitiateLogout": {}, "CompleteLogout": {}, "GetConfiguration": {},
    "SetConfiguration": {"WebServicesConfiguration": {"server": 1}}, "GetServer": {}, "SetServer": {"Server": 2},
    "GetUrl": {"UrlKey": "k", "UrlCode": 3}, "SetUrlOverrides": {"Server": 1, "UrlOverrides": {"a": "http://x"}},
    "SignRequest": {"Url": "https://example.com/a?b=c", "HttpMethod": 1, "ParsingMode": 0,
                    "EncryptedConsumerKey": "", "EncryptedConsumerSecret": "", "Params": {"p": "1"}},
    "SignUrlForBrowser": {"Url": "https://example.com/", "IsEncoded": False}, "Encrypt": {"Text": "hello"},
    "GetCurrentConfigurationConsumerKey": {}, "HasProxyAuthentication": {"HostName": "proxy", "Port": 8080},
    "GetProxyAuthentication": {"HostName": "proxy", "Port": 8080},
    "SetProxyAuthentication": {"HostName": "proxy", "Port": 8080, "UserName": "u", "Password": "p"},
    "GetLoginButtonMenu": {}, "GetSignedExchangeUrlForBrowser": {"ProductLine": "PL", "Release": "1"},
    "ExecuteApplicationFrameCommand": {"CommandId": 1}, "NoSuchRequest": {},
}
for name, body in requests.items():
    write("request_dispatch", name, bytes([0x1F if name != "Handshake" else 0x0B]) + envelope(name, body).encode())
write("request_dispatch", "body-array", bytes([0x1F]) + envelope("IsCacheEnabled", ["x"]).encode())
write("request_dispatch", "wrong-types", bytes([0x1F]) + json.dumps(
    {"Authorization": {"Timestamp": "now"}, "Payload": {"MessageId": 5, "SessionId": {}, "Body": "x"}}).encode())
write("request_dispatch", "stale", bytes([0x0C]) + envelope("IsLoggedIn").encode())
write("request_dispatch", "unsigned-login", bytes([0x0D]) + envelope("Login", {"Password": "x"}).encode())
write("request_dispatch", "not-json", bytes([0x0F]) + b"{\"Authorization\":")
write("request_dispatch", "empty", b"\x0f")
