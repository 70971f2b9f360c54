"""A Python host whose copy of the transport schema is one release newer than
the library's (Envelope has a field more), on the C++-backed protobuf that
Debian's python3-protobuf uses, with the library loaded first into the
process: the host's classes must be its own, the added field kept, and the
library must still read what the host builds.

Usage: python_host.py LIBRARY PROTO_DIR PROTOC
  LIBRARY    the shared library (libvorlet_v2.so.1)
  PROTO_DIR  the schemas' --proto_path (vorlet/v2/transport.proto below it)
  PROTOC     protoc, to generate the host's module
"""
import ctypes
import os
import subprocess
import sys
import tempfile

ADDED_FIELD = "  string trace_id = 18;\n"


def fail(what):
    print("python host: " + what, file=sys.stderr)
    sys.exit(1)


class EnvelopeView(ctypes.Structure):
    """vorlet_v2_EnvelopeView (136 bytes)."""
    _fields_ = [
        ("struct_size", ctypes.c_uint64),
        ("headers", ctypes.c_void_p),
        ("header_count", ctypes.c_uint64),
        ("message_id", ctypes.c_char_p),
        ("correlation_id", ctypes.c_char_p),
        ("source", ctypes.c_char_p),
        ("target", ctypes.c_char_p),
        ("reply_to", ctypes.c_char_p),
        ("message_type", ctypes.c_char_p),
        ("error_code", ctypes.c_char_p),
        ("error_message", ctypes.c_char_p),
        ("payload", ctypes.c_void_p),
        ("payload_len", ctypes.c_uint64),
        ("kind", ctypes.c_int32),
        ("one_way", ctypes.c_uint32),
        ("timeout_ms", ctypes.c_int32),
        ("payload_schema_version", ctypes.c_uint32),
        ("payload_format", ctypes.c_uint32),
        ("delivery_hint", ctypes.c_uint32),
        ("status", ctypes.c_uint32),
    ]


def newer_schema(proto_dir, out_dir):
    """The published transport.proto with one field added to Envelope, under
    the same file path: what a host's newer release would compile."""
    with open(os.path.join(proto_dir, "vorlet", "v2", "transport.proto"), encoding="utf-8") as f:
        lines = f.readlines()
    start = lines.index("message Envelope {\n")
    end = lines.index("}\n", start)
    lines.insert(end, ADDED_FIELD)
    os.makedirs(os.path.join(out_dir, "vorlet", "v2"))
    with open(os.path.join(out_dir, "vorlet", "v2", "transport.proto"), "w", encoding="utf-8") as f:
        f.writelines(lines)


def main():
    library, proto_dir, protoc = sys.argv[1:4]
    from google.protobuf.internal import api_implementation
    # Debian's package runs on the C++ library, which it shares with ours:
    # the case the check is about.
    if api_implementation.Type() != "cpp":
        fail("protobuf's Python implementation is %r, not the C++ one" % api_implementation.Type())

    lib = ctypes.CDLL(library, mode=os.RTLD_GLOBAL)
    with tempfile.TemporaryDirectory() as tmp:
        newer_schema(proto_dir, os.path.join(tmp, "proto"))
        os.makedirs(os.path.join(tmp, "py"))
        subprocess.run([protoc, "--proto_path=" + os.path.join(tmp, "proto"), "--python_out=" + os.path.join(tmp, "py"),
                        "vorlet/v2/transport.proto"], check=True)
        sys.path.insert(0, os.path.join(tmp, "py"))
        from vorlet.v2 import transport_pb2

    descriptor = transport_pb2.Envelope.DESCRIPTOR
    if descriptor.file.name != "vorlet/v2/transport.proto" or "trace_id" not in descriptor.fields_by_name:
        fail("the host's Envelope is not its own copy's: file %s, fields %s" %
             (descriptor.file.name, sorted(descriptor.fields_by_name)))
    try:
        sent = transport_pb2.Envelope(message_id="py-1", target="svc.local", kind=transport_pb2.MESSAGE_KIND_REQUEST,
                                      trace_id="t-42")
    except ValueError as e:
        fail("the added field is lost: " + str(e))
    data = sent.SerializeToString()
    back = transport_pb2.Envelope.FromString(data)
    if back.trace_id != "t-42" or back != sent:
        fail("the added field did not survive a round trip: %r" % back)

    # The library reads the newer envelope with its own classes: the field
    # it does not know is skipped.
    lib.vorlet_v2_transport_parse_envelope.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.POINTER(EnvelopeView)]
    lib.vorlet_v2_transport_envelope_view_init.argtypes = [ctypes.POINTER(EnvelopeView)]
    lib.vorlet_v2_transport_envelope_view_cleanup.argtypes = [ctypes.POINTER(EnvelopeView)]
    view = EnvelopeView()
    lib.vorlet_v2_transport_envelope_view_init(ctypes.byref(view))
    if view.struct_size != ctypes.sizeof(EnvelopeView):
        fail("the view is %d bytes, the library's %d" % (ctypes.sizeof(EnvelopeView), view.struct_size))
    status = lib.vorlet_v2_transport_parse_envelope(data, len(data), ctypes.byref(view))
    parsed = (status, view.message_id, view.target, view.kind)
    lib.vorlet_v2_transport_envelope_view_cleanup(ctypes.byref(view))
    if parsed != (0, b"py-1", b"svc.local", transport_pb2.MESSAGE_KIND_REQUEST):
        fail("the library read the host's envelope as %r" % (parsed, ))
    print("python host: the added field is kept with the library loaded first, and the library reads the envelope")


if __name__ == "__main__":
    main()
