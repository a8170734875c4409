#!/usr/bin/python3
# SMTP server for the e-mail tests: aiosmtpd on the given address and port,
# AUTH LOGIN with one user, STARTTLS when a certificate is given. Every
# delivered message is written to OUT as JSON lines; "ready" is printed when
# it listens.
import json, ssl, sys, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, SMTP

host, port, out, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
cert = sys.argv[6] if len(sys.argv) > 6 else None

class Handler:
    async def handle_DATA(self, server, session, envelope):
        with open(out, "a") as f:
            f.write(json.dumps({"ehlo": session.host_name, "from": envelope.mail_from,
                                "to": envelope.rcpt_tos, "data": envelope.content.decode("latin-1"),
                                "tls": session.ssl is not None}) + "\n")
        return "250 OK"

def auth(server, session, envelope, mechanism, data):
    ok = mechanism == "LOGIN" and data.login.decode() == user and data.password.decode() == password
    return AuthResult(success=ok, handled=False)

kw = dict(authenticator=auth, auth_require_tls=False)
if cert:
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert + ".crt", cert + ".key")
    kw["tls_context"] = ctx
    kw["require_starttls"] = True
c = Controller(Handler(), hostname=host, port=port, ready_timeout=30, **kw)
c.start()
print("ready", flush=True)
sys.stdin.read()
c.stop()
