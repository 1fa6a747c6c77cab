#!/usr/bin/env python3
"""Every answer and fault of the ONVIF services (onvif_answers) is valid
against ONVIF's own schemas (from a checkout of its published WSDL/XSD files,
scripts/onvif_schemas.py), read by xmllint.

  onvif_schema_test.py ONVIF_ANSWERS WSDL_CHECKOUT SCHEMA_SCRIPT
"""
import os
import subprocess
import sys
import tempfile


def main():
    answers_program, wsdl_checkout, schema_script = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as folder:
        answers = os.path.join(folder, "answers")
        schemas = os.path.join(folder, "schemas")
        os.makedirs(answers)
        subprocess.run([answers_program, answers], check=True, timeout=60)
        subprocess.run([sys.executable, schema_script, wsdl_checkout, schemas], check=True, timeout=60)
        files = sorted(os.path.join(answers, name) for name in os.listdir(answers))
        checked = subprocess.run(["xmllint", "--noout", "--schema", os.path.join(schemas, "answers.xsd")] + files,
                                 capture_output=True, text=True, timeout=120)
        invalid = [line for line in checked.stderr.splitlines() if not line.endswith(" validates")]
        for line in invalid:
            print("INVALID:", line)
        if checked.returncode != 0 or invalid:
            sys.exit(1)
        print("%d answers valid against the ONVIF schemas" % len(files))


if __name__ == "__main__":
    main()
