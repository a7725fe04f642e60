#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Run from anywhere: python3 fuzz/make-seeds.py [TARGET...] (no target: all of them). The seeds
are small, hand-made inputs that reach the interesting branches quickly; the fuzzer finds the
rest. The key-material seeds use a throw-away RSA key generated here (it protects nothing); so
do the OpenID Connect key set and token seeds, which need python3-cryptography too.
"""
import base64
import json
import math
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
ONLY = set(sys.argv[1:])


def write(target, name, data):
    if ONLY and target not in ONLY:
        return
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

# --- oidc_provider_config: the provider file's text ---
issuer = "https://op.example"
def config(**members):
    return json.dumps(dict({"issuer": issuer, "clientId": "qvsso"}, **members), indent=2)


write("oidc_provider_config", "minimal", config())
write("oidc_provider_config", "full", config(
    clientSecret="s3cret-value", scopes=["openid", "profile", "offline_access"],
    extraAuthorizationParameters={"prompt": "login", "audience": "api://default"},
    tokenSpecs={"files": {"scopes": ["files.read"], "resource": "https://files.example"},
                "api": {"audience": "api://x", "grant": "token_exchange"}, "bare": {}},
    browserCommand=["/usr/bin/xdg-open", "--new-window"], timeoutSeconds=300,
    postLogoutRedirectUri="http://127.0.0.1/signed-out"))
write("oidc_provider_config", "redirect-uri", config(redirectUri="http://localhost:53682/oauth2/callback"))
write("oidc_provider_config", "redirect-uri-https", config(redirectUri="https://127.0.0.1:53682/callback"))
write("oidc_provider_config", "loopback-http", json.dumps(
    {"issuer": "http://127.0.0.1:8080/realms/qv/", "clientId": "qvsso", "browserCommand": "firefox  --private"}))
write("oidc_provider_config", "cache-key-fields", config(tokenSpecs={
    "a": {"audience": "x\ny"}, "b": {"audience": "x", "resource": "y\n"}, "c": {"scopes": ["b", "a", "a"]},
    "d": {"scopes": ["a", "b"]}}))
write("oidc_provider_config", "huge-timeout", config(clientSecret="s", timeoutSeconds=18446744073709551615))
write("oidc_provider_config", "fraction-timeout", config(timeoutSeconds=2.5e1))
write("oidc_provider_config", "odd-member-name", config(**{"client\nSecret": "x"}))
write("oidc_provider_config", "secret-wrong-type", config(clientSecret=["s3cret-value"]))
write("oidc_provider_config", "no-openid", config(scopes=["profile", "bad scope"]))
write("oidc_provider_config", "reserved-parameter", config(extraAuthorizationParameters={"nonce": "n", "": "x"}))
write("oidc_provider_config", "bad-grant", config(tokenSpecs={"t": {"grant": "password", "extra": 1}}))
write("oidc_provider_config", "empty-program", config(browserCommand=["", "x"]))
write("oidc_provider_config", "issuer-query", config(issuer="https://op.example/?tenant=1#f"))
write("oidc_provider_config", "issuer-plain-http", config(issuer="http://op.example", clientId=""))
write("oidc_provider_config", "issuer-user-info", config(issuer="https://user:pw@[::1]:99999/"))
write("oidc_provider_config", "comments-and-duplicates",
      '/* file */ {"issuer": "https://a.example", "issuer": "' + issuer + '", // last wins\n "clientId": "q"}')
write("oidc_provider_config", "not-object", "[\"issuer\"]")

# --- oidc_provider_answer: reader byte, status byte (index: 0 200, 7 400, 11 429, 12 500, 14 0), body ---
def answer(reader, status, body):
    if not isinstance(body, (str, bytes)):
        body = json.dumps(body)
    if isinstance(body, str):
        body = body.encode()
    return bytes([reader, status]) + body


discovery = {"issuer": issuer, "authorization_endpoint": issuer + "/authorize", "token_endpoint": issuer + "/token",
             "jwks_uri": issuer + "/jwks", "userinfo_endpoint": issuer + "/userinfo",
             "revocation_endpoint": issuer + "/revoke", "end_session_endpoint": issuer + "/logout",
             "device_authorization_endpoint": issuer + "/device", "scopes_supported": ["openid", 5],
             "grant_types_supported": ["authorization_code", "refresh_token"],
             "code_challenge_methods_supported": ["S256"], "token_endpoint_auth_methods_supported": ["none"],
             "id_token_signing_alg_values_supported": ["RS256", "ES256"]}
write("oidc_provider_answer", "discovery", answer(0, 0, discovery))
write("oidc_provider_answer", "discovery-trailing-slash", answer(0, 3, dict(discovery, issuer=issuer + "/")))
write("oidc_provider_answer", "discovery-other-issuer", answer(0, 0, dict(discovery, issuer="https://evil.example\n")))
write("oidc_provider_answer", "discovery-plain-http", answer(0, 0, dict(discovery, token_endpoint="http://op.example/t")))
write("oidc_provider_answer", "discovery-missing", answer(0, 0, {"issuer": issuer, "jwks_uri": 7}))
write("oidc_provider_answer", "discovery-list-type", answer(0, 0, dict(discovery, grant_types_supported="all")))
write("oidc_provider_answer", "discovery-server-error", answer(0, 12, "<html>down</html>"))

token_answer = {"access_token": "at-1", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "rt-1",
                "scope": "openid profile"}
write("oidc_provider_answer", "token", answer(2, 0, token_answer))
write("oidc_provider_answer", "token-text-lifetime", answer(2, 4, dict(token_answer, expires_in="120",
                                                                         token_type="N_A")))
write("oidc_provider_answer", "token-odd-lifetime", answer(2, 0, dict(token_answer, expires_in=-1e300)))
write("oidc_provider_answer", "token-mac", answer(2, 0, dict(token_answer, token_type="mac\r\nX: y")))
write("oidc_provider_answer", "token-no-access-token", answer(2, 0, {"id_token": "a.b.c"}))
write("oidc_provider_answer", "token-invalid-grant",
      answer(2, 7, {"error": "invalid_grant", "error_description": "expired\nsecond line" + "x" * 400}))
write("oidc_provider_answer", "token-pending", answer(2, 7, {"error": "authorization_pending"}))
write("oidc_provider_answer", "token-busy", answer(2, 11, {"error": "slow_down"}))
write("oidc_provider_answer", "token-not-object", answer(2, 0, "[\"access_token\"]"))
write("oidc_provider_answer", "token-no-status", answer(2, 14, ""))
write("oidc_provider_answer", "userinfo-account", answer(0x83, 0, {"sub": "sub-1", "email": "ann@example.com",
                                                                   "name": "Ann", "given_name": 3}))
write("oidc_provider_answer", "userinfo-other", answer(0x83, 0, {"sub": "sub-2"}))
write("oidc_provider_answer", "userinfo-any", answer(3, 0, {"sub": ""}))
write("oidc_provider_answer", "userinfo-denied", answer(3, 8, "{\"error\":\"invalid_token\"}"))
device = {"device_code": "dc-1", "user_code": "ABCD-EFGH", "verification_uri": issuer + "/device",
          "verification_uri_complete": issuer + "/device?user_code=ABCD-EFGH", "expires_in": 600, "interval": 5}
write("oidc_provider_answer", "device", answer(4, 0, device))
write("oidc_provider_answer", "device-older-names", answer(4, 0, {"device_code": "d", "user_code": "u",
                                                                  "verification_url": "https://x", "interval": "0",
                                                                  "expires_in": "999999999"}))
write("oidc_provider_answer", "device-incomplete", answer(4, 0, {"device_code": "d", "interval": 1e99}))

# --- oidc_id_token: flags (1 harness-signed, 2 nonce, 4 subject, 8/16/24 spoil), then the token ---
def b64url(data):
    if isinstance(data, str):
        data = data.encode()
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def compact(value):
    return json.dumps(value, separators=(",", ":"))


claims = {"iss": issuer, "sub": "sub-1", "aud": "fuzz-client", "exp": 1700003600, "iat": 1700000000,
          "nonce": "nonce-1", "email": "ann@example.com"}
shaped = lambda header, payload, sig=b"\x01" * 256: ".".join([b64url(compact(header)), b64url(compact(payload)),
                                                            b64url(sig)])
write("oidc_id_token", "rs256-shape", bytes([6]) + shaped({"alg": "RS256", "kid": "rsa"}, claims).encode())
write("oidc_id_token", "es256-no-kid", bytes([0]) + shaped({"alg": "ES256"}, claims, b"\x02" * 64).encode())
write("oidc_id_token", "alg-none", bytes([0]) + (shaped({"alg": "none"}, claims, b"")).encode())
write("oidc_id_token", "hs256", bytes([0]) + shaped({"alg": "HS256", "kid": "rsa"}, claims, b"\x03" * 32).encode())
write("oidc_id_token", "two-parts", bytes([0]) + (b64url(compact({"alg": "RS256"})) + "." + b64url("{}")).encode())
write("oidc_id_token", "padded", bytes([0]) + shaped({"alg": "RS256"}, claims).encode() + b"==")
write("oidc_id_token", "crit-and-kid-number",
      bytes([0]) + shaped({"alg": "PS256", "kid": 5, "crit": ["exp"]}, claims).encode())


def signed(flags, header, payload, offset=0):
    header = header if isinstance(header, str) else compact(header)
    payload = payload if isinstance(payload, str) else compact(payload)
    return bytes([1 | flags, offset]) + header.encode() + b"\0" + payload.encode()


signer = {"alg": "ES384", "kid": "signer"}
write("oidc_id_token", "signed", signed(6, signer, claims))
write("oidc_id_token", "signed-no-kid", signed(0, {"alg": "ES384"}, dict(claims, nonce=None)))
write("oidc_id_token", "signed-under-rsa-kid", signed(0, {"alg": "RS256", "kid": "rsa"}, claims))
write("oidc_id_token", "signed-under-es256", signed(0, {"alg": "ES256", "kid": "signer"}, claims))
write("oidc_id_token", "signed-audiences", signed(0, signer, dict(claims, aud=["fuzz-client", "other", 3])))
write("oidc_id_token", "signed-audiences-azp",
      signed(0, signer, dict(claims, aud=["other", "fuzz-client"], azp="fuzz-client")))
write("oidc_id_token", "signed-expired", signed(0, signer, dict(claims, exp=1699999940.5)))
write("oidc_id_token", "signed-future", signed(0, signer, dict(claims, iat=1700000060.9, exp=1e13)))
write("oidc_id_token", "signed-text-times", signed(0, signer, dict(claims, exp="1700003600", iat=None)))
write("oidc_id_token", "signed-wrong-nonce", signed(2, signer, dict(claims, nonce="other")))
write("oidc_id_token", "signed-other-subject", signed(4, signer, dict(claims, sub="sub-2")))
write("oidc_id_token", "signed-not-json", signed(0, "{\"alg\":\"ES384\"", "[]"))
write("oidc_id_token", "spoilt-byte", signed(8, signer, claims, offset=95))
write("oidc_id_token", "spoilt-short", signed(16, signer, claims))
write("oidc_id_token", "spoilt-long", signed(24, signer, claims))

# --- oidc_redirect_request: piece size byte (0: 2048, n: 8n bytes), then the request ---
def http_get(target, method="GET", version="HTTP/1.1"):
    return ("%s %s %s\r\nHost: 127.0.0.1:4711\r\nUser-Agent: seed\r\nAccept: text/html\r\n\r\n"
            % (method, target, version)).encode()


write("oidc_redirect_request", "code", bytes([0]) + http_get("/callback?code=c-1&state=fuzz-state"))
write("oidc_redirect_request", "code-in-pieces", bytes([1]) + http_get("/callback?state=fuzz-state&code=c%2B1+x"))
write("oidc_redirect_request", "provider-error", bytes([0]) + http_get(
    "/callback?error=access_denied&error_description=%3Cscript%3E%22x%22%0D%0ASet-Cookie:+a&state=fuzz-state"))
write("oidc_redirect_request", "wrong-state", bytes([0]) + http_get("/callback?code=c-1&state=other"))
write("oidc_redirect_request", "no-state", bytes([0]) + http_get("/callback?error=x&code=y"))
write("oidc_redirect_request", "empty-values", bytes([0]) + http_get("/callback?code=&error=&state=fuzz-state"))
write("oidc_redirect_request", "favicon", bytes([0]) + http_get("/favicon.ico"))
write("oidc_redirect_request", "post", bytes([0]) + http_get("/callback?code=c&state=fuzz-state", method="POST"))
write("oidc_redirect_request", "no-query", bytes([0]) + http_get("/callback"))
write("oidc_redirect_request", "bad-escape", bytes([0]) + http_get("/callback?code=%zz&state=fuzz-state"))
write("oidc_redirect_request", "no-version", bytes([0]) + b"GET /callback?code=c&state=fuzz-state\r\n\r\n")
write("oidc_redirect_request", "oversize", bytes([0]) + b"GET /callback?code=" + b"a" * 9000)
write("oidc_redirect_request", "pasted-url", bytes([0]) + b"  https://app.example/cb#code=c-2&state=s  ")
write("oidc_redirect_request", "pasted-code", bytes([0]) + b"c-3")
write("oidc_redirect_request", "issuer", bytes([0]) + http_get(
    "/callback?code=c-1&state=fuzz-state&iss=https%3A%2F%2Fid.fuzz.test"))
write("oidc_redirect_request", "other-issuer", bytes([0]) + http_get(
    "/callback?code=c-1&state=fuzz-state&iss=https%3A%2F%2Fid.fuzz.test%2F"))

try:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils

    def int_bytes(value, length=None):
        length = length or (value.bit_length() + 7) // 8
        return value.to_bytes(length, "big")

    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    p256 = ec.generate_private_key(ec.SECP256R1())
    p384 = ec.generate_private_key(ec.SECP384R1())
    numbers = rsa_key.public_key().public_numbers()
    ec_jwk = lambda key, kid, crv, n: {
        "kty": "EC", "use": "sig", "kid": kid, "crv": crv,
        "x": b64url(int_bytes(key.public_key().public_numbers().x, n)),
        "y": b64url(int_bytes(key.public_key().public_numbers().y, n))}
    jwks = {"keys": [{"kty": "RSA", "use": "sig", "kid": "r1", "n": b64url(int_bytes(numbers.n)),
                      "e": b64url(int_bytes(numbers.e))},
                     ec_jwk(p256, "e1", "P-256", 32), dict(ec_jwk(p384, "", "P-384", 48), alg="ES384")]}
    del jwks["keys"][2]["kid"]

    def jws(alg, kid, payload):
        header = {"alg": alg}
        if kid:
            header["kid"] = kid
        signing_input = (b64url(compact(header)) + "." + b64url(compact(payload))).encode()
        if alg.startswith("RS"):
            sig = rsa_key.sign(signing_input, padding.PKCS1v15(), hashes.SHA256())
        elif alg.startswith("PS"):
            sig = rsa_key.sign(signing_input, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
        else:
            key, digest, n = (p256, hashes.SHA256(), 32) if alg == "ES256" else (p384, hashes.SHA384(), 48)
            r, s = utils.decode_dss_signature(key.sign(signing_input, ec.ECDSA(digest)))
            sig = int_bytes(r, n) + int_bytes(s, n)
        return signing_input.decode() + "." + b64url(sig)

    for name, alg, kid in [("rs256", "RS256", "r1"), ("ps256", "PS256", "r1"), ("es256", "ES256", "e1"),
                           ("es384-no-kid", "ES384", None)]:
        write("oidc_provider_answer", "keys-and-" + name,
              answer(1, 0, compact(jwks) + "\0" + jws(alg, kid, claims)))
    odd_keys = {"keys": [
        {"kty": "RSA", "use": "enc", "kid": "x", "n": jwks["keys"][0]["n"], "e": "AQAB"},
        {"kty": "RSA", "kid": "small", "n": b64url(int_bytes(numbers.n)[:128]), "e": "AQAB"},
        {"kty": "RSA", "kid": "even", "n": b64url(b"\xff" * 256), "e": "AAAAAAAAAAAB"},
        dict(ec_jwk(p256, "off-curve", "P-256", 32), y=b64url(b"\x01" * 32)),
        dict(ec_jwk(p384, "wrong-curve", "P-256", 48)),
        {"kty": "EC", "crv": "P-521", "x": "AA", "y": "AA"}, {"kty": "oct", "k": "c2VjcmV0"}, "key", 5]}
    write("oidc_provider_answer", "odd-keys", answer(1, 0, compact(odd_keys) + "\0" + jws("RS256", "r1", claims)))
    write("oidc_provider_answer", "token-with-id-token",
          answer(2, 0, dict(token_answer, id_token=jws("ES256", "e1", claims))))
except ImportError:
    print("python3-cryptography missing: OpenID Connect key set seeds not rewritten")
write("oidc_provider_answer", "keys-not-a-set", answer(1, 0, "{\"keys\": {}}\0a.b.c"))
# Moduli as large as OpenSSL verifies with (odd, without small factors, no key behind them: a
# primality test of each takes seconds), and more entries than are read.
generator = random.Random(16384)
small_primes = 1
for p in range(3, 1000, 2):
    if all(p % q for q in range(3, int(p ** 0.5) + 1, 2)):
        small_primes *= p
large = []
while len(large) < 6:
    n = generator.getrandbits(16384) | (1 << 16383) | 1
    if math.gcd(n, small_primes) == 1:
        large.append(n)
write("oidc_provider_answer", "keys-large-moduli", answer(1, 0, compact(
    {"keys": [{"kty": "RSA", "kid": "big%d" % i, "n": b64url(n.to_bytes(2048, "big")), "e": "AQAB"}
              for i, n in enumerate(large)]}) + "\0" + shaped({"alg": "RS256", "kid": "big5"}, claims)))
write("oidc_provider_answer", "keys-crowded", answer(1, 0, compact({"keys": [{"kty": "EC"}] * 120}) + "\0"))
