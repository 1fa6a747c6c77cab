#!/usr/bin/env python3
"""Makes a folder of schemas xmllint validates the ONVIF endpoint's answers
with: the ONVIF schema and the device, media, PTZ and events services' schemas
(taken out of their WSDL) from a checkout of ONVIF's published WSDL/XSD files,
and the few outside schemas they import as the stubs beside this script (with
WS-Discovery's messages, for discovery's); and the WSDL files themselves,
importing those, for a SOAP client library.

  onvif_schemas.py WSDL_CHECKOUT OUT_FOLDER   writes OUT_FOLDER/answers.xsd and
                                               devicemgmt.wsdl, media.wsdl, ptz.wsdl, event.wsdl
"""
import os
import re
import shutil
import sys

STUBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "onvif_schema_stubs")
OUTSIDE = {
    "https://www.w3.org/2005/05/xmlmime": "xmlmime.xsd",
    "https://www.w3.org/2003/05/soap-envelope": "soap-envelope.xsd",
    "http://docs.oasis-open.org/wsn/b-2.xsd": "b-2.xsd",
    "https://www.w3.org/2004/08/xop/include": "xop.xsd",
    "http://www.w3.org/2005/08/addressing/ws-addr.xsd": "ws-addr.xsd",
    "http://docs.oasis-open.org/wsn/t-1.xsd": "t-1.xsd",
}
SERVICES = {
    "devicemgmt.wsdl": ("wsdl/ver10/device/wsdl/devicemgmt.wsdl", "http://www.onvif.org/ver10/device/wsdl"),
    "media.wsdl": ("wsdl/ver10/media/wsdl/media.wsdl", "http://www.onvif.org/ver10/media/wsdl"),
    "ptz.wsdl": ("wsdl/ver20/ptz/wsdl/ptz.wsdl", "http://www.onvif.org/ver20/ptz/wsdl"),
    "event.wsdl": ("wsdl/ver10/events/wsdl/event.wsdl", "http://www.onvif.org/ver10/events/wsdl"),
}


def main():
    wsdl_checkout, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for stub in os.listdir(STUBS):
        shutil.copy(os.path.join(STUBS, stub), out)
    for name in ("onvif.xsd", "common.xsd"):
        with open(os.path.join(wsdl_checkout, "wsdl/ver10/schema", name), encoding="utf-8") as file:
            text = file.read()
        for location, local in OUTSIDE.items():
            text = text.replace('schemaLocation="%s"' % location, 'schemaLocation="%s"' % local)
        # libxml2 holds schemas to unique particle attribution, which a few of
        # ONVIF's extension points break (an element of the schema's own
        # namespace beside "any of it"): those points take other namespaces
        # only here. Nothing the endpoint answers is in an extension point.
        text = text.replace('namespace="##targetNamespace"', 'namespace="##other"')
        with open(os.path.join(out, name), "w", encoding="utf-8") as file:
            file.write(text)
    imports = []
    for wsdl, (path, namespace) in SERVICES.items():
        with open(os.path.join(wsdl_checkout, path), encoding="utf-8") as file:
            text = file.read()
        with open(os.path.join(out, wsdl), "w", encoding="utf-8") as file:
            local_text = re.sub(r'schemaLocation="[^"]*onvif.xsd"', 'schemaLocation="onvif.xsd"', text)
            for location, stub in OUTSIDE.items():
                local_text = local_text.replace('schemaLocation="%s"' % location, 'schemaLocation="%s"' % stub)
            file.write(local_text)
        schema = re.search(r"<xs:schema\b.*?</xs:schema>", text, re.S).group(0)
        # The WSDL's own namespace declarations, which the schema's QNames use.
        declarations = dict(re.findall(r'xmlns:(\w+)="([^"]+)"', text[: text.index("<wsdl:types")]))
        head = schema[: schema.index(">")]
        for prefix, uri in declarations.items():
            if "xmlns:%s=" % prefix not in head:
                head += ' xmlns:%s="%s"' % (prefix, uri)
        schema = head + schema[schema.index(">"):]
        schema = re.sub(r'schemaLocation="[^"]*onvif.xsd"', 'schemaLocation="onvif.xsd"', schema)
        for location, stub in OUTSIDE.items():
            schema = schema.replace('schemaLocation="%s"' % location, 'schemaLocation="%s"' % stub)
        local = wsdl.replace(".wsdl", ".xsd")
        with open(os.path.join(out, local), "w", encoding="utf-8") as file:
            file.write('<?xml version="1.0" encoding="UTF-8"?>\n' + schema)
        imports.append((namespace, local))
    with open(os.path.join(out, "answers.xsd"), "w", encoding="utf-8") as file:
        file.write('<?xml version="1.0" encoding="UTF-8"?>\n<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" '
                   'targetNamespace="urn:pddll:onvif-answers">\n')
        file.write('  <xs:import namespace="http://www.w3.org/2003/05/soap-envelope" schemaLocation="soap-envelope.xsd"/>\n')
        # WS-Discovery's messages, which the endpoint's discovery sends.
        file.write('  <xs:import namespace="http://schemas.xmlsoap.org/ws/2005/04/discovery" schemaLocation="ws-discovery.xsd"/>\n')
        for namespace, local in imports:
            file.write('  <xs:import namespace="%s" schemaLocation="%s"/>\n' % (namespace, local))
        file.write("</xs:schema>\n")


if __name__ == "__main__":
    main()
