"""Python's own UTF-8 decoder, JSON parser and XML parser as independent
readers of what common/TextCodec writes.

Each argument is "text,json,xml" in hex: a text, JsonString(text) and
XmlText(text). Prints one line per argument: "valid,json,xml", where valid is
1 when the text is strict UTF-8, and json and xml are 1 when the parser reads
back the text (for XML, less the characters XML 1.0 cannot hold), 0 when not,
and - for a text that is not UTF-8.
"""
import json
import sys
import xml.etree.ElementTree as ElementTree


def xml_char(c):
    o = ord(c)
    return (c in "\t\n\r" or 0x20 <= o <= 0xD7FF or 0xE000 <= o <= 0xFFFD
            or 0x10000 <= o <= 0x10FFFF)


for argument in sys.argv[1:]:
    text, as_json, as_xml = (bytes.fromhex(part) for part in argument.split(","))
    try:
        decoded = text.decode("utf-8", "strict")
    except UnicodeDecodeError:
        print("0,-,-")
        continue
    json_ok = json.loads(as_json.decode("utf-8")) == decoded
    element = ElementTree.fromstring(b"<a>" + as_xml + b"</a>")
    xml_ok = (element.text or "") == "".join(c for c in decoded if xml_char(c))
    print("1,%d,%d" % (json_ok, xml_ok))
