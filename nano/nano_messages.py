#!/usr/bin/python3
"""Generates the message classes of one .proto file, with the NANO field layouts they stand on.

For every message <Name> of the file it writes the header <include prefix>/<class prefix><Name>.h:

    class APMPBEvent final : public NANOMessage<APMPBEvent> {
     public:
      using NANOMessage::NANOMessage;
      enum Field : int32_t { kParams = 0, kName = 1, ... };   // field indexes
      static const NANOMessageDescriptor kDescriptor;
    };

and, in <stem>.nano.cc beside the layouts (nano_layouts.py), each message's descriptor: its kind
words by field index, the descriptors of its message fields, its layout, the runtime policy and
the class name. <stem>.nano.h also declares every descriptor of the file in a list.

What the .proto says decides everything: the field index is the field's position in the message,
the index constant is k + the field name in CamelCase, the kind word follows the field's type and
label, and the comments of messages, fields, enums and values are carried into the header. An
enum whose leading comment holds the line

    Class constants: APMPBNumberFilter::ComparisonType, kComparison<Value>.

is also declared in that class, as `enum ComparisonType : int32_t`, one constant per value (the
value's name without the enum's common prefix, in CamelCase, after kComparison); values whose
name ends in _UNSPECIFIED (the zero value proto2 asks for) are left out.

A field whose leading comment begins with "Wire only" stays in nanopb's table (it is decoded and
dropped, never encoded) but has no field index: the class declares fewer fields than the table.
Wire-only fields must come after every other field of their message.

Usage: nano_messages.py --protoc PROTOC -I PROTO_DIR --out OUT_DIR --class-out CLASS_DIR
           --class-prefix APMPB --include-prefix measurement/messages
           --runtime kNANOMeasurementRuntime FILE.proto
Writes OUT_DIR/<stem>.nano.h, OUT_DIR/<stem>.nano.cc and CLASS_DIR/<include prefix>/<class>.h;
the nanopb output of the same file is expected as <stem>.nanopb.h (nanopb_generator -e .nanopb).
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import textwrap

from google.protobuf import descriptor_pb2

import nano_layouts

FieldD = descriptor_pb2.FieldDescriptorProto

# The kind bit of each field type the runtime carries.
KINDS = {
    FieldD.TYPE_BOOL: "kNANOBool",
    FieldD.TYPE_ENUM: "kNANOEnum",
    FieldD.TYPE_INT32: "kNANOInt32",
    FieldD.TYPE_UINT32: "kNANOUInt32",
    FieldD.TYPE_INT64: "kNANOInt64",
    FieldD.TYPE_UINT64: "kNANOUInt64",
    FieldD.TYPE_FLOAT: "kNANOFloat",
    FieldD.TYPE_DOUBLE: "kNANODouble",
    FieldD.TYPE_STRING: "kNANOString",
    FieldD.TYPE_MESSAGE: "kNANOMessage",
    FieldD.TYPE_BYTES: "kNANOBytes",
}

TYPE_NAMES = {
    FieldD.TYPE_BOOL: "bool", FieldD.TYPE_INT32: "int32", FieldD.TYPE_UINT32: "uint32",
    FieldD.TYPE_INT64: "int64", FieldD.TYPE_UINT64: "uint64", FieldD.TYPE_FLOAT: "float",
    FieldD.TYPE_DOUBLE: "double", FieldD.TYPE_STRING: "string", FieldD.TYPE_BYTES: "bytes",
}

CONSTANTS = re.compile(r"^\s*Class constants: (\w+)::(\w+), (k\w*)<Value>\.\s*$")


def load_files(protoc, include_dir, proto):
    """The file and the files it imports, with comments."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.pb")
        subprocess.run([protoc, "-I", include_dir, "--include_imports", "--include_source_info",
                        "--descriptor_set_out=" + out, proto], check=True)
        file_set = descriptor_pb2.FileDescriptorSet()
        with open(out, "rb") as f:
            file_set.ParseFromString(f.read())
    return file_set.file


def comments_of(file_proto):
    """Comments by location path: (leading, trailing) texts, whitespace-normalised."""
    found = {}
    for location in file_proto.source_code_info.location:
        leading = " ".join(location.leading_comments.split())
        trailing = " ".join(location.trailing_comments.split())
        if leading or trailing:
            found[tuple(location.path)] = (location.leading_comments, location.trailing_comments)
    return found


def comment_text(pair):
    """One comment from a (leading, trailing) pair, lines joined."""
    if pair is None:
        return ""
    return " ".join(" ".join(part.split()) for part in pair if part.strip())


def camel(name):
    return "".join(part[:1].upper() + part[1:] for part in name.split("_") if part)


def camel_upper(name):
    return "".join(part[:1] + part[1:].lower() for part in name.split("_") if part)


def wrap_comment(text, indent, width=100):
    prefix = " " * indent + "// "
    return [prefix + line for line in textwrap.wrap(text, width - len(prefix))] if text else []


