#!/usr/bin/python3
"""An SMTP server for the SMTP client's tests, on aiosmtpd.

It listens on a free port of --host, writes the port and a newline to
--ready-file once it accepts connections, and appends what it gets to
--record-dir: auth.jsonl (one line per authentication attempt: mechanism,
login, password) and messages.jsonl (one line per message: envelope sender,
MAIL parameters, recipients and the message bytes in base64). --misbehave
makes it do what no real server does, so the client's limits can be tested.
"""

import argparse
import asyncio
import base64
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--ready-file", required=True)
    p.add_argument("--record-dir", required=True)
    p.add_argument("--mode", choices=["none", "starttls", "tls"], default="none")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--auth-exclude", action="append", default=[],
                   help="a mechanism not to offer (PLAIN, LOGIN)")
    p.add_argument("--auth-require-tls", action="store_true",
                   help="announce AUTH only on an encrypted connection")
    p.add_argument("--smtputf8", action="store_true")
    p.add_argument("--refuse-rcpt", action="store_true")
    p.add_argument("--refuse-data", action="store_true", help="refuse the DATA command")
    p.add_argument("--reject-message", action="store_true", help="refuse the message after its end")
    p.add_argument("--misbehave", choices=["ehlo-refused", "odd-login", "huge-reply", "long-line", "silent",
                                           "echo-auth-malformed", "echo-auth-cut", "echo-auth-prompt"])
    return p.parse_args()


def append_record(path, record):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")
        f.flush()
        os.fsync(f.fileno())


class Recorder:
    """The aiosmtpd handler: refuses what the flags say, records the rest."""

    def __init__(self, args):
        self.args = args
        self.messages = os.path.join(args.record_dir, "messages.jsonl")

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.args.refuse_rcpt:
            return "550 5.1.1 no such mailbox here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.reject_message:
            return "554 5.7.1 message content rejected"
        append_record(self.messages, {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "content_b64": base64.b64encode(envelope.original_content).decode("ascii"),
        })
        return "250 OK queued"


class Authenticator:
    def __init__(self, args):
        self.args = args
        self.path = os.path.join(args.record_dir, "auth.jsonl")

    def __call__(self, server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        append_record(self.path, {"mechanism": mechanism, "login": login, "password": password})
        ok = login == self.args.user and password == self.args.password
        return AuthResult(success=ok, handled=False)


class TestSMTP(SMTP):
    # The prompts real servers send (aiosmtpd's own differ).
    AuthLoginUsernameChallenge = "Username:"
    AuthLoginPasswordChallenge = "Password:"

    def __init__(self, *a, refuse_data=False, misbehave=None, **kw):
        super().__init__(*a, **kw)
        self.refuse_data = refuse_data
        self.misbehave = misbehave
        if misbehave == "odd-login":
            self.AuthLoginUsernameChallenge = "Who goes there?"

    async def smtp_EHLO(self, hostname):
        if self.misbehave == "ehlo-refused":
            await self.push("502 5.5.1 EHLO not implemented")
            return
        await super().smtp_EHLO(hostname)

    async def smtp_AUTH(self, arg):
        """The echo-auth misbehaviours send back what the client's credential
        line carried: quoted in a malformed reply, cut short in a refusal, or
        as the next LOGIN challenge."""
        if not (self.misbehave or "").startswith("echo-auth"):
            await super().smtp_AUTH(arg)
            return
        mechanism, _, initial = arg.partition(" ")
        if mechanism.upper() == "PLAIN":
            sent = initial
        else:
            await self.challenge_auth("Username:")
            password = await self.challenge_auth("Password:")
            sent = base64.b64encode(password).decode("ascii")
        if self.misbehave == "echo-auth-malformed":
            await self.push("what? " + sent)
        elif self.misbehave == "echo-auth-cut":
            await self.push("501 5.5.2 cannot decode " + sent[: len(sent) * 2 // 3])
        else:
            await self.push("334 " + sent)

    async def smtp_DATA(self, arg):
        if self.refuse_data:
            await self.push("554 5.3.0 no mail accepted now")
            return
        await super().smtp_DATA(arg)


async def raw_misbehaviour(kind, reader, writer):
    """Servers that never reach SMTP proper."""
    if kind == "huge-reply":
        line = b"220-" + b"x" * 500 + b"\r\n"
        writer.write(line * 140 + b"220 end of a 70 KiB greeting\r\n")
    elif kind == "long-line":
        writer.write(b"220 " + b"y" * 5000 + b"\r\n")
    await writer.drain()
    try:
        await reader.read()  # stay until the client goes
    finally:
        writer.close()


def tls_context(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    return ctx


async def main():
    args = parse_args()
    os.makedirs(args.record_dir, exist_ok=True)
    loop = asyncio.get_running_loop()
    implicit = tls_context(args) if args.mode == "tls" else None
    if args.misbehave in ("huge-reply", "long-line", "silent"):
        server = await asyncio.start_server(
            lambda r, w: raw_misbehaviour(args.misbehave, r, w), args.host, 0, ssl=implicit)
    else:
        handler = Recorder(args)
        authenticator = Authenticator(args)
        starttls = tls_context(args) if args.mode == "starttls" else None

        def factory():
            return TestSMTP(
                handler,
                hostname="smtp.test",
                ident="quarnel test server",
                tls_context=starttls,
                auth_require_tls=args.auth_require_tls,
                auth_exclude_mechanism=args.auth_exclude,
                authenticator=authenticator,
                enable_SMTPUTF8=args.smtputf8,
                refuse_data=args.refuse_data,
                misbehave=args.misbehave,
                loop=loop,
            )

        server = await loop.create_server(factory, args.host, 0, ssl=implicit)
    port = server.sockets[0].getsockname()[1]
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{port}\n")
    os.rename(tmp, args.ready_file)
    print(f"listening on {args.host}:{port} mode={args.mode}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
