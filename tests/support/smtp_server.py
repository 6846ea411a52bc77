"""A real SMTP server on loopback for the mail tests (Debian's aiosmtpd).

    smtp_server.py serve --dir DIR [--auth USER:PASS [--auth-optional]] [--reject-rcpt CODE]
                         [--starttls CERT KEY] [--implicit-tls CERT KEY] [--silent]
                         [--hold-data N] [--drop-data] [--delay-data SECONDS]
                         [--fail-domain DOMAIN:CODE ...]
    smtp_server.py parse FILE

serve binds 127.0.0.1 on a free port, prints "READY <port>" and runs until killed. Every
connection and every command verb is appended to DIR/events.log (never the arguments of AUTH);
each accepted message is written to DIR/message-N.eml as received. --silent accepts
connections and never greets. After storing a message, --hold-data never answers the end of the
first N messages, --drop-data closes the connection instead of answering, and --delay-data waits
before answering. --fail-domain answers the end of a message to that domain with the reply
code and does not store it.

parse prints the message as JSON: raw and decoded headers, content type, charset, transfer
encoding and the decoded body.
"""
import argparse
import asyncio
import email
import email.header
import email.policy
import json
import re
import os
import socket
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, directory):
        self.dir = directory
        self.count = 0

    def event(self, text):
        with open(os.path.join(self.dir, "events.log"), "a", encoding="utf-8") as f:
            f.write(text + "\n")

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if server.reject_rcpt:
            return "%d 5.1.1 <%s>: Recipient address rejected: User unknown" % (server.reject_rcpt, address)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        for rcpt in envelope.rcpt_tos:
            code = server.fail_domains.get(rcpt.rsplit("@", 1)[-1].lower())
            if code:
                self.event("REFUSED %s" % rcpt)
                return "%d Message refused for %s" % (code, rcpt)
        self.count += 1
        path = os.path.join(self.dir, "message-%d.eml" % self.count)
        with open(path + ".tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        os.rename(path + ".tmp", path)
        self.event("MESSAGE %d from=%s to=%s" % (self.count, envelope.mail_from, ",".join(envelope.rcpt_tos)))
        if self.count <= server.hold_data:
            self.event("HOLD %d" % self.count)
            await asyncio.sleep(24 * 3600)
        if server.drop_data:
            self.event("DROP %d" % self.count)
            server.transport.close()
            await asyncio.sleep(24 * 3600)
        if server.delay_data:
            await asyncio.sleep(server.delay_data)
        return "250 Message accepted for delivery"


class RecordingSMTP(SMTP):
    reject_rcpt = 0
    hold_data = 0
    drop_data = False
    delay_data = 0.0
    fail_domains = {}

    def connection_made(self, transport):
        self.event_handler.event("CONNECT")
        super().connection_made(transport)

    async def _record(self, verb, arg, call):
        self.event_handler.event(verb if verb == "AUTH" or not arg else "%s %s" % (verb, arg))
        return await call(arg)

    async def smtp_EHLO(self, arg):
        return await self._record("EHLO", arg, super().smtp_EHLO)

    async def smtp_MAIL(self, arg):
        return await self._record("MAIL", arg, super().smtp_MAIL)

    async def smtp_RCPT(self, arg):
        return await self._record("RCPT", arg, super().smtp_RCPT)

    async def smtp_DATA(self, arg):
        return await self._record("DATA", arg, super().smtp_DATA)

    async def smtp_AUTH(self, arg):
        return await self._record("AUTH", arg, super().smtp_AUTH)

    async def smtp_STARTTLS(self, arg):
        return await self._record("STARTTLS", arg, super().smtp_STARTTLS)

    async def smtp_QUIT(self, arg):
        return await self._record("QUIT", arg, super().smtp_QUIT)


def tls_context(cert, key):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


def serve(args):
    recorder = Recorder(args.dir)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]

    kwargs = {"hostname": "mx.test.localhost"}
    if args.auth:
        user, password = args.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user and auth_data.password.decode() == password
            recorder.event("LOGIN %s" % ("ok" if ok else "refused"))
            return AuthResult(success=ok, handled=False)

        # An office relay offers AUTH but takes the office's machines without it.
        kwargs.update(authenticator=authenticator, auth_required=not args.auth_optional, auth_require_tls=False)
    if args.starttls:
        kwargs["tls_context"] = tls_context(*args.starttls)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    if args.silent:
        class Silent(asyncio.Protocol):
            def connection_made(self, transport):
                recorder.event("CONNECT")
                self.transport = transport

        factory = Silent
    else:
        def factory():
            server = RecordingSMTP(recorder, **kwargs)
            server.reject_rcpt = args.reject_rcpt
            server.hold_data = args.hold_data
            server.drop_data = args.drop_data
            server.delay_data = args.delay_data
            server.fail_domains = {d.split(":")[0].lower(): int(d.split(":")[1]) for d in args.fail_domain}
            return server

    server_ssl = tls_context(*args.implicit_tls) if args.implicit_tls else None
    server = loop.run_until_complete(loop.create_server(factory, sock=sock, ssl=server_ssl))
    print("READY %d" % port, flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


def display_name(raw):
    """The display name of an address header as a reader sees it: a quoted string unquoted,
    otherwise the phrase with its encoded words decoded (blanks between them dropped)."""
    if raw is None:
        return None
    value = raw.replace("\r\n", "").replace("\n", "")
    at = value.rfind(" <")
    if at < 0:
        return None
    phrase = value[:at].strip()
    if len(phrase) >= 2 and phrase[0] == '"' and phrase[-1] == '"':
        return re.sub(r"\\(.)", r"\1", phrase[1:-1])
    return str(email.header.make_header(email.header.decode_header(phrase)))


def parse(path):
    with open(path, "rb") as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    legacy = email.message_from_bytes(raw)
    headers = []
    for name, value in legacy.items():
        # Unfolded and decoded the way a mail program shows it.
        decoded = str(email.header.make_header(email.header.decode_header(value.replace("\r\n", "").replace("\n", ""))))
        headers.append({"name": name, "raw": value, "decoded": decoded})
    body = msg.get_content().replace("\r\n", "\n")
    out = {
        "headers": headers,
        "content_type": msg.get_content_type(),
        "charset": msg.get_content_charset(),
        "transfer_encoding": msg.get("Content-Transfer-Encoding"),
        "body": body,
        "defects": [type(d).__name__ for d in msg.defects],
        "from_name": display_name(legacy.get("From")),
        "bare_lf": b"\n" in raw.replace(b"\r\n", b""),
        "bare_lf_in_body": b"\n" in msg.get_payload(decode=True).replace(b"\r\n", b""),
    }
    json.dump(out, sys.stdout, ensure_ascii=False)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--dir", required=True)
    s.add_argument("--auth")
    s.add_argument("--auth-optional", action="store_true")
    s.add_argument("--reject-rcpt", type=int, default=0)
    s.add_argument("--starttls", nargs=2, metavar=("CERT", "KEY"))
    s.add_argument("--implicit-tls", nargs=2, metavar=("CERT", "KEY"))
    s.add_argument("--silent", action="store_true")
    s.add_argument("--hold-data", type=int, default=0)
    s.add_argument("--drop-data", action="store_true")
    s.add_argument("--delay-data", type=float, default=0.0)
    s.add_argument("--fail-domain", action="append", default=[])
    q = sub.add_parser("parse")
    q.add_argument("file")
    args = p.parse_args()
    if args.cmd == "serve":
        serve(args)
    else:
        parse(args.file)


if __name__ == "__main__":
    main()