def common_prefix(names):
    """The longest prefix of whole words (ending in _) that all names share."""
    prefix = os.path.commonprefix(names)
    return prefix[:prefix.rfind("_") + 1] if "_" in prefix else ""


def kind_word(field):
    if field.type not in KINDS:
        sys.exit("field %s: type %d is not supported by the runtime" % (field.name, field.type))
    if field.label == FieldD.LABEL_REQUIRED:
        sys.exit("field %s: required fields are not supported" % field.name)
    label = "kNANORepeated" if field.label == FieldD.LABEL_REPEATED else "kNANOOptional"
    if field.label == FieldD.LABEL_REPEATED and field.type in (FieldD.TYPE_FLOAT, FieldD.TYPE_DOUBLE):
        sys.exit("field %s: repeated float and double fields are not supported" % field.name)
    return "%s | %s" % (label, KINDS[field.type])


def short_type(type_name):
    return type_name.rsplit(".", 1)[-1]


def field_comment(field, tag_text):
    if field.type in (FieldD.TYPE_MESSAGE, FieldD.TYPE_ENUM):
        kind = ("enum " if field.type == FieldD.TYPE_ENUM else "") + short_type(field.type_name)
    else:
        kind = TYPE_NAMES[field.type]
    if field.label == FieldD.LABEL_REPEATED:
        kind = "repeated " + kind
    return "%s, tag %d%s" % (kind, field.number, tag_text)


def class_constants(files, class_prefix):
    """Class name -> list of (enum name, comment, [(constant, number, comment)])."""
    result = {}
    for file_proto in files:
        notes = comments_of(file_proto)
        for k, enum in enumerate(file_proto.enum_type):
            leading = notes.get((5, k), ("", ""))[0]
            match = None
            kept = []
            for line in leading.splitlines():
                m = CONSTANTS.match(line)
                if m:
                    match = m
                else:
                    kept.append(line)
            if match is None:
                continue
            class_name, enum_name, constant_prefix = match.groups()
            if not class_name.startswith(class_prefix):
                sys.exit("enum %s: class %s lacks the prefix %s" % (enum.name, class_name, class_prefix))
            prefix = common_prefix([v.name for v in enum.value])
            constants = []
            for v, value in enumerate(enum.value):
                if value.name.endswith("_UNSPECIFIED"):
                    continue
                constants.append((constant_prefix + camel_upper(value.name[len(prefix):]), value.number,
                                  comment_text(notes.get((5, k, 2, v)))))
            result.setdefault(class_name, []).append((enum_name, " ".join(" ".join(kept).split()),
                                                      constants))
    return result


WIRE_ONLY = re.compile(r"^\s*Wire only\b")


def slot_fields(file_proto, index, message, notes):
    """The fields that have a slot in the message record: all but the trailing "Wire only" ones.

    A field whose leading comment starts with "Wire only" stays in nanopb's table (so it is
    decoded and dropped) but gets no field index; such fields must follow every field with one.
    """
    slotted = []
    for i, field in enumerate(message.field):
        leading = notes.get((4, index, 2, i), ("", ""))[0]
        if WIRE_ONLY.match(leading):
            continue
        if len(slotted) != i:
            sys.exit("%s: field %s follows a wire-only field" % (message.name, field.name))
        slotted.append(field)
    return slotted


def header_for(file_proto, index, message, notes, class_prefix, include_prefix, constants):
    class_name = class_prefix + message.name
    guard = re.sub(r"[^A-Za-z0-9]", "_", "%s/%s_H_" % (include_prefix, class_name)).upper()
    doc = comment_text(notes.get((4, index)))
    lines = ["// Generated by nano_messages.py from %s: do not edit." % file_proto.name]
    lines += wrap_comment('%s ("%s"): %s' % (class_name, message.name, doc) if doc else
                          '%s ("%s").' % (class_name, message.name), 0)
    lines += ["#ifndef " + guard, "#define " + guard, "", '#include "nano/NANOMessageBase.h"', ""]
    base = "class %s final : public NANOMessage<%s> {" % (class_name, class_name)
    if len(base) > 100:
        lines += ["class %s final" % class_name, "    : public NANOMessage<%s> {" % class_name]
    else:
        lines.append(base)
    lines += [" public:", "  using NANOMessage::NANOMessage;", "", "  enum Field : int32_t {"]
    entries = []
    for i, field in enumerate(slot_fields(file_proto, index, message, notes)):
        note = comment_text(notes.get((4, index, 2, i))).rstrip(".")
        if note[:1].isupper() and not note[1:2].isupper():
            note = note[0].lower() + note[1:]
        entries.append(("k%s = %d," % (camel(field.name), i),
                        field_comment(field, "; " + note if note else "")))
    lines += aligned(entries, 4)
    lines.append("  };")
    for enum_name, doc, values in constants.get(class_name, []):
        lines.append("")
        lines += wrap_comment(doc, 2)
        lines.append("  enum %s : int32_t {" % enum_name)
        lines += aligned([("%s = %d," % (name, number), note) for name, number, note in values], 4)
        lines.append("  };")
    lines += ["", "  static const NANOMessageDescriptor kDescriptor;", "};", "", "#endif  // " + guard, ""]
    return "\n".join(lines)


