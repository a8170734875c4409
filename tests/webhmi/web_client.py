#!/usr/bin/env python3
"""A browser page of the web HMI protocol, written from its public rules only:
HTTP Digest (RFC 2617, urllib's own handler), the "info" key, the session key
sent as a PKCS#1 v1.5 block raised to the public exponent, and the X-Dravo
header. State (sessions, keys, cnonces) is kept in a JSON file between runs.

    web_client.py STATE BASEURL USER PASSWORD COMMAND [ARGS...]

A page waits 60 s for an answer (WEB_CLIENT_TIMEOUT seconds when set), then
gives up: {"timeout": true}.

Commands (each prints one JSON answer):
    info
    create NAME [TIMEOUT]      session NAME (prints the createsession answer)
    subscribe NAME ADDR...     createsubscription, then subscribedata
    publish NAME [ARGS]        ARGS as a form, e.g. longpoll=false
    read NAME ADDR...
    strictread NAME ADDR...    read, the answer decoded as strict UTF-8 JSON and
                               printed again in ASCII ("INVALID: ..." when it is not)
    write NAME ADDR VALUE
    delete NAME
    call NAME METHOD [KEY=VALUE...]   any method with the session's header
    via NAME SERVER METHOD [KEY=VALUE...]
                               a method for remote server SERVER, sent here
                               with session NAME's header naming SERVER (and
                               the session there, once a createsession through
                               it answered one)
"""
import hashlib
import json
import os
import random
import sys
import urllib.error
import urllib.parse
import urllib.request


def opener(base, user, password):
    pm = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    pm.add_password(None, base, user, password)
    return urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(pm))


def call(op, base, method, form=None, xdravo=None, raw=False):
    data = urllib.parse.urlencode(form or [], doseq=True).encode()
    req = urllib.request.Request(base + "/Dravo/?" + method, data=data, method="POST")
    req.add_header("Content-Type", "application/x-www-form-urlencoded")
    if xdravo:
        req.add_header("X-Dravo", xdravo)
    try:
        with op.open(req, timeout=float(os.environ.get("WEB_CLIENT_TIMEOUT", "60"))) as r:
            body = r.read()
            return body if raw else body.decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return json.dumps({"http": e.code})
    except TimeoutError:
        return json.dumps({"timeout": True})


def cipher(text, modulus_hex, exponent_hex):
    n = int(modulus_hex, 16)
    e = int(exponent_hex, 16)
    k = (n.bit_length() + 7) // 8
    msg = text.encode()
    pad = bytes(random.randint(1, 255) for _ in range(k - len(msg) - 3))
    block = b"\x00\x02" + pad + b"\x00" + msg
    return "%0*x" % (2 * k, pow(int.from_bytes(block, "big"), e, n))


def header(s):
    s["cnonce"] += 1
    c = str(s["cnonce"])
    d = hashlib.md5((s["id"] + ":" + s["key"] + ":" + c).encode()).hexdigest()
    return 'sessionid="%s", cnonce="%s", digest="%s"' % (s["id"], c, d)


def main():
    state_path, base, user, password, command = sys.argv[1:6]
    args = sys.argv[6:]
    state = json.load(open(state_path)) if os.path.exists(state_path) else {}
    op = opener(base, user, password)
    out = None
    if command == "info":
        out = call(op, base, "info")
    elif command == "create":
        info = json.loads(call(op, base, "info"))
        key = "%032x" % random.getrandbits(128)
        form = [("cipher", cipher(key, info["encryptionmodulus"], info["encryptionexponent"]))]
        if len(args) > 1:
            form.append(("timeout", args[1]))
        out = call(op, base, "createsession", form)
        answer = json.loads(out)
        if "sessionid" in answer:
            state[args[0]] = {"id": answer["sessionid"], "key": key, "cnonce": 0}
    else:
        s = state[args[0]]
        if command == "subscribe":
            sub = json.loads(call(op, base, "createsubscription", [], header(s)))["subscriptionid"]
            form = [("subscriptionid", sub)] + [("address[]", a) for a in args[1:]]
            out = call(op, base, "subscribedata", form, header(s))
        elif command == "publish":
            form = urllib.parse.parse_qsl(args[1]) if len(args) > 1 else []
            out = call(op, base, "publish", form, header(s))
        elif command == "read":
            out = call(op, base, "read", [("address[]", a) for a in args[1:]], header(s))
        elif command == "strictread":
            body = call(op, base, "read", [("address[]", a) for a in args[1:]], header(s), raw=True)
            try:
                if isinstance(body, str):  # an HTTP error's answer
                    body = body.encode()
                out = json.dumps(json.loads(body.decode("utf-8")), separators=(",", ":"))
            except ValueError as e:
                out = "INVALID: %s %r" % (e, body)
        elif command == "write":
            out = call(op, base, "write", [("address[]", args[1]), ("value[]", args[2])], header(s))
        elif command == "delete":
            out = call(op, base, "deletesession", [], header(s))
        elif command == "call":
            form = [tuple(a.split("=", 1)) for a in args[2:]]
            out = call(op, base, args[1], form, header(s))
        elif command == "via":
            server, method = args[1], args[2]
            form = [tuple(a.split("=", 1)) for a in args[3:]]
            remote = s.setdefault("remote", {})
            h = header(s) + ', servername="%s"' % server
            if server in remote and method not in ("info", "createsession"):
                h += ', serversessionid="%s"' % remote[server]
            if method == "createsession" and not form:
                form = [("cipher", "00")]  # the server re-ciphers its own key
            out = call(op, base, method, form, h)
            try:
                answer = json.loads(out)
            except ValueError:
                answer = {}
            if method == "createsession" and "sessionid" in answer:
                remote[server] = answer["sessionid"]
    json.dump(state, open(state_path, "w"))
    print(out)


if __name__ == "__main__":
    main()
