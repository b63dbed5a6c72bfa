#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed is small and valid (or, for a few, wrong in one place), so that the
fuzzer starts from inputs that reach deep into the code. Run it again after
changing a seed; it rewrites every file it owns and nothing else.
"""
import pathlib
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"

REQUEST, REPLY, AUTH_REQUEST, AUTH_REPLY = 0, 1, 2, 3


def message(kind, source, destination, code, params, message_id=0x1234):
    """One message as a node builds it: header, names, length table, data."""
    src = source.encode() + b"\0"
    dst = destination.encode() + b"\0"
    table_offset = 32 + len(src) + len(dst)
    data_offset = table_offset + 4 * len(params)
    total = data_offset + sum(len(p) for p in params)
    header = struct.pack("<IHHHHHHHIHHHI", total, 32, kind, len(src), 32, len(dst),
                         32 + len(src), 0, code, len(params), table_offset, data_offset,
                         message_id)
    table = b"".join(struct.pack("<I", len(p)) for p in params)
    return header + src + dst + table + b"".join(params)


def name_reply(source, name):
    """The parameter of a "NetMgr" answer: source, length, offset 12, name."""
    raw = name.encode()
    return struct.pack("<III", source, len(raw), 12) + raw + b"\0"


def agent_request(node, code, params, flags=0, answer=b""):
    """node, code, flags, parameter count, each parameter with its length."""
    out = bytes([node]) + struct.pack("<I", code) + bytes([flags, len(params)])
    for param in params:
        out += struct.pack("<H", len(param)) + param
    return out + answer


def seeds():
    yield "message", "request_stop", message(REQUEST, "TCP::10.0.0.1::SvcDownBatch",
                                             "TCP::10.0.0.2::SvcMgr", 0x102, [b"B1\0"])
    yield "message", "reply_status", message(REPLY, "SvcMgr", "SvcDownBatch", 0,
                                             [struct.pack("<I", 1), struct.pack("<II", 7, 8)])
    yield "message", "auth_request", message(AUTH_REQUEST, "SvcUpBatch", "SvcMgr", 0, [])
    yield "message", "auth_reply", message(AUTH_REPLY, "SvcMgr", "SvcUpBatch", 0, [])
    yield "message", "empty_names", message(REQUEST, "", "", 26, [b"", b"TCP\0"])
    yield "message", "short", message(REQUEST, "A", "B", 1, [b"xy"])[:40]

    yield "agent_request", "stop_web", agent_request(0, 0x102, [b"web\0"])
    yield "agent_request", "status_broken", agent_request(0, 0x103, [b"broken\0"])
    yield "agent_request", "list", agent_request(0, 0x105, [])
    yield "agent_request", "list_with_param", agent_request(0, 0x105, [b"web\0"])
    yield "agent_request", "start_locked", agent_request(0, 0x101, [b"locked\0"])
    yield "agent_request", "stop_unknown", agent_request(0, 0x102, [b"nobody\0"])
    yield "agent_request", "stop_long_name", agent_request(0, 0x102, [b"w" * 255 + b"\0"])
    yield "agent_request", "stop_two_params", agent_request(0, 0x102, [b"web\0", b"x\0"])
    yield "agent_request", "name_local", agent_request(1, 26, [b"TCP\0", b"127.0.0.1\0"])
    yield "agent_request", "name_asked", agent_request(1, 26, [b"TCP\0", b"10.0.0.7\0"], 1,
                                                       name_reply(0, "SYS7"))
    yield "agent_request", "name_refused", agent_request(1, 26, [b"TCP\0", b"10.0.0.7\0"], 3)
    yield "agent_request", "name_table", agent_request(2, 26, [b"tcp\0", b"10.0.0.2\0"])
    yield "agent_request", "name_ipx", agent_request(
        2, 26, [b"IPX\0", b"00000001.0000000000AA\0"], 1, name_reply(1, "IPXSYS"))
    yield "agent_request", "own_name", agent_request(1, 0x7A01, [])
    yield "agent_request", "own_name_unknown", agent_request(2, 0x7A01, [])

    yield "cmdline", "plain", b"/N:TCP::10.0.0.2 /BASE:B1 /BATCH"
    yield "cmdline", "one_file", b"@$1 /H\0/BASE:B2 /N:TCP::sys2\r\n/BATCH\t-L:log\0"
    yield "cmdline", "two_files", (b'@$1 "/R:quoted ""arg"""\0@$2 /N2:IPX::00000001:0000000000AA'
                                   b"\0/S:x /UID:7 /MN:m /GN:g /NDP:/var/data /INIT /MANAGER\0")
    yield "cmdline", "nested_loop", b"@$1\0@$1 @$2\0@$1 /BASE:deep\0"
    yield "cmdline", "quotes", b'"/BASE:a b" plain -N3:x "@$1"\0/N:"TCP::10.0.0.3"\0'

    stop = message(REQUEST, "TCP::10.0.0.1::SvcDownBatch", "TCP::10.0.0.2::SvcMgr", 0x102,
                   [b"B1\0"])
    yield "nats_inbound", "node_request", (b"talven.addr._TCP._10_2E0_2E0_2E2._SvcMgr\0"
                                           b"talven.inbox.k3Jd9.17\0" + stop)
    yield "nats_inbound", "node_auth", (b"talven.sys._SYS1._SvcMgr\0_INBOX.x\0" +
                                        message(AUTH_REQUEST, "SvcUpBatch", "SvcMgr", 0, []))
    yield "nats_inbound", "inbox_reply", (b".17\0\0" + message(REPLY, "SvcMgr", "SvcDownBatch",
                                                                4, [b"why\0"]))
    yield "nats_inbound", "wrong_length", b"talven.sys._SYS1._SvcMgr\0r\0" + stop + b"x"

    example = pathlib.Path(__file__).resolve().parent.parent / "packaging" / "svcagent.toml.example"
    yield "agent_config", "example", example.read_bytes()
    library = example.parent / "wtlipc.toml.example"
    yield "agent_config", "library", library.read_bytes()
    yield "agent_config", "library_auth", (b'[messaging]\nservers = ["tls://a:4222", "b"]\n'
                                           b'subject_prefix = "p"\nretry_connect = true\n'
                                           b'[messaging.auth]\nuser = "u"\npassword_file = "pw"\n'
                                           b'[messaging.tls]\nca = "ca.pem"\ncert = "c"\nkey = "k"\n'
                                           b'[messaging.timeouts]\nSvcMgr = 500\n'
                                           b'[messaging.system]\naddresses = ["TCP::h", "IPX::1"]\n'
                                           b'default_addresses = false\n')
    yield "agent_config", "systemd", (b'[[base]]\nname = "DB"\nbackend = "systemd"\n'
                                      b'units = ["a.service", "b.service"]\njob_timeout_ms = 1\n'
                                      b'bus = "unix:path=/run/dbus/x"\n')
    yield "agent_config", "process", (b'state_directory = "/tmp/s"\nlog_directory = "/tmp/l"\n'
                                      b'[[base]]\nname = "B1"\nbackend = "process"\n'
                                      b'[[base.process]]\ncommand = ["/bin/sleep", "5"]\n'
                                      b'stop_signal = "SIGKILL"\nstop_timeout_ms = 0\n'
                                      b'environment = { A = "1", PATH = "/bin" }\n')
    yield "agent_config", "netmgr", (b'messaging_file = "/etc/talven/wtlipc.toml"\n'
                                     b'[netmgr.names]\n"TCP::Host.Example" = "SYS2"\n'
                                     b'"IPX::00000001:0000000000AA" = "SYS3"\n')
    yield "agent_config", "errors", (b'[[base]]\nname = "B1"\nbackend = "process"\nprocess = []\n'
                                     b'[[base]]\nname = "B1"\nbackend = "other"\nextra = 1\n'
                                     b'[netmgr]\nnames = { "bad" = 5 }\n')


def main():
    for target, name, data in seeds():
        directory = CORPUS / target
        directory.mkdir(parents=True, exist_ok=True)
        (directory / name).write_bytes(data)


if __name__ == "__main__":
    main()