def aligned(entries, indent):
    """Enumerators with their comments in one column, a long comment wrapped below its line."""
    width = max((len(code) for code, _ in entries), default=0)
    lines = []
    for code, note in entries:
        line = " " * indent + code
        if not note:
            lines.append(line)
            continue
        padded = " " * indent + code.ljust(width) + "  // "
        room = 100 - len(padded)
        parts = textwrap.wrap(note, room) if room >= 30 else [note]
        lines.append(padded + parts[0])
        continuation = textwrap.wrap(" ".join(parts[1:]), 100 - len(padded))
        lines += [" " * (len(padded) - 3) + "// " + part for part in continuation]
    return lines


def descriptors_for(file_proto, class_prefix, include_prefix, runtime):
    """The descriptor definitions of every message, and the headers they include."""
    package = file_proto.package
    includes = set()
    body = []
    names = []
    notes = comments_of(file_proto)
    for index, message in enumerate(file_proto.message_type):
        fields = slot_fields(file_proto, index, message, notes)
        class_name = class_prefix + message.name
        names.append(class_name)
        includes.add("%s/%s.h" % (include_prefix, class_name))
        cname = nano_layouts.c_name(package, message.name)
        body.append("namespace {")
        body.append("const uint32_t k%sTypes[] = {" % message.name)
        for field in fields:
            body.append("    %s,  // %s" % (kind_word(field), field.name))
        body.append("};")
        children = []
        for field in fields:
            if field.type == FieldD.TYPE_MESSAGE:
                child = class_prefix + short_type(field.type_name)
                includes.add("%s/%s.h" % (include_prefix, child))
                children.append("&%s::kDescriptor" % child)
            else:
                children.append("nullptr")
        has_children = any(c != "nullptr" for c in children)
        if has_children:
            body.append("const NANOMessageDescriptor* const k%sChildren[] = {" % message.name)
            body += ["    %s," % c for c in children]
            body.append("};")
        body.append("}  // namespace")
        body.append("const NANOMessageDescriptor %s::kDescriptor = {" % class_name)
        body.append("    .layout = &%s_layout," % cname)
        body.append("    .fieldCount = %d," % len(fields))
        body.append("    .types = k%sTypes," % message.name)
        body.append("    .children = %s," % (("k%sChildren" % message.name) if has_children else "nullptr"))
        body.append("    .runtime = &%s," % runtime)
        body.append('    .className = "%s",' % class_name)
        body.append("};")
        body.append("")
    return includes, body, names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--protoc", required=True)
    parser.add_argument("-I", dest="include_dir", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--class-out", required=True)
    parser.add_argument("--class-prefix", required=True)
    parser.add_argument("--include-prefix", required=True)
    parser.add_argument("--runtime", required=True)
    parser.add_argument("proto")
    args = parser.parse_args()
    stem = os.path.splitext(os.path.basename(args.proto))[0]
    files = load_files(args.protoc, args.include_dir, args.proto)
    file_proto = files[-1]  # the file itself comes after its imports
    constants = class_constants(files, args.class_prefix)

    layout_header, layout_source = nano_layouts.generate(file_proto, stem)
    includes, body, names = descriptors_for(file_proto, args.class_prefix, args.include_prefix,
                                            args.runtime)
    list_name = "NANODescriptors_" + re.sub(r"[^A-Za-z0-9]", "_", stem)
    guard_end = layout_header.rindex("#endif")
    layout_header = (layout_header[:guard_end] +
                     "// Every message class of %s, in declaration order.\n" % file_proto.name +
                     "struct NANOMessageDescriptor;\n"
                     "extern const NANOMessageDescriptor* const %s[];\n" % list_name +
                     "extern const size_t %sCount;\n\n" % list_name + layout_header[guard_end:])
    source = [layout_source.rstrip("\n"), ""]
    source += ['#include "%s"' % include for include in sorted(includes)]
    source.append("")
    source += body
    source.append("const NANOMessageDescriptor* const %s[] = {" % list_name)
    source += ["    &%s::kDescriptor," % name for name in names]
    source.append("};")
    source.append("const size_t %sCount = %d;" % (list_name, len(names)))

    os.makedirs(os.path.join(args.class_out, args.include_prefix), exist_ok=True)
    nano_layouts.write(os.path.join(args.out, stem + ".nano.h"), layout_header)
    nano_layouts.write(os.path.join(args.out, stem + ".nano.cc"), "\n".join(source) + "\n")
    notes = comments_of(file_proto)
    for index, message in enumerate(file_proto.message_type):
        path = os.path.join(args.class_out, args.include_prefix, args.class_prefix + message.name + ".h")
        text = header_for(file_proto, index, message, notes, args.class_prefix, args.include_prefix,
                          constants)
        # Rewrite only on change, so that a .proto edit rebuilds only what depends on the classes
        # whose text changed.
        if not os.path.exists(path) or open(path).read() != text:
            nano_layouts.write(path, text)


if __name__ == "__main__":
    main()
